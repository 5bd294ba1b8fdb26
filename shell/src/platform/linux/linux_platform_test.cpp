#include "shell/src/platform/linux/linux_platform.hpp"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "shell/src/utils/port_list.hpp"
#include "shell/src/utils/test_support.hpp"

namespace tavrel::shell::platform {
namespace {

using testing::NamedProcess;

QString testdata(const QString& name) {
  return testing::sourceDir() + QStringLiteral("/shell/src/platform/linux/testdata/") + name;
}

LinuxPlatform fixturePlatform() {
  LinuxPaths paths;
  paths.proc = testdata(QStringLiteral("proc"));
  paths.osRelease = {testdata(QStringLiteral("os-release"))};
  paths.dpkgStatus = testdata(QStringLiteral("dpkg-status"));
  return LinuxPlatform(paths);
}

TEST(ShellImageName, WindowsNameOfAnExecutable) {
  EXPECT_EQ(imageNameOf(QStringLiteral("client")), QStringLiteral("client.exe"));
  EXPECT_EQ(imageNameOf(QStringLiteral("v2ray")), QStringLiteral("v2ray.exe"));
  EXPECT_EQ(imageNameOf(QStringLiteral("setup.exe")), QStringLiteral("setup.exe"));
  EXPECT_EQ(imageNameOf(QStringLiteral("QQ.EXE")), QStringLiteral("QQ.EXE.exe"));
}

TEST(ShellConnectionTable, EveryLocalPortInTableOrder) {
  auto p = fixturePlatform();
  // tcp (listen 30001, 135, 49664, an established 30001, 9999), tcp6 (49664),
  // udp (54321, 8080); udp6 is absent and skipped. Remote ports never count.
  const auto ports = p.connectionLocalPorts();
  ASSERT_TRUE(ports);
  EXPECT_EQ(*ports, (std::vector<std::uint16_t>{30001, 135, 49664, 30001, 9999, 49664, 54321, 8080}));
}

TEST(ShellConnectionTable, PortListKeepsFiveDigitPortsWithRepeats) {
  auto p = fixturePlatform();
  ScopedPlatform use(p);
  EXPECT_EQ(getPortList(), (QStringList{"30001", "49664", "30001", "49664", "54321"}));
}

TEST(ShellConnectionTable, NoReadableTableGivesAnEmptyList) {
  QTemporaryDir empty;
  LinuxPaths paths;
  paths.proc = empty.path();
  LinuxPlatform p(paths);
  EXPECT_FALSE(p.connectionLocalPorts());
  ScopedPlatform use(p);
  EXPECT_TRUE(getPortList().isEmpty());
}

TEST(ShellConnectionTable, MalformedRowsAreSkipped) {
  const QByteArray text =
      "  sl  local_address rem_address   st\n"
      "   0: 0100007F:7531 00000000:0000 0A\n"
      "   1: garbage\n"
      "   2: 0100007F:ZZZZ 00000000:0000 0A\n"
      "   3: 0100007F:75310 00000000:0000 0A\n"
      "   4: 0100007F:EA60 00000000:0000 0A\n";
  EXPECT_EQ(linux_records::parseNetTable(text), (std::vector<std::uint16_t>{30001, 60000}));
}

TEST(ShellConnectionTable, TheSystemsOwnTableHoldsAListeningPort) {
  LinuxPlatform p;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto ports = p.connectionLocalPorts();
  ::close(fd);
  ASSERT_TRUE(ports);
  EXPECT_NE(std::find(ports->begin(), ports->end(), ntohs(addr.sin_port)), ports->end());
}

TEST(ShellOsRelease, PrettyNameIsTheCaptionAndVersionIdTheVersion) {
  auto p = fixturePlatform();
  auto os = p.operatingSystem();
  ASSERT_TRUE(os);
  ASSERT_TRUE(*os);
  EXPECT_EQ((*os)->name, QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
  EXPECT_EQ((*os)->version, QStringLiteral("12"));
}

TEST(ShellOsRelease, MissingKeysGiveEmptyTextsAndNoFileGivesNothing) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("os-release"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("NAME=Plain\n");
  f.close();
  LinuxPaths paths;
  paths.osRelease = {dir.filePath(QStringLiteral("absent")), path};
  auto os = LinuxPlatform(paths).operatingSystem();
  ASSERT_TRUE(os && *os);
  EXPECT_EQ((*os)->name, QString());
  EXPECT_EQ((*os)->version, QString());

  paths.osRelease = {dir.filePath(QStringLiteral("absent"))};
  auto none = LinuxPlatform(paths).operatingSystem();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ShellOsRelease, ShellQuoting) {
  const auto v = linux_records::parseOsRelease(
      "A=\"x \\\"y\\\" \\\\ \\$z\"\n"
      "B='single \\ $x'\n"
      "C=plain\n"
      "  # comment\n"
      "D=\"中文\"\n");
  EXPECT_EQ(v.value("A"), QStringLiteral("x \"y\" \\ $z"));
  EXPECT_EQ(v.value("B"), QStringLiteral("single \\ $x"));
  EXPECT_EQ(v.value("C"), QStringLiteral("plain"));
  EXPECT_EQ(v.value("D"), QStringLiteral("中文"));
  EXPECT_EQ(v.size(), 4);
}

TEST(ShellInstalledSoftware, InstalledPackagesWithNameAndVersion) {
  auto p = fixturePlatform();
  auto products = p.installedSoftware();
  ASSERT_TRUE(products);
  ASSERT_EQ(products->size(), 2u);
  EXPECT_EQ((*products)[0].displayName, QStringLiteral("微信"));
  EXPECT_EQ((*products)[0].displayVersion, QStringLiteral("3.9.8"));
  EXPECT_EQ((*products)[1].displayName, QStringLiteral("Windows Defender"));
  EXPECT_EQ((*products)[1].displayVersion, QStringLiteral("4.18.2"));
}

TEST(ShellInstalledSoftware, UnreadableDatabaseIsAnError) {
  LinuxPaths paths;
  paths.dpkgStatus = QStringLiteral("/nonexistent/dpkg/status");
  auto products = LinuxPlatform(paths).installedSoftware();
  ASSERT_FALSE(products);
  EXPECT_TRUE(products.error().contains("/nonexistent/dpkg/status"));
}

TEST(ShellAdapters, TheSystemListsItsAdapters) {
  auto adapters = LinuxPlatform().adapterAddresses();
  ASSERT_TRUE(adapters);
  EXPECT_FALSE(adapters->empty());  // at least the loopback adapter
}

TEST(ShellProcesses, SnapshotShowsAProgramUnderItsImageName) {
  testing::app();
  QTemporaryDir dir;
  const QString name = QStringLiteral("tvr-snap-%1").arg(::getpid());
  NamedProcess proc(dir, name);
  ASSERT_TRUE(proc.running());
  LinuxPlatform p;
  bool seen = false;
  for (const auto& entry : p.processes())
    if (entry.pid == proc.pid()) {
      EXPECT_EQ(entry.imageName, name + QStringLiteral(".exe"));
      seen = true;
    }
  EXPECT_TRUE(seen);
}

TEST(ShellProcesses, TerminateEndsTheProcessAndItLeavesTheSnapshot) {
  testing::app();
  QTemporaryDir dir;
  const QString name = QStringLiteral("tvr-term-%1").arg(::getpid());
  NamedProcess proc(dir, name);
  ASSERT_TRUE(proc.running());
  LinuxPlatform p;
  EXPECT_TRUE(p.terminate({proc.pid(), name + QStringLiteral(".exe")}));
  // Ended but not yet collected by its parent: no longer a running process.
  for (const auto& entry : p.processes()) EXPECT_NE(entry.pid, proc.pid());
  EXPECT_TRUE(proc.waitKilled());
}

TEST(ShellProcesses, TerminateRefusesAProcessWhoseNameChanged) {
  testing::app();
  QTemporaryDir dir;
  NamedProcess proc(dir, QStringLiteral("tvr-keep-%1").arg(::getpid()));
  ASSERT_TRUE(proc.running());
  // A pid reused by another program since the snapshot is left alone.
  EXPECT_FALSE(LinuxPlatform().terminate({proc.pid(), QStringLiteral("client.exe")}));
  EXPECT_TRUE(proc.running());
}

TEST(ShellProcesses, ExecutablePathIsThisProgram) {
  auto path = LinuxPlatform().executablePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->toStdString(), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(ShellProcesses, ExecutablePathFollowsTheConfiguredLink) {
  QTemporaryDir dir;
  const QString link = dir.filePath(QStringLiteral("self"));
  ASSERT_TRUE(QFile::link(QStringLiteral("/opt/tavrel/bin/Tavrel"), link));
  LinuxPaths paths;
  paths.selfExe = link;
  EXPECT_EQ(LinuxPlatform(paths).executablePath(), QStringLiteral("/opt/tavrel/bin/Tavrel"));
}

TEST(ShellProcesses, OriginTellsTheExecutableTheUserAndTheHelperThatStartedIt) {
  testing::app();
  QTemporaryDir dir;
  const QString name = QStringLiteral("tvr-origin-%1").arg(::getpid());
  NamedProcess plain(dir, name);
  ASSERT_TRUE(plain.running());

  QProcess marked;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TAVREL_STARTED_AS"), QStringLiteral("/opt/tavrel/bin/v2ray"));
  marked.setProcessEnvironment(env);
  marked.start(dir.filePath(name), {QStringLiteral("300")});
  ASSERT_TRUE(marked.waitForStarted());

  LinuxPlatform p;
  const QString exe = QFileInfo(dir.filePath(name)).canonicalFilePath();
  EXPECT_EQ(p.origin(plain.pid()), (ProcessOrigin{exe, std::int64_t(::getuid()), QString()}));
  EXPECT_EQ(p.origin(marked.processId()), (ProcessOrigin{exe, std::int64_t(::getuid()), QStringLiteral("/opt/tavrel/bin/v2ray")}));
  EXPECT_EQ(p.currentUser(), std::int64_t(::getuid()));

  marked.kill();
  marked.waitForFinished();
  EXPECT_EQ(p.origin(marked.processId()), std::nullopt);
}

TEST(ShellProcesses, OriginOfAnotherUsersProcessNamesThatUser) {
  testing::app();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  QProcess other;
  other.setChildProcessModifier([] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(127);
  });
  other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("300")});
  ASSERT_TRUE(other.waitForStarted());
  const auto origin = LinuxPlatform().origin(other.processId());
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->owner, 65534);
  other.kill();
  other.waitForFinished();
}

TEST(ShellProcesses, TerminateRefusesAProcessWhoseOriginChanged) {
  testing::app();
  QTemporaryDir dir;
  const QString name = QStringLiteral("tvr-pin-%1").arg(::getpid());
  NamedProcess proc(dir, name);
  ASSERT_TRUE(proc.running());
  LinuxPlatform p;
  auto origin = p.origin(proc.pid());
  ASSERT_TRUE(origin);
  auto other = *origin;
  other.startedAs = QStringLiteral("/opt/tavrel/bin/v2ray");
  EXPECT_FALSE(p.terminate({proc.pid(), name + QStringLiteral(".exe"), other}));
  EXPECT_TRUE(proc.running());
  EXPECT_TRUE(p.terminate({proc.pid(), name + QStringLiteral(".exe"), origin}));
  EXPECT_TRUE(proc.waitKilled());
}

}  // namespace
}  // namespace tavrel::shell::platform
