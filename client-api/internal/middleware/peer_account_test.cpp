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
#include <string>
#include <thread>

#include "client-api/internal/middleware/engine.hpp"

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

// What a request sent from a child running as another account met.
enum class Outcome { Refused = 0, Answered = 1, SetupFailed = 2 };

// Forks a child that becomes `uid`/`gid`, sends one request to `port` and
// tells whether any answer came back before the connection ended.
Outcome requestAs(uid_t uid, gid_t gid, unsigned short port) {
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
    const char request[] = "GET /thing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The service may have closed already; that is the refusal itself.
    (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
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
  std::thread thread([&] { ioc.run(); });
  struct Stop {
    asio::io_context& ioc;
    std::thread& thread;
    ~Stop() {
      ioc.stop();
      thread.join();
    }
  } stop{ioc, thread};

  EXPECT_EQ(requestAs(other.uid(), other.gid(), engine.port()), Outcome::Refused);
  EXPECT_EQ(routeRuns.load(), 0);

  // The own account, from a child as well so both go the same way.
  EXPECT_EQ(requestAs(::geteuid(), ::getegid(), engine.port()), Outcome::Answered);
  EXPECT_EQ(routeRuns.load(), 1);
}

}  // namespace
}  // namespace tavrel::middleware
