// The loopback service serves the programs of its own account only. Needs
// root: it makes a throw-away account and connects as that account.

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "client-api/internal/middleware/engine.hpp"
#include "client-api/utils/glog/glog.hpp"

extern char** environ;

namespace tavrel::middleware {
namespace {

using tcp = asio::ip::tcp;

// Runs a system tool with fixed arguments (no shell) and answers its exit status.
int run(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An account made for one test and removed when the test ends, passed or not.
class ThrowawayAccount {
 public:
  ThrowawayAccount() : name_("tvpeer" + std::to_string(::getpid())) {
    if (run({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name_}) != 0) return;
    made_ = true;
    if (const passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~ThrowawayAccount() {
    if (made_) run({"userdel", name_});
  }
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

  bool ready() const { return made_ && uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Runs `ioc` on a thread of its own until the test ends, passed or not.
class Running {
 public:
  explicit Running(asio::io_context& ioc) : ioc_(ioc), thread_([&ioc] { ioc.run(); }) {}
  ~Running() {
    ioc_.stop();
    thread_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  asio::io_context& ioc_;
  std::thread thread_;
};

// What a request sent from a child running as another account met.
enum class Outcome { Refused = 0, Answered = 1, SetupFailed = 2 };

// Forks a child that becomes `uid`/`gid`, sends one request to `port` and
// tells whether any answer came back before the connection ended.
Outcome requestAs(uid_t uid, gid_t gid, unsigned short port, const char* request = "GET /thing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {
  const pid_t child = ::fork();
  if (child < 0) return Outcome::SetupFailed;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(static_cast<int>(Outcome::SetupFailed));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Only a guard against a hang; the answer or the close comes at once.
    const timeval guard{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(static_cast<int>(Outcome::SetupFailed));
    // The service may have closed already; that is the refusal itself.
    (void)::send(fd, request, std::strlen(request), MSG_NOSIGNAL);
    char answer[64];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n > 0) ::_exit(static_cast<int>(Outcome::Answered));
    if (n < 0 && errno != ECONNRESET) ::_exit(static_cast<int>(Outcome::SetupFailed));
    ::_exit(static_cast<int>(Outcome::Refused));
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return Outcome::SetupFailed;
  return static_cast<Outcome>(WEXITSTATUS(status));
}

TEST(PeerAccount, AnotherAccountIsRefusedWhileTheOwnIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a test account needs root";
  ThrowawayAccount other;
  ASSERT_TRUE(other.ready()) << "useradd failed";

  asio::io_context ioc;
  Engine engine(-1);
  std::atomic<int> routeRuns{0};
  engine.GET("/thing", [&](Context& c) -> asio::awaitable<void> {
    ++routeRuns;
    c.response().body() = "thing";
    co_return;
  });
  ASSERT_FALSE(engine.Listen(ioc, "127.0.0.1:0"));
  const Running running(ioc);

  EXPECT_EQ(requestAs(other.uid(), other.gid(), engine.port()), Outcome::Refused);
  EXPECT_EQ(routeRuns.load(), 0);

  // The own account, from a child as well so both go the same way.
  EXPECT_EQ(requestAs(::geteuid(), ::getegid(), engine.port()), Outcome::Answered);
  EXPECT_EQ(routeRuns.load(), 1);
}

// Forks a child that becomes `uid`/`gid` and makes `attempts` connections to
// `port`, each of which writes one of `requests` (in turn) whole and is closed
// at once, without waiting for any answer. Exits 0 when every connection was
// made and written. `requests` are made before the fork: the child of a
// process with threads allocates nothing.
pid_t sendAndCloseAs(uid_t uid, gid_t gid, unsigned short port, const std::vector<std::string>& requests,
                     int attempts) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int failures = 0;
  for (int i = 0; i < attempts; ++i) {
    const std::string& request = requests[static_cast<std::size_t>(i) % requests.size()];
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      ++failures;
    ::close(fd);
  }
  ::_exit(failures == 0 ? 0 : 3);
}

// Another account's program that connects, writes a whole request and closes
// before the service has looked at the connection leaves the kernel holding
// its end, and the kernel names root as the owner of such a leftover: with
// the service running as root, that owner is the service's own account. Run
// as that account would: thousands of such requests from several processes,
// for /ping and for a websocket upgrade with a message behind it.
TEST(PeerAccount, NothingIsServedToAnotherAccountThatClosesBeforeTheServiceLooks) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a test account needs root";
  ThrowawayAccount other;
  ASSERT_TRUE(other.ready()) << "useradd failed";

  asio::io_context ioc;
  Engine engine(-1);
  std::atomic<int> pings{0}, sessions{0};
  engine.GET("/ping", [&](Context& c) -> asio::awaitable<void> {
    ++pings;
    c.response().body() = "pong";
    co_return;
  });
  // Stands for the websocket route: a session would begin where it runs.
  engine.GET("/dll", [&](Context& c) -> asio::awaitable<void> {
    ++sessions;
    c.response().body() = "session";
    co_return;
  });
  // Every refusal is logged; thousands of them say nothing more than the
  // counts below. Quiet until the service has stopped.
  struct QuietRefusals {
    QuietRefusals() { glog::setLevel(glog::Level::Error); }
    ~QuietRefusals() { glog::setLevel(glog::Level::Info); }
  } quiet;
  ASSERT_FALSE(engine.Listen(ioc, "127.0.0.1:0"));
  const Running running(ioc);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(engine.port()) + "\r\n";
  const std::string ping = "GET /ping HTTP/1.1\r\n" + host + "\r\n";
  // The upgrade fills the service's first read (512 bytes) exactly, and a
  // masked text frame follows it, as a session's first message would.
  std::string upgrade = "GET /dll HTTP/1.1\r\n" + host +
                        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-Pad: ";
  upgrade += std::string(512 - upgrade.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(upgrade.size(), 512u);
  // A masked text frame of 100 bytes under the mask 0: the text as is.
  upgrade.append("\x81\xE4\0\0\0\0", 6);
  upgrade.append(100, 'm');

  constexpr int kSenders = 4;
  constexpr int kAttemptsEach = 1000;
  std::vector<pid_t> senders;
  for (int i = 0; i < kSenders; ++i) {
    const pid_t child = sendAndCloseAs(other.uid(), other.gid(), engine.port(), {ping, upgrade}, kAttemptsEach);
    ASSERT_GT(child, 0);
    senders.push_back(child);
  }
  for (const pid_t child : senders) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a sender could not make its connections: " << status;
  }

  // The own account is still served. The counts need no wait for the
  // service to finish with the other account's connections: refused at
  // accept, none of them can reach a route later.
  EXPECT_EQ(requestAs(::geteuid(), ::getegid(), engine.port(), ping.c_str()), Outcome::Answered);
  EXPECT_EQ(pings.load() - 1, 0) << "/ping requests of the other account served";
  EXPECT_EQ(sessions.load(), 0) << "upgrades of the other account served";
}

}  // namespace
}  // namespace tavrel::middleware
