// The `v2ray` shim in a network namespace this test makes: it hands itself
// over to the installed V2Ray core, which serves the configuration rebuilt
// from the given file (the tunnel's UDP inbound on the namespace's own
// loopback), and the shell's kill by name
// "v2ray.exe" stops that core, while a core started some other way and a
// core started by a copy of the shim elsewhere keep running. Needs root.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <chrono>
#include <optional>
#include <thread>

#include "shell/src/helpers/common/programs.hpp"
#include "shell/src/helpers/common/test_files.hpp"
#include "shell/src/main/commands.hpp"
#include "shell/src/platform/linux/linux_platform.hpp"
#include "shell/src/utils/test_support.hpp"
#include "testing/netns/netns.hpp"

extern char** environ;

namespace tavrel::helpers {
namespace {

using tavrel::testing::Netns;
using testing::TempDir;
using testing::writeFile;

// A program this test started and has not waited for yet.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) ended_ = true;
  }
  ~Child() {
    if (ended_) return;
    ::kill(pid_, SIGKILL);
    waitKilled();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  // Collects its end; true when it was killed outright.
  bool waitKilled() {
    if (!ended_) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      ended_ = true;
    }
    return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

std::string socksConfig(int port) {
  return R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"socks","settings":{"auth":"noauth"}}],"outbounds":[{"protocol":"freedom","settings":{}}]})";
}

// What the shim takes: the tunnel's UDP inbound and a VLESS outbound (to a
// server that is not there; nothing is sent through it here).
std::string carrierConfig(int port) {
  return R"({"inbounds":[{"port":)" + std::to_string(port) +
         R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":51820,"network":"udp"}}],)"
         R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":10086,"users":[)"
         R"({"id":"0f8e2f3a-5c1d-4b7e-9a6f-2d3c4b5a6978","encryption":"none"}]}]}}]})";
}

// True once `child` has a socket on 127.0.0.1:`port` of its own namespace in
// `table` ("tcp": listening; "udp": bound).
bool listensOn(Child& child, int port, const char* table = "tcp") {
  char local[64];
  std::snprintf(local, sizeof local, " 0100007F:%04X 00000000:0000 %s ", port, std::string(table) == "tcp" ? "0A" : "07");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (child.running() && std::chrono::steady_clock::now() < deadline) {
    const std::string sockets = testing::readFile("/proc/" + std::to_string(child.pid()) + "/net/" + table);
    if (sockets.find(local) != std::string::npos) return true;
    // The core's start takes a moment; the table is read again until it shows
    // the socket or the guard above runs out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string executableOf(pid_t pid) {
  return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).toStdString();
}

TEST(V2rayShimNetns, TheShellsKillByNameStopsTheCoreItsShimStartedAndNoOther) {
  shell::testing::app();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  Netns ns(Netns::uniqueName("tvrtun", 'v'));
  if (!ns.ok()) GTEST_SKIP() << "cannot make network namespaces here";
  TempDir t;
  writeFile(t / "ours.json", carrierConfig(10808));
  writeFile(t / "direct.json", socksConfig(10809));
  writeFile(t / "elsewhere.json", carrierConfig(10810));
  std::filesystem::create_directories(t / "elsewhere");
  std::filesystem::copy_file(TAVREL_V2RAY_SHIM, t / "elsewhere/v2ray");
  const auto core = findInPath("v2ray", "/usr/local/bin:/usr/bin:/bin");
  ASSERT_TRUE(core) << "the v2ray package is not installed";

  Child ours(ns.command({TAVREL_V2RAY_SHIM, "run", "-config", t / "ours.json"}));
  Child direct(ns.command({*core, "-config=" + (t / "direct.json")}));
  Child elsewhere(ns.command({t / "elsewhere/v2ray", "run", "-config", t / "elsewhere.json"}));
  ASSERT_TRUE(listensOn(ours, 10808, "udp"));
  ASSERT_TRUE(listensOn(direct, 10809));
  ASSERT_TRUE(listensOn(elsewhere, 10810, "udp"));
  // The shim replaced itself: the process the shell started is the core.
  EXPECT_EQ(executableOf(ours.pid()), *core);

  // The shell as if it lay beside the shim.
  std::filesystem::create_symlink(std::filesystem::path(TAVREL_V2RAY_SHIM).parent_path() / "Tavrel", t / "shell-exe");
  shell::platform::LinuxPaths paths;
  paths.selfExe = QString::fromStdString(t / "shell-exe");
  shell::platform::LinuxPlatform platform(paths);
  shell::platform::ScopedPlatform use(platform);
  shell::Commands commands;
  const auto call = [&](const char* name) {
    QJsonValue answer;
    commands.invoke(name, {{"processName", "v2ray.exe"}}, [&](const QJsonValue& v, const QString&) { answer = v; });
    return answer;
  };

  EXPECT_EQ(call("find_process"), QJsonValue(true));
  EXPECT_TRUE(call("kill_process_by_name").isNull());
  EXPECT_TRUE(ours.waitKilled());
  EXPECT_TRUE(direct.running());
  EXPECT_TRUE(elsewhere.running());
  EXPECT_EQ(call("find_process"), QJsonValue(false));
}

}  // namespace
}  // namespace tavrel::helpers
