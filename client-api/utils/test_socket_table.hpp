#pragma once
// For tests that look at loopback connections from the kernel's side.

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/socket_table.hpp"

namespace tavrel::testsupport {

// The service's side of a connection as the kernel's socket table shows it.
struct ServiceSide {
  unsigned state = 0;  // the kernel's number (1 is ESTABLISHED, 8 CLOSE-WAIT)
  long unread = 0;     // bytes received that the service's program has not read yet
};

// The service's side of the IPv4 loopback connection from `peerPort` to
// `servicePort`; nullopt once that socket is gone.
inline std::optional<ServiceSide> serviceSide(unsigned short servicePort, unsigned short peerPort) {
  const std::string_view loopback("\x7f\0\0\x01", 4);
  const std::string local = base::socketTableEnd(loopback, servicePort);
  const std::string remote = base::socketTableEnd(loopback, peerPort);
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    const auto row = base::socketTableRow(line);
    if (row && row->own == local && row->far == remote) return ServiceSide{row->state, static_cast<long>(row->receiveQueue)};
  }
  return std::nullopt;
}

// More than the two sockets of a loopback connection can hold while the
// reading side takes nothing: the most the writer's send buffer grows to,
// plus the reader's receive buffer, which does not grow without reads, and a
// margin. A write of this size cannot finish until the reader reads.
inline std::size_t moreThanTheSocketsHold() {
  const auto column = [](const char* path, int index) {
    std::ifstream in(path);
    std::size_t values[3] = {};
    in >> values[0] >> values[1] >> values[2];
    return values[index];
  };
  return column("/proc/sys/net/ipv4/tcp_wmem", 2) + column("/proc/sys/net/ipv4/tcp_rmem", 1) + (4u << 20);
}

}  // namespace tavrel::testsupport
