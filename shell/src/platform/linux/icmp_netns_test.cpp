// The tunnel probe against a real peer: two network namespaces made by the
// test, joined by a veth pair, 10.0.0.2 on the probing side and 10.0.0.1 on
// the answering side. Neither namespace has any other link or route, so no
// packet can leave the machine. Needs root (CAP_NET_ADMIN and raw sockets).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "shell/src/main/commands.hpp"
#include "shell/src/utils/test_support.hpp"

namespace tavrel::shell {
namespace {

constexpr const char* kProbeEnv = "TAVREL_ICMP_PROBE_NETNS";

std::optional<ino_t> netnsInode(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return st.st_ino;
}

bool run(const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("ip"), args);
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::cerr << "ip " << args.join(' ').toStdString() << ": " << p.readAll().toStdString() << "\n";
    return false;
  }
  return true;
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

// Answers echo requests inside the answering namespace with a chosen
// identifier and sequence number (the kernel's own answers are switched off).
class Responder {
 public:
  Responder(const QString& netns, std::uint16_t identifier, std::uint16_t sequence)
      : thread_([=, this] { serve(netns, identifier, sequence); }) {
    while (!ready_.load()) std::this_thread::yield();
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  int answered() const { return answered_.load(); }

 private:
  void serve(const QString& netns, std::uint16_t identifier, std::uint16_t sequence) {
    const QByteArray path = ("/run/netns/" + netns).toUtf8();
    const int nsFd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    // Only this thread moves; the socket belongs to the namespace it is made in.
    const bool moved = nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0 &&
                       netnsInode("/proc/thread-self/ns/net") == netnsInode(path.constData());
    if (nsFd >= 0) ::close(nsFd);
    const int sock = moved ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP) : -1;
    ok_ = sock >= 0;
    ready_ = true;
    if (!ok_) return;
    std::uint8_t buf[1500];
    while (!stop_) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 28) continue;
      const std::size_t ihl = (buf[0] & 0x0f) * 4u;
      std::uint8_t* icmp = buf + ihl;
      const std::size_t icmpLen = std::size_t(n) - ihl;
      if (icmp[0] != 8) continue;  // only echo requests
      icmp[0] = 0;
      icmp[2] = icmp[3] = 0;
      icmp[4] = std::uint8_t(identifier >> 8), icmp[5] = std::uint8_t(identifier);
      icmp[6] = std::uint8_t(sequence >> 8), icmp[7] = std::uint8_t(sequence);
      const std::uint16_t sum = checksum(icmp, icmpLen);
      icmp[2] = std::uint8_t(sum >> 8), icmp[3] = std::uint8_t(sum);
      if (::sendto(sock, icmp, icmpLen, 0, reinterpret_cast<sockaddr*>(&from), len) > 0) ++answered_;
    }
    ::close(sock);
  }

  std::atomic<bool> ready_{false}, stop_{false};
  std::atomic<int> answered_{0};
  bool ok_ = false;
  std::thread thread_;
};

class ShellCheckConnectNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::app();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces and raw sockets";
    const QString id = QString::number(::getpid());
    probeNs_ = "tvr-probe-" + id;
    peerNs_ = "tvr-peer-" + id;
    const QString a = "tvra" + id, b = "tvrb" + id;
    if (!run({"netns", "add", probeNs_})) GTEST_SKIP() << "cannot create a network namespace (no CAP_NET_ADMIN?)";
    made_ = true;
    ASSERT_TRUE(run({"netns", "add", peerNs_}));
    ASSERT_TRUE(run({"link", "add", a, "type", "veth", "peer", "name", b}));
    ASSERT_TRUE(run({"link", "set", a, "netns", probeNs_}));
    ASSERT_TRUE(run({"link", "set", b, "netns", peerNs_}));
    ASSERT_TRUE(run({"-n", probeNs_, "addr", "add", "10.0.0.2/24", "dev", a}));
    ASSERT_TRUE(run({"-n", peerNs_, "addr", "add", "10.0.0.1/24", "dev", b}));
    for (const auto& [ns, dev] : {std::pair{probeNs_, a}, std::pair{peerNs_, b}}) {
      ASSERT_TRUE(run({"-n", ns, "link", "set", "lo", "up"}));
      ASSERT_TRUE(run({"-n", ns, "link", "set", dev, "up"}));
    }
    // The probe sends a single echo; one sent before the pair has carrier and
    // the peer's address resolved is lost, so wait until the link carries an
    // echo (inside the test namespaces only) before any test probes.
    bool linked = false;
    for (int i = 0; i < 50 && !linked; ++i)
      linked = run({"netns", "exec", probeNs_, "ping", "-c", "1", "-W", "1", "-q", "10.0.0.1"});
    ASSERT_TRUE(linked) << "the test link between the namespaces never came up";
  }
  void TearDown() override {
    if (!made_) return;
    run({"netns", "del", probeNs_});
    run({"netns", "del", peerNs_});
  }

  void silencePeerKernel() {
    ASSERT_TRUE(run({"netns", "exec", peerNs_, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}));
  }

  // Runs check_connect in a child process living wholly in the probing namespace.
  std::optional<bool> probe() {
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kProbeEnv), probeNs_);
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("ip"), {"netns", "exec", probeNs_, QCoreApplication::applicationFilePath(),
                                       "--gtest_filter=ShellCheckConnectProbe.InsideTheTestNamespace"});
    child.waitForFinished(60000);
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    if (out.contains("CHECK_CONNECT=true")) return true;
    if (out.contains("CHECK_CONNECT=false")) return false;
    ADD_FAILURE() << out.toStdString() << child.readAllStandardError().toStdString();
    return std::nullopt;
  }

  QString probeNs_, peerNs_;
  bool made_ = false;
};

TEST_F(ShellCheckConnectNetns, TrueWhenThePeerAnswers) {
  EXPECT_EQ(probe(), std::optional<bool>(true));
}

TEST_F(ShellCheckConnectNetns, FalseWhenTheAnswerCarriesAnotherIdentifier) {
  silencePeerKernel();
  Responder responder(peerNs_, 4, 5);
  ASSERT_TRUE(responder.ok());
  EXPECT_EQ(probe(), std::optional<bool>(false));
  EXPECT_EQ(responder.answered(), 1);  // the probe saw an answer and refused it
}

TEST_F(ShellCheckConnectNetns, TrueWhenOnlyTheSequenceNumberDiffers) {
  silencePeerKernel();
  Responder responder(peerNs_, 3, 6);
  ASSERT_TRUE(responder.ok());
  EXPECT_EQ(probe(), std::optional<bool>(true));
}

TEST_F(ShellCheckConnectNetns, FalseWhenNobodyAnswers) {
  silencePeerKernel();
  EXPECT_EQ(probe(), std::optional<bool>(false));
}

// The child's half: started by the tests above inside the probing namespace.
TEST(ShellCheckConnectProbe, InsideTheTestNamespace) {
  const char* ns = std::getenv(kProbeEnv);
  if (!ns) GTEST_SKIP() << "runs only as the child of a namespace test";
  // Never probe from anywhere but the namespace the parent made.
  const auto here = netnsInode("/proc/self/ns/net");
  const auto wanted = netnsInode((std::string("/run/netns/") + ns).c_str());
  ASSERT_TRUE(here && wanted && *here == *wanted) << "not inside the test namespace";
  testing::app();
  Commands commands;
  std::optional<bool> result;
  QEventLoop loop;
  commands.invoke("check_connect", {}, [&](const QJsonValue& v, const QString&) {
    if (v.isBool()) result = v.toBool();
    loop.quit();
  });
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
  ASSERT_TRUE(result);
  std::cout << "CHECK_CONNECT=" << (*result ? "true" : "false") << std::endl;
}

}  // namespace
}  // namespace tavrel::shell
