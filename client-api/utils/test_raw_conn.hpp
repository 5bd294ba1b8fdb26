#pragma once
// A plain TCP connection to a loopback port for the tests of the local
// service: it sends requests an HTTP client library would refuse to send
// (half a header, a foreign Host) and tells what came back and when the
// service closed it. Reads wait at most a generous bound, so a service that
// never answers fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tavrel::testsupport {

class RawConn {
 public:
  explicit RawConn(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  // The port of this end.
  unsigned short localPort() const {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    return ntohs(addr.sin_port);
  }
  // Sends all of `bytes`; false once the peer no longer takes them.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The next response head; empty when none arrives.
  std::string readHead() {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    return head;
  }
  // The status code of the next response head; 0 when none arrives.
  int readStatus() {
    const std::string head = readHead();
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(head.c_str() + 9);
  }
  // The next whole response (head and a body of its Content-Length).
  std::string readAnswer() {
    std::string got = readHead();
    const auto at = got.find("Content-Length: ");
    if (at == std::string::npos) return got;
    std::size_t length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
    char c;
    while (length > 0 && ::recv(fd_, &c, 1, 0) == 1) {
      got.push_back(c);
      --length;
    }
    return got;
  }
  // Reads until the service ends the connection and returns what it sent;
  // `closed` is false when the bound passed first.
  std::string readToEnd(bool& closed) {
    std::string got;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      closed = n == 0 || errno == ECONNRESET;
      return got;
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tavrel::testsupport
