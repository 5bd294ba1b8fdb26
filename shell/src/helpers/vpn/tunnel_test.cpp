// The `vpn` helper without a network: argument and file checks, the runtime
// check, and what it hands wg-quick, seen through a stand-in wg-quick that
// only records its call. Nothing here touches a network interface.

#include "shell/src/helpers/vpn/tunnel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "shell/src/helpers/common/programs.hpp"
#include "shell/src/helpers/common/test_files.hpp"

namespace tavrel::helpers::vpn {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A directory of stand-ins for the runtime's programs (they do nothing).
std::string runtimeStandIns(const TempDir& t, const std::vector<std::string>& programs) {
  const std::string dir = t / "bin";
  std::filesystem::create_directories(dir);
  for (const auto& p : programs) writeFile(dir + "/" + p, "#!/bin/sh\nexit 0\n", 0755);
  return dir;
}

// Key-shaped placeholders: 32 bytes in Base64, nothing secret.
const std::string kKeyA = std::string(42, 'a') + "A=";
const std::string kKeyB = std::string(42, 'b') + "Q=";

const std::string kTunnel = "[Interface]\r\nPrivateKey = " + kKeyA + "\r\nAddress = 10.0.0.2/24\r\n" +
                            "[Peer]\r\nPublicKey = " + kKeyB + "\r\nEndpoint = 127.0.0.1:51820\r\nAllowedIPs = 10.0.0.0/24\r\n";
// kTunnel as the helper writes it for wg-quick.
const std::string kTunnelWritten = "[Interface]\nPrivateKey = " + kKeyA + "\nAddress = 10.0.0.2/24\n\n" +
                                   "[Peer]\nPublicKey = " + kKeyB + "\nAllowedIPs = 10.0.0.0/24\nEndpoint = 127.0.0.1:51820\n";

TEST(VpnRuntime, AMissingProgramAsksForTheDownload) {
  const std::vector<std::string> all = {"wireguard-go", "wg", "wg-quick", "ip"};
  for (const auto& missing : all) {
    TempDir t;
    std::vector<std::string> present;
    for (const auto& p : all)
      if (p != missing) present.push_back(p);
    const auto outcome = checkRuntime(runtimeStandIns(t, present));
    EXPECT_NE(outcome.status, 0) << missing;
    EXPECT_NE(outcome.err.find("Download"), std::string::npos) << missing;
    EXPECT_NE(outcome.err.find(missing + " not found"), std::string::npos) << outcome.err;
  }
  TempDir t;
  const auto ready = checkRuntime(runtimeStandIns(t, all));
  EXPECT_EQ(ready.status, 0);
  EXPECT_EQ(ready.err, "");
}

TEST(VpnRuntime, TheProgramReportsOnStandardErrorAsThePageReadsIt) {
  TempDir t;
  const auto dir = runtimeStandIns(t, {"wg", "wg-quick", "ip"});
  auto env = currentEnvironment();
  setVariable(env, "PATH", dir);
  const auto missing = runCaptured(TAVREL_VPN_HELPER, {"vpn", "check", "dotnet"}, env);
  ASSERT_TRUE(missing.started) << missing.startError;
  EXPECT_NE(missing.err.find("Download"), std::string::npos) << missing.err;
  EXPECT_NE(missing.exitCode, 0);

  writeFile(dir + "/wireguard-go", "#!/bin/sh\n", 0755);
  const auto ready = runCaptured(TAVREL_VPN_HELPER, {"vpn", "check", "dotnet"}, env);
  EXPECT_EQ(ready.err, "");
  EXPECT_EQ(ready.exitCode, 0);
}

TEST(VpnCalls, AnythingButTheThreeCallsIsAUsageFailure) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"add"}, {"Add", "tavrel.conf"}, {"remove", "a.conf", "b.conf"}, {"check", "java"}, {"check"}, {"up", "tavrel.conf"},
  };
  for (const auto& args : cases) {
    const auto outcome = run(args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("usage: vpn add FILE | vpn remove FILE | vpn check dotnet"), std::string::npos);
  }
}

