/*
 * Exercises the Linux lookups on three kinds of input: id files in a scratch directory, live
 * loopback connections held by the test, and fixed socket-table text. The live connections come
 * from LoopbackPair or from a forked child under another account, and show that the kernel's
 * answer names the connecting end. The table text covers socket states that are hard to produce on
 * demand and goes straight to detail::ownerInSocketTable. Throughout, a lookup must either name
 * the right account or fail. An account number for a socket that no program holds counts as a
 * wrong answer.
 */
#include "client-api/utils/platform/linux_platform.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

namespace tavrel::platform {
namespace {

// A fresh directory that is removed again when the test ends.
class ScratchDir {
 public:
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files. Ids get reused, so whatever an earlier run left under the same name is removed before
  // the directory is created.
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / ("tavrel-platform-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

TEST(LinuxPlatform, PrefersTheSystemMachineId) {
  ScratchDir dir("system");
  // The file ends in a line break but the expected id does not, so this also checks that the break
  // is stripped on reading.
  std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  LinuxPlatform p(dir / "machine-id", dir / "kept");
  auto id = p.machineId();
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(std::filesystem::exists(dir / "kept"));
}

TEST(LinuxPlatform, WithoutASystemIdGeneratesOneAndKeepsIt) {
  ScratchDir dir("kept");
  LinuxPlatform p(dir / "absent", dir / "kept");
  auto first = p.machineId();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The pattern is a GUID in upper-case hex with groups of 8, 4, 4, 4 and 12 digits. With four
  // dashes and two braces that makes 38 characters, and regex_match demands that nothing stands
  // before or after them.
  EXPECT_TRUE(std::regex_match(*first, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})"))) << *first;
  // Another process (a new platform object) reads the same id back.
  LinuxPlatform again(dir / "absent", dir / "kept");
  // The two objects share nothing but the path, so an equal id can only have come from the file
  // that the first call wrote.
  auto second = again.machineId();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
}

TEST(LinuxPlatform, UnwritableKeptIdIsAnError) {
  ScratchDir dir("unwritable");
  // The directory of the kept file does not exist, so creating the file fails even for root, whom
  // permission bits would not stop.
  LinuxPlatform p(dir / "absent", dir / "no-such-dir/kept");
  auto id = p.machineId();
  ASSERT_FALSE(id.ok());
  // The message must name the step that failed, so that an id which cannot be kept is not mistaken
  // for one that cannot be read.
  EXPECT_NE(id.error().message().find("keep machine id: create"), std::string::npos) << id.error().message();
}

TEST(LinuxPlatform, ReportsHostFactsAndTheLoopbackInterface) {
  LinuxPlatform p;
  auto facts = p.hostFacts();
  ASSERT_TRUE(facts.ok()) << facts.error().message();
  EXPECT_FALSE(facts->hostname.empty());
  EXPECT_EQ(facts->os, "linux");

  auto ifaces = p.interfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error().message();
  // Points into the vector inside `ifaces`, which therefore has to stay alive and unchanged until
  // addresses() has been called.
  const NetInterface* lo = nullptr;
  for (const auto& i : *ifaces)
    if (i.loopback) lo = &i;
  ASSERT_NE(lo, nullptr);
  auto addrs = p.addresses(*lo);
  ASSERT_TRUE(addrs.ok());
  bool has127 = false;
  // The interface may carry other addresses as well, ::1 for example, so one match anywhere in the
  // list is enough.
  for (const auto& a : *addrs) has127 = has127 || a.ip == asio::ip::make_address("127.0.0.1");
  EXPECT_TRUE(has127);
}

// A connection accepted on loopback, both ends held by this process.
struct LoopbackPair {
  // Port 0 lets the kernel choose a free port, which connect() then reads back from the listener.
  // Connecting before accepting does not block a single thread, because the kernel completes the
  // handshake for a listening socket and queues the connection until accept() takes it.
  explicit LoopbackPair(const char* address)
      : listener(io, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)), client(io), server(io) {
    client.connect(listener.local_endpoint());
    listener.accept(server);
  }
  // Must stay the first member: the acceptor and both sockets are built on it and have to be
  // destroyed before it.
  asio::io_context io;
  asio::ip::tcp::acceptor listener;
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
};

TEST(LinuxPlatform, FindsTheOwnerOfALoopbackPeer) {
  LinuxPlatform p;
  EXPECT_EQ(p.ownAccount(), static_cast<unsigned>(::geteuid()));
  // Both address families are tried because the kernel keeps their sockets in separate tables and
  // writes the addresses differently. The ::1 round needs a machine with IPv6 loopback.
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    LoopbackPair pair(address);
    // The accepted socket's remote endpoint is the client's own end, so the question is who owns
    // the client, asked from the place where a service would stand.
    auto owner = p.loopbackPeerOwner(pair.server.remote_endpoint(), pair.server.local_endpoint());
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    EXPECT_EQ(*owner, static_cast<unsigned>(::geteuid()));
  }
}

TEST(LinuxPlatform, NamesTheAccountOfAPeerThatIsNotOurs) {
  // Only root may switch to another user id, and without the switch both ends would belong to the
  // same account and prove nothing.
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another account needs root";
  constexpr uid_t nobody = 65534;
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = listener.local_endpoint().port();
  // The pipe keeps the child connected: it blocks reading one end until the parent closes the
  // other, so the socket cannot vanish before the lookup.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Connects as another account and stays connected until the parent has looked.
    ::close(hold[1]);
    // Groups go first and the user id last, since a process that has given up root may no longer
    // change its groups. Exit codes 2 and 3 tell a failed switch from a failed connect. _exit is
    // used so that the child does not run the exit handlers or flush the buffers it copied from
    // the test process.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
      ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    // Nothing is ever written to the pipe. The read returns at end of file, once the last write
    // end is closed, which is why the child had to close its own copy at the start.
    char byte;
    (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  asio::ip::tcp::socket server(io);
  listener.accept(server);
  // Has to come before the parent closes its write end: after that the child exits, its socket
  // closes and there is no owner left to find.
  auto owner = LinuxPlatform().loopbackPeerOwner(server.remote_endpoint(), server.local_endpoint());
  ::close(hold[1]);
  int status = 0;
  // Waiting only works after the write end is closed, otherwise parent and child would wait for
  // each other. The owner is checked after this, so a failed check does not leave the child
  // behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(*owner, nobody);
}

TEST(LinuxPlatform, NamesNoOwnerWithoutAConnectedPeer) {
  LinuxPlatform p;
  LoopbackPair pair("127.0.0.1");
  const auto peer = pair.server.remote_endpoint();
  const auto local = pair.server.local_endpoint();
  // Same port as the real peer but another loopback address, so a lookup that compared ports alone
  // would wrongly succeed.
  const asio::ip::tcp::endpoint elsewhere(asio::ip::make_address("127.0.0.2"), peer.port());
  const asio::ip::tcp::endpoint listener = pair.listener.local_endpoint();
  // A v6 peer with a v4 local end cannot be one connection, and the lookup must fail rather than
  // compare half of the pair.
  const asio::ip::tcp::endpoint v6(asio::ip::make_address("::1"), peer.port());
  struct Case {
    const char* name;
    asio::ip::tcp::endpoint peer, local;
  } cases[] = {
      // No socket has this address pair.
      {"another peer address", elsewhere, local},
      // Only the listener is at this address; a listener names nobody.
      {"the listener", listener, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1)},
      {"mixed address families", v6, local},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = p.loopbackPeerOwner(c.peer, c.local);
    EXPECT_FALSE(owner.ok()) << *owner;
  }
}

// A connection whose connecting end has gone through `end` before the
// service looks: the owner is the account's while the program can still read
// an answer, and nobody's once it has closed the socket. Both lookups alike:
// the kernel's diagnostics and its socket table.
TEST(LinuxPlatform, NamesNoOwnerOfAPeerItsProgramHasClosed) {
  LinuxPlatform p;
  const struct {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*end)(asio::ip::tcp::socket&);
    bool owned;
  } cases[] = {
      {"still open", [](asio::ip::tcp::socket&) {}, true},
      // Sent its request and waits for the answer.
      {"shut down for sending", [](asio::ip::tcp::socket& s) { s.shutdown(asio::ip::tcp::socket::shutdown_send); },
       true},
      // The kernel keeps the closed end alive (FIN_WAIT1 or FIN_WAIT2) with
      // no program behind it.
      {"closed", [](asio::ip::tcp::socket& s) { s.close(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair("127.0.0.1");
    // Both endpoints are taken while the connection is whole, so the lookups ask about the same
    // pair whatever `end` does to the client.
    const auto peer = pair.server.remote_endpoint();
    const auto local = pair.server.local_endpoint();
    c.end(pair.client);
    auto owner = p.loopbackPeerOwner(peer, local);
    // Opened after `end` has run, so that the rows show the state it left behind. The pair is
    // IPv4, hence tcp and not tcp6.
    std::ifstream live("/proc/net/tcp");
    auto fromTable = detail::ownerInSocketTable(live, peer, local);
    if (c.owned) {
      ASSERT_TRUE(owner.ok()) << owner.error().message();
      EXPECT_EQ(*owner, static_cast<unsigned>(::geteuid()));
      ASSERT_TRUE(fromTable.ok()) << fromTable.error().message();
      EXPECT_EQ(*fromTable, static_cast<unsigned>(::geteuid()));
    } else {
      EXPECT_FALSE(owner.ok()) << *owner;
      EXPECT_FALSE(fromTable.ok()) << *fromTable;
    }
  }
}

// Rows as the kernel of a little-endian machine prints them: 127.0.0.1 is 0100007F,
// ::1 is 00000000000000000000000001000000, port 30000 is 7530, 41000 is A028.
constexpr char kTcpTable[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:7530 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1111 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:A028 0100007F:7530 06 00000000:00000000 03:00000F9F 00000000     0        0 0 3 0000000000000000\n"
    "   2: 0100007F:A028 0100007F:7530 01 00000000:00000000 00:00000000 00000000  1001        0 2222 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:7530 0100007F:A028 01 00000000:00000000 00:00000000 00000000  1000        0 3333 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0100007F:A029 0100007F:7530 06 00000000:00000000 03:00000F9F 00000000     0        0 0 3 0000000000000000\n";
// An IPv6 address is printed as four 32-bit words, each in the machine's byte order. The last word
// of ::1 holds the bytes 00 00 00 01, which a little-endian machine prints as 01000000.
constexpr char kTcp6Table[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:A028 00000000000000000000000001000000:7530 01 00000000:00000000 00:00000000 00000000  1002        0 4444 1 0000000000000000 20 4 30 10 -1\n";

// One row per state of the peer's socket, 127.0.0.1:<port> to 127.0.0.1:30000,
// as the kernel prints it: the states by number (01 ESTABLISHED, 02 SYN_SENT,
// 04 FIN_WAIT1, 05 FIN_WAIT2, 06 TIME_WAIT, 07 CLOSE, 08 CLOSE_WAIT, 09
// LAST_ACK, 0B CLOSING, 0D none), uid 0 and inode 0 where no process holds the
// socket. Ports 41010-41024 are 0xA032-0xA040.
constexpr char kStatesTable[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:A032 0100007F:7530 01 00000000:00000000 00:00000000 00000000  1001        0 5010 1 0000000000000000 20 4 30 10 -1\n"
    "   1: 0100007F:A033 0100007F:7530 01 00000000:00000000 00:00000000 00000000     0        0 0 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:A034 0100007F:7530 04 00000000:00000001 01:00000014 00000000  1001        0 5012 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:A035 0100007F:7530 04 00000000:00000001 01:00000014 00000000     0        0 0 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0100007F:A036 0100007F:7530 05 00000000:00000000 00:00000000 00000000  1001        0 5014 1 0000000000000000 20 4 30 10 -1\n"
    "   5: 0100007F:A037 0100007F:7530 05 00000000:00000000 03:00000F9F 00000000     0        0 0 3 0000000000000000\n"
    "   6: 0100007F:A038 0100007F:7530 08 00000000:00000000 00:00000000 00000000  1001        0 5016 1 0000000000000000 20 4 30 10 -1\n"
    "   7: 0100007F:A039 0100007F:7530 09 00000000:00000000 01:00000014 00000000  1001        0 5017 1 0000000000000000 20 4 30 10 -1\n"
    "   8: 0100007F:A03A 0100007F:7530 0B 00000000:00000000 01:00000014 00000000  1001        0 5018 1 0000000000000000 20 4 30 10 -1\n"
    "   9: 0100007F:A03B 0100007F:7530 06 00000000:00000000 03:00000F9F 00000000     0        0 0 3 0000000000000000\n"
    "  10: 0100007F:A03C 0100007F:7530 07 00000000:00000000 00:00000000 00000000  1001        0 5020 1 0000000000000000 20 4 30 10 -1\n"
    "  11: 0100007F:A03D 0100007F:7530 02 00000000:00000000 01:00000014 00000000  1001        0 5021 1 0000000000000000 20 4 30 10 -1\n"
    "  12: 0100007F:A03E 0100007F:7530 0D 00000000:00000000 00:00000000 00000000  1001        0 5022 1 0000000000000000 20 4 30 10 -1\n"
    "  13: 0100007F:A03F 0100007F:7530 01 00000000:00000000 00:00000000 00000000  1001        0\n"
    "  14: 0100007F:A040 0100007F:7530 01 00000000:00000000 00:00000000 00000000  1001        0 12x 1 0000000000000000 20 4 30 10 -1\n";

TEST(LinuxPlatform, ReadsAnOwnerFromTheTableOnlyWhereAProcessCanStillReadTheAnswer) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "the rows are written for a little-endian machine";
  const asio::ip::tcp::endpoint service(asio::ip::make_address("127.0.0.1"), 30000);
  const struct {
    const char* name;
    unsigned short port;
    // No value means that the lookup must fail. Port 41011 shows why the inode counts: its row is
    // ESTABLISHED with uid 0, and believing the uid alone would name root as owner of a socket
    // nobody holds. Ports 41016 to 41018 show the reverse, a real uid and inode in a state that is
    // refused all the same.
    std::optional<unsigned> owner;
  } cases[] = {
      {"ESTABLISHED", 41010, 1001},
      {"ESTABLISHED, held by no process", 41011, std::nullopt},
      {"FIN_WAIT1 after a half-close", 41012, 1001},
      {"FIN_WAIT1, closed by its program", 41013, std::nullopt},
      {"FIN_WAIT2 after a half-close", 41014, 1001},
      {"FIN_WAIT2, closed by its program", 41015, std::nullopt},
      {"CLOSE_WAIT", 41016, std::nullopt},
      {"LAST_ACK", 41017, std::nullopt},
      {"CLOSING", 41018, std::nullopt},
      {"TIME_WAIT", 41019, std::nullopt},
      {"CLOSE", 41020, std::nullopt},
      {"SYN_SENT", 41021, std::nullopt},
      {"a state past the known ones", 41022, std::nullopt},
      {"a row without an inode", 41023, std::nullopt},
      {"an inode that is not a number", 41024, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream for each case, since a lookup reads the table forward and would leave the
    // next one starting in the middle.
    std::istringstream table(kStatesTable);
    auto owner = detail::ownerInSocketTable(table, asio::ip::tcp::endpoint(service.address(), c.port), service);
    if (c.owner) {
      ASSERT_TRUE(owner.ok()) << owner.error().message();
      EXPECT_EQ(*owner, *c.owner);
    } else {
      EXPECT_FALSE(owner.ok()) << *owner;
    }
  }
}

TEST(LinuxPlatform, ReadsThePeerOwnerFromASocketTable) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "the rows are written for a little-endian machine";
  const auto at = [](const char* ip, unsigned short port) {
    return asio::ip::tcp::endpoint(asio::ip::make_address(ip), port);
  };
  struct Case {
    const char* name;
    const char* table;
    asio::ip::tcp::endpoint peer, local;
    // For port 41000 the table has two rows with the same addresses: row 1 in TIME_WAIT with uid
    // 0, then row 2 ESTABLISHED with uid 1001. The search has to pass the first and go on to 1001.
    // Port 41001 has only a TIME_WAIT row, so there the search ends with no owner. The listener
    // case matches row 0 exactly in both addresses and fails only because of its state, 0A.
    std::optional<unsigned> owner;
  } cases[] = {
      {"the peer's row, past a closed one with the same addresses", kTcpTable, at("127.0.0.1", 41000), at("127.0.0.1", 30000), 1001},
      {"the accepted end of the same connection", kTcpTable, at("127.0.0.1", 30000), at("127.0.0.1", 41000), 1000},
      {"only a closed socket (TIME_WAIT names nobody)", kTcpTable, at("127.0.0.1", 41001), at("127.0.0.1", 30000), std::nullopt},
      {"a listener is no peer", kTcpTable, at("127.0.0.1", 30000), at("0.0.0.0", 0), std::nullopt},
      {"no such row", kTcpTable, at("127.0.0.1", 41002), at("127.0.0.1", 30000), std::nullopt},
      {"IPv6", kTcp6Table, at("::1", 41000), at("::1", 30000), 1002},
      {"a table with a heading only", "  sl  local_address\n", at("127.0.0.1", 41000), at("127.0.0.1", 30000), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream table(c.table);
    auto owner = detail::ownerInSocketTable(table, c.peer, c.local);
    if (c.owner) {
      ASSERT_TRUE(owner.ok()) << owner.error().message();
      EXPECT_EQ(*owner, *c.owner);
    } else {
      EXPECT_FALSE(owner.ok()) << *owner;
    }
  }
  // The kernel's own table, for a live connection of this process.
  LoopbackPair pair("127.0.0.1");
  // Guards against the fixed rows drifting away from what the running kernel prints, and works in
  // either byte order.
  std::ifstream live("/proc/net/tcp");
  auto owner = detail::ownerInSocketTable(live, pair.server.remote_endpoint(), pair.server.local_endpoint());
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(*owner, static_cast<unsigned>(::geteuid()));
}

}  // namespace
}  // namespace tavrel::platform
