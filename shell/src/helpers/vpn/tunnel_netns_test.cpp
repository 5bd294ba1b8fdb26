// The `vpn` helper bringing a real tunnel up between two network namespaces
// this test makes: the client namespace runs the helper, the peer namespace
// runs wireguard-go as the far end. They meet over a veth pair
// (10.201.0.1 - 10.201.0.2); the tunnel carries 10.0.0.2 (client) to
// 10.0.0.1 (peer). No packet leaves the namespaces. Needs root.

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>

#include "shell/src/helpers/common/programs.hpp"
#include "shell/src/helpers/common/test_files.hpp"
#include "testing/netns/netns.hpp"

namespace tavrel::helpers {
namespace {

using tavrel::testing::Netns;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class VpnTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    client_.emplace(Netns::uniqueName("tvrtun", 'c'));
    peer_.emplace(Netns::uniqueName("tvrtun", 'p'));
    if (!client_->ok() || !peer_->ok()) GTEST_SKIP() << "cannot make network namespaces here";
    ASSERT_TRUE(Netns::link(*client_, "10.201.0.1/24", *peer_, "10.201.0.2/24"));

    const std::string clientKey = key(), peerKey = key();
    writeFile(t_ / "peer.key", peerKey + "\n");
    auto env = currentEnvironment();
    setVariable(env, "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1");
    ASSERT_TRUE(inside(*peer_, {"wireguard-go", "tvrpeer"}, env).succeeded());
    ASSERT_TRUE(inside(*peer_, {"wg", "set", "tvrpeer", "private-key", t_ / "peer.key", "listen-port", "51820", "peer",
                                publicKey(clientKey), "allowed-ips", "10.0.0.2/32"})
                    .succeeded());
    ASSERT_TRUE(inside(*peer_, {"ip", "addr", "add", "10.0.0.1/24", "dev", "tvrpeer"}).succeeded());
    ASSERT_TRUE(inside(*peer_, {"ip", "link", "set", "tvrpeer", "up"}).succeeded());

    writeFile(conf_,
              "[Interface]\n"
              "PrivateKey = " + clientKey + "\n"
              "Address = 10.0.0.2/24\n"
              "DNS = 10.0.0.53\n"
              "\n[Peer]\n"
              "PublicKey = " + publicKey(peerKey) + "\n"
              "Endpoint = 10.201.0.2:51820\n"
              "AllowedIPs = 10.0.0.0/24\n",
              0644);
    hostResolvConf_ = readFile("/etc/resolv.conf");
  }

  void TearDown() override {
    // The host's resolver settings are never touched, whatever the test did.
    if (client_ && client_->ok()) {
      EXPECT_EQ(readFile("/etc/resolv.conf"), hostResolvConf_);
    }
  }

  static RunResult run(const std::vector<std::string>& argv, const std::string& input = {}) {
    const char* path = std::getenv("PATH");
    auto program = findInPath(argv[0], path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    if (!program) return {};
    return runCaptured(*program, argv, currentEnvironment(), input);
  }
  static RunResult inside(const Netns& ns, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = currentEnvironment()) {
    const auto command = ns.command(argv);
    return runCaptured(command[0], command, env);
  }
  static std::string key() { return trimmed(run({"wg", "genkey"}).out); }
  static std::string publicKey(const std::string& key) { return trimmed(run({"wg", "pubkey"}, key + "\n").out); }

  RunResult vpn(const std::string& call) { return inside(*client_, {TAVREL_VPN_HELPER, call, conf_}); }
  bool tunnelListed() { return inside(*client_, {"ip", "-o", "link", "show"}).out.find(": tavrel:") != std::string::npos; }
  bool pingAnswers() { return inside(*client_, {"ping", "-c", "1", "-w", "60", "-q", "10.0.0.1"}).succeeded(); }
  std::string processesInClient() { return run({"ip", "netns", "pids", client_->name()}).out; }

  TempDir t_;
  std::string conf_ = t_ / "data/tavrel.conf";
  std::optional<Netns> client_, peer_;
  std::string hostResolvConf_;
};

TEST_F(VpnTunnel, AddBringsTheTunnelUpQuietlyAndAPingThroughItAnswers) {
  const auto added = vpn("add");
  EXPECT_EQ(added.exitCode, 0);
  EXPECT_EQ(added.err, "");  // the page reads any standard error as a failure
  EXPECT_TRUE(tunnelListed());
  EXPECT_TRUE(pingAnswers());
  // The DNS line is applied inside the namespace.
  EXPECT_NE(readFile(client_->resolvConf()).find("nameserver 10.0.0.53"), std::string::npos)
      << readFile(client_->resolvConf());
  // The key is no longer readable by others.
  EXPECT_EQ(modeOf(conf_), 0600u);
}

TEST_F(VpnTunnel, RemoveTakesItDownAndAnAddRightAfterFindsTheNameFree) {
  ASSERT_EQ(vpn("add").err, "");
  const auto removed = vpn("remove");
  EXPECT_EQ(removed.exitCode, 0);
  EXPECT_EQ(removed.err, "");
  EXPECT_FALSE(tunnelListed());
  EXPECT_EQ(processesInClient(), "");  // wireguard-go has ended
  EXPECT_EQ(readFile(client_->resolvConf()).find("10.0.0.53"), std::string::npos);

  const auto again = vpn("add");
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(pingAnswers());
}

TEST_F(VpnTunnel, RemoveWhenNothingIsUpIsAQuietSuccess) {
  const auto first = vpn("remove");
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out + first.err, "");
  std::filesystem::remove(conf_);
  const auto withoutFile = vpn("remove");
  EXPECT_EQ(withoutFile.exitCode, 0);
  EXPECT_EQ(withoutFile.out + withoutFile.err, "");
}

TEST_F(VpnTunnel, AFailedAddSaysWhyOnStandardErrorAndLeavesNoInterface) {
  std::string text = readFile(conf_);
  const auto at = text.find("PublicKey = ");
  text.replace(at, text.find('\n', at) - at, "PublicKey = not-a-key");
  writeFile(conf_, text);
  const auto added = vpn("add");
  EXPECT_NE(added.exitCode, 0);
  EXPECT_NE(added.err, "");
  EXPECT_FALSE(tunnelListed());
}

// The real wg-quick would run a PreUp hook whose name bash reads through a
// NUL byte: the helper refuses the file before wg-quick sees it.
TEST_F(VpnTunnel, AHookHiddenBehindANulByteNeverRuns) {
  std::string text = readFile(conf_);
  text.insert(text.find("[Peer]"), std::string("Pre\0Up = touch ", 15) + (t_ / "hooked") + "\n");
  writeFile(conf_, text);
  const auto added = vpn("add");
  EXPECT_NE(added.exitCode, 0);
  EXPECT_NE(added.err.find("refused the tunnel configuration"), std::string::npos) << added.err;
  EXPECT_FALSE(tunnelListed());
  EXPECT_FALSE(std::filesystem::exists(t_ / "hooked"));
}

}  // namespace
}  // namespace tavrel::helpers
