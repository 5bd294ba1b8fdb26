#pragma once
// For tests that look at loopback connections from the kernel's side.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tavrel::testsupport {

// The service's side of a connection as the kernel's socket table shows it.
struct ServiceSide {
  std::string state;  // in the table's hexadecimal ("08" is CLOSE-WAIT)
  long unread = 0;    // bytes received that the service's program has not read yet
};

// The service's side of the IPv4 loopback connection from `peerPort` to
// `servicePort`; nullopt once that socket is gone.
inline std::optional<ServiceSide> serviceSide(unsigned short servicePort, unsigned short peerPort) {
  char local[16], remote[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", servicePort);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", peerPort);
  std::ifstream file("/proc/net/tcp");
  std::stringstream table;
  table << file.rdbuf();
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from != local || to != remote) continue;
    const auto colon = queues.find(':');
    return ServiceSide{state, colon == std::string::npos ? 0 : std::strtol(queues.c_str() + colon + 1, nullptr, 16)};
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
