// The WireGuard tunnel helper `vpn` that the shell starts beside itself.

#include <unistd.h>

#include <string>
#include <vector>

#include "shell/src/helpers/vpn/tunnel.hpp"

namespace {

// After a short write it goes on from where the last one stopped. When write fails, the rest is
// dropped without notice; the exit status still carries the outcome.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Nothing is printed until run() has finished.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto outcome = tavrel::helpers::vpn::run(args);
  writeAll(STDOUT_FILENO, outcome.out);
  writeAll(STDERR_FILENO, outcome.err);
  return outcome.status;
}
