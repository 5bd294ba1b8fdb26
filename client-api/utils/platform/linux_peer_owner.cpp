// Who is on the far side of a loopback TCP connection, from the kernel's
// socket diagnostics. Unlike a Unix socket, a TCP peer carries no
// credentials, but the kernel still knows which account made the socket at
// the other end, and sock_diag finds it by its exact address pair without a
// walk over every socket of the machine.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "client-api/utils/platform/linux_platform.hpp"
#include "pkg/base/fd.hpp"
#include "pkg/base/socket_table.hpp"

namespace tavrel::platform {
namespace {

using tcp = asio::ip::tcp;

// One answer is a single message of a few hundred bytes.
constexpr std::size_t kAnswerBytes = 8192;
// The kernel answers at once; the bound only keeps a broken system from
// holding the accepting thread.
constexpr long kAnswerWaitMicros = 500'000;
// Messages from other processes read past before giving up.
constexpr int kForeignAnswersSkipped = 16;

errs::Error lookupError(const std::string& what, int err) {
  return errs::Error("peer owner lookup: " + what + ": " + std::strerror(err));
}

// Writes `ip` in the diagnostics' layout: four 32-bit words in network order,
// an IPv4 address in the first.
void putAddress(const asio::ip::address& ip, __be32 (&words)[4]) {
  std::memset(words, 0, sizeof words);
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    std::memcpy(&words[0], bytes.data(), bytes.size());
  } else {
    const auto bytes = ip.to_v6().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  }
}

bool sameSocket(const inet_diag_sockid& a, const inet_diag_sockid& b, bool v4) {
  const std::size_t addressBytes = v4 ? 4 : 16;
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         std::memcmp(a.idiag_src, b.idiag_src, addressBytes) == 0 &&
         std::memcmp(a.idiag_dst, b.idiag_dst, addressBytes) == 0;
}

// Whether a process holding the peer's socket in `state` can still read what
// the service would answer. Only an owner found in such a state names who
// sent the request:
// - ESTABLISHED;
// - FIN_WAIT1 and FIN_WAIT2, for a peer that shut down only its sending side
//   (a request, then shutdown(SHUT_WR)) and waits for the answer. A closed
//   socket lingers in these states too, held by the kernel alone until its
//   last bytes are taken; that one is told apart by its inode (see heldByAProcess).
// Refused:
// - CLOSE_WAIT, LAST_ACK and CLOSING: the peer has already taken the end of
//   our stream, so nothing sent from here reaches it;
// - TIME_WAIT and CLOSE: whatever made the socket is done with it;
// - SYN_SENT, SYN_RECV, LISTEN and NEW_SYN_RECV: no connection to us (a
//   lookup falls back to the listener when the pair is gone);
// - any state this list does not know.
bool answerableState(unsigned state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
      return true;
    default:
      return false;
  }
}

// Whether a process still holds the socket. A socket that its process has
// closed (or one no process has taken yet) has no inode, and the kernel names
// root as its owner: a peer that connects, writes and closes before the
// service looks would otherwise pass as root's, which is the service's own
// account when it runs as root.
bool heldByAProcess(std::uint64_t inode) { return inode != 0; }

// Rows of a socket table read before giving up; a desktop has a few hundred.
constexpr std::size_t kTableRows = 1 << 20;

// An end as the socket tables print it.
std::string tableEnd(const asio::ip::address& ip, unsigned short port) {
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    return base::socketTableEnd(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), port);
  }
  const auto bytes = ip.to_v6().to_bytes();
  return base::socketTableEnd(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), port);
}

}  // namespace

namespace detail {

errs::Result<unsigned> ownerInSocketTable(std::istream& table, const tcp::endpoint& peer, const tcp::endpoint& local) {
  const std::string wantedLocal = tableEnd(peer.address(), peer.port());
  const std::string wantedRemote = tableEnd(local.address(), local.port());
  std::string line;
  std::getline(table, line);  // the heading
  for (std::size_t row = 0; row < kTableRows && std::getline(table, line); ++row) {
    const auto socket = base::socketTableRow(line);
    if (!socket || socket->own != wantedLocal || socket->far != wantedRemote) continue;
    if (!answerableState(socket->state) || !heldByAProcess(socket->inode)) continue;
    return socket->uid;
  }
  return errs::Error("peer owner lookup: no socket held by a process at the peer's address in the socket table");
}

}  // namespace detail