TEST(VpnCalls, AFileNotNamedAfterAnInterfaceIsRefusedBeforeAnythingRuns) {
  TempDir t;
  ScopedVariable path("PATH", t.path());  // nothing could run anyway
  for (const char* name : {"tav rel.conf", "$(id).conf", "tavrel.txt", "abcdefghijklmnop.conf"}) {
    writeFile(t / name, kTunnel);
    for (const char* call : {"add", "remove"}) {
      const auto outcome = run({call, t / name});
      EXPECT_EQ(outcome.status, 1) << call << " " << name;
      EXPECT_NE(outcome.err.find("must be named after its interface"), std::string::npos) << outcome.err;
    }
  }
}

// A stand-in wg-quick that records its arguments, its environment's tunnel
// settings and the file it was given, and says something on standard error
// as the real one does.
struct RecordingWgQuick {
  explicit RecordingWgQuick(const TempDir& t, int status = 0) : dir(t / "bin"), record(t / "record") {
    writeFile(dir + "/wg-quick",
              "#!/bin/sh\n"
              "{ echo \"$1\"; echo \"$2\"; /usr/bin/stat -c %a \"$2\"; /usr/bin/stat -c %a \"${2%/*}\";\n"
              "  echo \"impl=$WG_QUICK_USERSPACE_IMPLEMENTATION buggy=$WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD "
              "log=${LOG_LEVEL-unset}\";\n"
              "  /bin/cat \"$2\"; } > " + record + "\n"
              "echo '[#] wg setconf tavrel /dev/fd/63' >&2\n"
              "[ " + std::to_string(status) + " = 0 ] || echo 'wg-quick: `tavrel'\"'\"' already exists' >&2\n"
              "exit " + std::to_string(status) + "\n",
              0755);
  }
  std::string dir, record;
};

