#include "shell/src/main/app.hpp"

int main(int argc, char** argv) { return tavrel::shell::run_app(argc, argv); }
