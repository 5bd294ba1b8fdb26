#pragma once
// A network namespace owned by one test, made and removed through the
// tvr-netns script beside this header (read its top for what the namespace
// holds). Needs root; a test checks ok() and skips without it.
//
//   tavrel::testing::Netns client(tavrel::testing::Netns::uniqueName("tvrx", 'c'));
//   if (!client.ok()) GTEST_SKIP() << "needs root to make network namespaces";
//   client.run({"ip", "link", "show"});
//   auto argv = client.command({"/path/to/program", "arg"});  // for your own spawn
//
// The destructor ends every process inside and removes the namespace, so a
// failing test leaves nothing behind.

#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tavrel::testing {

// Runs `argv` (argv[0] searched in PATH) with this process's environment and
// output, and waits: its exit status, -1 when it could not start or a signal
// ended it.
inline int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Moves this test process into a network namespace of its own, with only
// its loopback up (root only; false otherwise, and nothing changes). For a
// test that looks for free ports on the loopback: tests running side by side
// take and release ports there all the time, so what it found free could be
// taken before it holds it. Each test runs in a process of its own, so the
// namespace ends with the test.
inline bool enterOwnNetwork() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &lo) == 0);
  ::close(s);
  return up;
}

class Netns {
 public:
  static std::string script() { return TAVREL_NETNS_SCRIPT; }

  // `prefix` + this process's id + `suffix`: unique among tests running side
  // by side. Keep prefix and suffix short (15 characters in all).
  static std::string uniqueName(const std::string& prefix, char suffix) {
    return prefix + std::to_string(::getpid()) + suffix;
  }

  explicit Netns(std::string name) : name_(std::move(name)) {
    if (::geteuid() != 0) return;
    // A test process that died earlier under the same process id may have
    // left its namespace behind.
    runProgram({script(), "del", name_});
    made_ = runProgram({script(), "add", name_}) == 0;
    if (!made_) runProgram({script(), "del", name_});  // whatever half of it exists
  }
  ~Netns() {
    if (made_) runProgram({script(), "del", name_});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return made_; }
  const std::string& name() const { return name_; }

  // The command line that runs `argv` inside; the program keeps the process
  // id of the first word (the script replaces itself).
  std::vector<std::string> command(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {script(), "exec", name_});
    return argv;
  }
  // Runs `argv` inside and waits; true when it exits with status 0.
  bool run(const std::vector<std::string>& argv) const { return runProgram(command(argv)) == 0; }

  // A veth pair between `a` and `b`, with the address `cidrA` at a's end and
  // `cidrB` at b's.
  static bool link(const Netns& a, const std::string& cidrA, const Netns& b, const std::string& cidrB) {
    return runProgram({script(), "link", a.name_, cidrA, b.name_, cidrB}) == 0;
  }

  // The file that is /etc/resolv.conf inside (readable from outside).
  std::string resolvConf() const { return "/etc/netns/" + name_ + "/resolv.conf"; }

 private:
  std::string name_;
  bool made_ = false;
};

}  // namespace tavrel::testing