TEST(VpnAdd, WgQuickReadsAPrivateFileWrittenFromTheCheckedValuesAndItsTraceStaysOffStandardError) {
  TempDir t;
  RecordingWgQuick wgQuick(t);
  writeFile(t / "data/tavrel.conf", kTunnel, 0644);
  ScopedVariable path("PATH", wgQuick.dir);
  ScopedVariable tmp("TMPDIR", t / "tmp");
  ScopedVariable log("LOG_LEVEL", "verbose");
  std::filesystem::create_directories(t / "tmp");

  const auto outcome = run({"add", t / "data/tavrel.conf"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_NE(outcome.out.find("[#] wg setconf tavrel /dev/fd/63"), std::string::npos) << outcome.out;
  // The file holds a private key: others may no longer read it.
  EXPECT_EQ(modeOf(t / "data/tavrel.conf"), 0600u);

  const std::string record = readFile(wgQuick.record);
  const std::string copyDir = t / "tmp/tavrel-vpn-";
  ASSERT_EQ(record.rfind("up\n" + copyDir, 0), 0u) << record;
  EXPECT_NE(record.find("/tavrel.conf\n600\n700\n"), std::string::npos) << record;
  EXPECT_NE(record.find("impl=wireguard-go buggy=1 log=unset\n"), std::string::npos) << record;
  EXPECT_EQ(record.substr(record.find("\n[Interface]") + 1), kTunnelWritten);
  // The copy is gone once wg-quick is done.
  EXPECT_TRUE(std::filesystem::is_empty(t / "tmp"));
}

TEST(VpnAdd, WgQuickAndWhatItStartsInheritTheStandardStreamsOnly) {
  // The built helper, started with one more descriptor than its standard
  // streams (as from a starter that leaks its own). The stand-in wg-quick
  // starts a program as wg-quick starts wireguard-go, which lists what it
  // inherited: whatever wg-quick holds without close-on-exec.
  TempDir t;
  const std::string dir = t / "bin", record = t / "inherited";
  writeFile(dir + "/wg-quick", "#!/bin/sh\n/bin/sh -c '/bin/ls /proc/$$/fd' > " + record + "\n", 0755);
  writeFile(t / "tavrel.conf", kTunnel, 0600);
  auto env = currentEnvironment();
  setVariable(env, "PATH", dir);
  const auto r = runCaptured("/bin/sh", {"sh", "-c", "exec \"$0\" add \"$1\" 7</dev/null", TAVREL_VPN_HELPER, t / "tavrel.conf"}, env);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(record), "0\n1\n2\n");
}

TEST(VpnAdd, AFailureOfWgQuickIsAllOnStandardError) {
  TempDir t;
  RecordingWgQuick wgQuick(t, 1);
  writeFile(t / "tavrel.conf", kTunnel, 0600);
  ScopedVariable path("PATH", wgQuick.dir);
  const auto outcome = run({"add", t / "tavrel.conf"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "[#] wg setconf tavrel /dev/fd/63\nwg-quick: `tavrel' already exists\n");
}

TEST(VpnAdd, ADnsLineWithoutAResolverManagerIsRefusedNotDropped) {
  TempDir t;
  RecordingWgQuick wgQuick(t);
  writeFile(t / "tavrel.conf", "[Interface]\nDNS = 10.0.0.53\n", 0600);
  ScopedVariable path("PATH", wgQuick.dir);
  const auto refused = run({"add", t / "tavrel.conf"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("needs resolvconf"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(wgQuick.record));

  writeFile(wgQuick.dir + "/resolvconf", "#!/bin/sh\n", 0755);
  const auto added = run({"add", t / "tavrel.conf"});
  EXPECT_EQ(added.err, "");
  EXPECT_NE(readFile(wgQuick.record).find("DNS = 10.0.0.53"), std::string::npos);
}

// Each case is what a hostile controller could send: the stand-in wg-quick
// must never be started for any of them.
TEST(VpnAdd, AConfigurationThatCouldRunACommandIsRefusedInOneLineAndNothingIsBroughtUp) {
  using namespace std::string_literals;
  const std::string head = "[Interface]\nPrivateKey = " + kKeyA + "\nAddress = 10.0.0.2/24\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a NUL inside PreUp", head + "Pre\0Up = touch x\n"s},
      {"a NUL inside PostDown's value", head + "PostDown = touch\0 x\n"s},
      {"a control character", head + "\x01PostUp = touch x\n"},
      {"a lower-case hook", head + "postup = touch x\n"},
      {"a hook with odd spacing", head + "  PostUp\t=touch x\n"},
      {"an unknown key", head + "PostUpCommand = touch x\n"},
      {"SaveConfig", head + "SaveConfig = true\n"},
      {"an unknown section", head + "[Hooks]\nPostUp = touch x\n"},
      {"a malformed value", head + "[Peer]\nEndpoint = $(touch x):1\n"},
  };
  for (const auto& c : cases) {
    TempDir t;
    RecordingWgQuick wgQuick(t);
    writeFile(wgQuick.dir + "/resolvconf", "#!/bin/sh\n", 0755);
    writeFile(t / "tavrel.conf", c.text, 0600);
    ScopedVariable path("PATH", wgQuick.dir);
    const auto outcome = run({"add", t / "tavrel.conf"});
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_EQ(outcome.err.rfind("vpn: refused the tunnel configuration " + (t / "tavrel.conf") + ": line ", 0), 0u)
        << c.name << ": " << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << c.name << ": " << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(wgQuick.record)) << c.name;
  }
}

TEST(VpnRemove, AConfigurationItWouldRefuseStillTakesTheInterfaceDownWithoutItsLines) {
  // "lo" always exists, so remove goes as far as wg-quick.
  TempDir t;
  RecordingWgQuick wgQuick(t);
  writeFile(t / "lo.conf", kTunnel + "[Interface]\nPostDown = touch x\n", 0600);
  ScopedVariable path("PATH", wgQuick.dir);
  const auto outcome = run({"remove", t / "lo.conf"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::string record = readFile(wgQuick.record);
  EXPECT_EQ(record.rfind("down\n", 0), 0u) << record;
  EXPECT_EQ(record.substr(record.find("\n[Interface]") + 1), "[Interface]\n");
}

TEST(VpnAdd, AMissingOrUnusableFileIsAFailure) {
  TempDir t;
  RecordingWgQuick wgQuick(t);
  ScopedVariable path("PATH", wgQuick.dir);
  std::filesystem::create_directories(t / "dir/tavrel.conf");
  const struct {
    std::string file;
    const char* says;
  } cases[] = {
      {t / "absent/tavrel.conf", "cannot open"},
      {t / "dir/tavrel.conf", "is not a regular file"},
  };
  for (const auto& c : cases) {
    const auto outcome = run({"add", c.file});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
  }
  EXPECT_FALSE(std::filesystem::exists(wgQuick.record));
}

}  // namespace
}  // namespace tavrel::helpers::vpn
