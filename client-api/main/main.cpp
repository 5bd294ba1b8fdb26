/*
 * Hands the command line to run and returns its result as the exit status.
 */
#include "client-api/main/startup.hpp"

int main(int argc, char** argv) { return tavrel::main::run(argc, argv); }
