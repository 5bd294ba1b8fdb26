#include "shell/src/utils/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tavrel::shell {
namespace {

bool listensAt(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As the standard listeners of most runtimes do: a port whose last
  // connection lingers in TIME_WAIT is free for a new listener.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<int> firstFreeLoopbackPort(int first, int last) {
  for (int port = first; port <= last; ++port)
    if (listensAt(port)) return port;
  return std::nullopt;
}

}  // namespace tavrel::shell
