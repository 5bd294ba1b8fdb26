// One ICMP echo over a raw IPv4 socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "shell/src/platform/linux/linux_platform.hpp"

namespace tavrel::shell::platform {
namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;

// Adds the data up as big-endian 16-bit words, folds the carries back in and inverts the result.
// The header 08 00 00 00 00 03 00 05 without payload sums to 0x0808 and gives 0xf7f7.
std::uint16_t internetChecksum(const QByteArray& data) {
  std::uint32_t sum = 0;
  for (qsizetype i = 0; i + 1 < data.size(); i += 2)
    sum += (std::uint8_t(data[i]) << 8) | std::uint8_t(data[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (data.size() % 2) sum += std::uint8_t(data.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void putBe16(QByteArray& b, qsizetype at, std::uint16_t v) {
  b[at] = char(v >> 8);
  b[at + 1] = char(v & 0xff);
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  int get() const { return fd_; }
 private:
  int fd_;
};

}  // namespace

// False stands for a bad address, a missing right to raw sockets, a failed send and a timeout
// alike; the caller cannot tell them apart.
bool LinuxPlatform::icmpEcho(const EchoProbe& probe) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, probe.target.toLatin1().constData(), &to.sin_addr) != 1) return false;

  Fd sock(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (sock.get() < 0) return false;
  const int ttl = probe.ttl;
  if (::setsockopt(sock.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return false;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(probe.timeout);
  // Split into whole seconds and the rest: 1500 ms becomes 1 s and 500000 µs.
  timeval sendTimeout{static_cast<time_t>(secs.count()),
                      static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(probe.timeout - secs).count())};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) != 0) return false;

  QByteArray request(8, '\0');
  request[0] = char(kEchoRequest);
  putBe16(request, 4, probe.identifier);
  putBe16(request, 6, probe.sequence);
  request += probe.payload;
  // Must come last: the sum covers the finished message, with its own field still zero.
  putBe16(request, 2, internetChecksum(request));

  const auto deadline = std::chrono::steady_clock::now() + probe.timeout;
  if (::sendto(sock.get(), request.constData(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
      request.size())
    return false;

  std::uint8_t packet[1500];
  for (;;) {
    // Worked out anew each round, so unrelated packets and interrupted waits use up the timeout
    // instead of restarting it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{sock.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(sock.get(), packet, sizeof packet, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // A raw IPv4 socket delivers the IP header first; its length is in the
    // low nibble of the first byte, in 32-bit words.
    if (n < 20) continue;
    const std::size_t headerLength = (packet[0] & 0x0f) * 4u;
    // A first byte of 0x45 gives 5 words, or 20 bytes, so 28 bytes must have arrived before the
    // ICMP header can be read.
    if (headerLength < 20 || static_cast<std::size_t>(n) < headerLength + 8) continue;
    const std::uint8_t* icmp = packet + headerLength;
    // A raw socket also sees other ICMP traffic to this host, so the identifier picks out the
    // answer. The sequence number is not compared: a reply with another one still counts.
    if (icmp[0] == kEchoReply && icmp[1] == 0 && be16(icmp + 4) == probe.identifier) return true;
  }
}

}  // namespace tavrel::shell::platform
