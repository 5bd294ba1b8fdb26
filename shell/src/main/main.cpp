#include "shell/src/main/app.hpp"
#include "shell/src/platform/end_requests.hpp"

int main(int argc, char** argv) {
  const int status = tavrel::shell::run_app(argc, argv);
  // After everything run_app owned, the application and its web profile
  // among them, has been torn down and written out.
  tavrel::shell::platform::endAsRequested();
  return status;
}