namespace {

// One descriptor held in reserve for the lookup. It runs right after an
// accept, which may have taken the process's last descriptor: without the
// reserve the lookup would fail there and refuse every connection waiting to
// be accepted, instead of letting the accept wait for a descriptor to free.
struct Reserve {
  std::mutex reserveLock;  // guards fd
  int fd = -1;
};
Reserve& reserve() {
  static auto* r = new Reserve;  // lives as long as the process
  return *r;
}

void keepReserve() {
  auto& r = reserve();
  std::lock_guard lock(r.reserveLock);
  if (r.fd < 0) r.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int diagnosticsSocket() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
  auto& r = reserve();
  std::lock_guard lock(r.reserveLock);
  if (r.fd < 0) return fd;
  ::close(r.fd);
  r.fd = -1;
  return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

// The sock_diag lookup, exact by the address pair. Sets `answered` when the
// kernel described a socket: its answer stands then, whatever it is.
errs::Result<unsigned> ownerFromDiagnostics(const tcp::endpoint& peer, const tcp::endpoint& local, bool& answered) {
  const bool v4 = peer.address().is_v4();
  Fd fd(diagnosticsSocket());
  if (fd.get() < 0) return lookupError("socket", errno);
  const timeval wait{0, kAnswerWaitMicros};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return lookupError("setsockopt", errno);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  // The socket wanted is the peer's: its own end is `peer`, its far end us.
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = htons(peer.port());
  id.idiag_dport = htons(local.port());
  putAddress(peer.address(), id.idiag_src);
  putAddress(local.address(), id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return lookupError("send", errno);

  // Any local process may send to our netlink port, whose number is easy to
  // guess: only the kernel's answer counts.
  alignas(nlmsghdr) std::array<char, kAnswerBytes> answer{};
  ssize_t n = -1;
  for (int tries = 0; tries < kForeignAnswersSkipped; ++tries) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    n = ::recvfrom(fd.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return lookupError("receive", errno);
    if (fromLength == sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == 0) break;
    n = -1;
  }
  if (n < 0) return errs::Error("peer owner lookup: no answer from the kernel");
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
  if (!NLMSG_OK(header, static_cast<std::size_t>(n))) return errs::Error("peer owner lookup: a truncated answer");
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return errs::Error("peer owner lookup: a truncated answer");
    const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    return lookupError("no such socket", -failure->error);
  }
  if (header->nlmsg_seq != request.header.nlmsg_seq) return errs::Error("peer owner lookup: an answer to another request");
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return errs::Error("peer owner lookup: an unexpected answer");
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  answered = true;
  // The kernel falls back to a listener when no connected socket matches.
  if (!sameSocket(found->id, id, v4) || found->idiag_state == TCP_LISTEN)
    return errs::Error("peer owner lookup: no connected socket at the peer's address");
  if (!answerableState(found->idiag_state) || !heldByAProcess(found->idiag_inode))
    return errs::Error("peer owner lookup: no process can read an answer on the peer's socket");
  return static_cast<unsigned>(found->idiag_uid);
}

}  // namespace

errs::Result<unsigned> LinuxPlatform::loopbackPeerOwner(const tcp::endpoint& peer, const tcp::endpoint& local) const {
  if (peer.address().is_v4() != local.address().is_v4())
    return errs::Error("peer owner lookup: the two ends differ in address family");
  struct RestoreReserve {
    RestoreReserve() { keepReserve(); }
    ~RestoreReserve() { keepReserve(); }
  } restore;
  bool answered = false;
  auto owner = ownerFromDiagnostics(peer, local, answered);
  // A refusal the kernel's diagnostics gave stands: the tables would say the
  // same, after a walk over every socket of the machine, for every
  // connection of a peer that closes them as fast as it makes them.
  if (owner || answered) return owner;
  // A kernel without TCP socket diagnostics still has the socket tables:
  // slower to search, and as exact.
  std::ifstream table(peer.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return owner;
  return detail::ownerInSocketTable(table, peer, local);
}

unsigned LinuxPlatform::ownAccount() const { return static_cast<unsigned>(::geteuid()); }

}  // namespace tavrel::platform
