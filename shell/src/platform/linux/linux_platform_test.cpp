/*
 * Checks the parsers of the system's records and the platform built on them, partly on recorded
 * texts and partly on the running system. Record tests point the configurable paths at stored
 * fixtures or temporary files, so their expected values are fixed. Socket and process tests use
 * the default paths, open real loopback connections and start real programs, then compare what the
 * platform reports with what the system calls returned. In those tests the order matters: a socket
 * or program must still exist when it is looked up, and must be closed or ended before its absence
 * is checked.
 */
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

// Leaves `selfExe` at its default, so a lookup of the executable would go through the fixture
// `proc` too. Signals ignore these paths: terminate opens the real process with the given pid, so
// tests that end programs use the default paths.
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
  // The suffix test is case-sensitive: an upper-case ".EXE" does not count as the ending and gets
  // a second one.
  EXPECT_EQ(imageNameOf(QStringLiteral("QQ.EXE")), QStringLiteral("QQ.EXE.exe"));
}

TEST(ShellConnectionTable, EveryLocalPortInTableOrder) {
  auto p = fixturePlatform();
  // tcp (listen 30001, 135, 49664, an established 30001, 9999), tcp6 (49664),
  // udp (54321, 8080); udp6 is absent and skipped. Remote ports never count.
  const auto ports = p.connectionLocalPorts();
  ASSERT_TRUE(ports);
  // Tables are appended in the fixed order tcp, tcp6, udp, udp6, and repeats stay: 30001 comes
  // from both the listener and its accepted connection, 49664 from both tcp and tcp6.
  EXPECT_EQ(*ports, (std::vector<std::uint16_t>{30001, 135, 49664, 30001, 9999, 49664, 54321, 8080}));
}

TEST(ShellConnectionTable, PortListKeepsFiveDigitPortsWithRepeats) {
  auto p = fixturePlatform();
  ScopedPlatform use(p);
  // Of the eight ports in the fixture, 135, 9999 and 8080 have fewer than five digits and drop
  // out. The order and the repeats of the rest survive.
  EXPECT_EQ(getPortList(), (QStringList{"30001", "49664", "30001", "49664", "54321"}));
}

TEST(ShellConnectionTable, NoReadableTableGivesAnEmptyList) {
  QTemporaryDir empty;
  LinuxPaths paths;
  paths.proc = empty.path();
  LinuxPlatform p(paths);
  // The list is only created once a table has been opened, so "nothing readable" (nullopt) stays
  // distinct from "tables without rows" (an empty list). getPortList turns the former into an
  // empty list.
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
  // Row 0 gives 0x7531 = 30001 and row 4 gives 0xEA60 = 60000. Row 1 has fewer than four fields,
  // ZZZZ is not hexadecimal, and 75310 fails the check for exactly four digits, which keeps a
  // longer number from being cut down to 16 bits.
  EXPECT_EQ(linux_records::parseNetTable(text), (std::vector<std::uint16_t>{30001, 60000}));
}

TEST(ShellConnectionTable, TheSystemsOwnTableHoldsAListeningPort) {
  LinuxPlatform p;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one; getsockname below reads back which.
  // A fixed number could clash with another program.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Must be read before the socket is closed, as the listening row goes away with it.
  const auto ports = p.connectionLocalPorts();
  ::close(fd);
  ASSERT_TRUE(ports);
  EXPECT_NE(std::find(ports->begin(), ports->end(), ntohs(addr.sin_port)), ports->end());
}

// Builds a socket end from its text form. The address length carries the family, since netTableEnd
// chooses the form by size: 4 bytes for IPv4, 16 for IPv6. The buffer starts at 16 bytes to hold
// either and is cut to 4 once the text has parsed as IPv4.
SocketEnd end(const char* address, std::uint16_t port) {
  QByteArray bytes(16, '\0');
  const bool v4 = ::inet_pton(AF_INET, address, bytes.data()) == 1;
  if (!v4 && ::inet_pton(AF_INET6, address, bytes.data()) != 1) ADD_FAILURE() << address;
  if (v4) bytes.resize(4);
  return {bytes, port};
}

TEST(ShellSocketHolder, TableEndsAsTheKernelPrintsThem) {
  // Texts as /proc/net/tcp and tcp6 show these ends on a little-endian machine.
  const struct {
    SocketEnd end;
    // Which table the end is written for. An IPv4 end fits both, an IPv6 end only the IPv6 one.
    bool v6;
    QByteArray text;
  } cases[] = {
      {end("127.0.0.1", 30001), false, "0100007F:7531"},
      {end("127.0.0.1", 30001), true, "0000000000000000FFFF00000100007F:7531"},
      {end("192.0.2.10", 80), false, "0A0200C0:0050"},
      {end("::1", 65535), true, "00000000000000000000000001000000:FFFF"},
      {end("::1", 1), false, ""},
      {{QByteArray("\x7f\0\0", 3), 1}, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(linux_records::netTableEnd(c.end, c.v6), c.text) << c.text.constData();
}

TEST(ShellSocketHolder, InodeOfTheRowWithBothEnds) {
  QFile f(testdata(QStringLiteral("proc/net/tcp")));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray table = f.readAll();
  // The established row: 127.0.0.1:30001 from 127.0.0.1:40960.
  EXPECT_EQ(linux_records::socketInode(table, "0100007F:7531", "0100007F:A000"), 20814u);
  // The other side of that connection is not in the table; a listener's far end is empty.
  EXPECT_EQ(linux_records::socketInode(table, "0100007F:A000", "0100007F:7531"), std::nullopt);
  // The listener and the established connection share the local end 0100007F:7531, so only the far
  // end tells inode 20811 from 20814.
  EXPECT_EQ(linux_records::socketInode(table, "0100007F:7531", "00000000:0000"), 20811u);
  // netTableEnd returns empty text for an end it cannot write; the search refuses it before
  // looking at a row.
  EXPECT_EQ(linux_records::socketInode(table, "", ""), std::nullopt);
  // A socket that nobody holds any more, and rows cut short.
  const QByteArray odd =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:7531 0100007F:A000 06 00000000:00000000 03:00000A2B 00000000     0        0 0 3\n"
      "   1: 0100007F:7531 0100007F:A000 01\n";
  // The first row matches both ends but shows inode 0, so the search goes on; the second stops
  // before the inode column and cannot supply one.
  EXPECT_EQ(linux_records::socketInode(odd, "0100007F:7531", "0100007F:A000"), std::nullopt);
}

// A connection made inside this test: the listener's address family, and the
// two ends of the accepted socket (its own end, then the far end).
struct Connection {
  // -1 means not open. The constructor returns early on failure and leaves the later descriptors
  // at -1, so a test checks `accepted` to learn whether the whole setup worked.
  int listener = -1, client = -1, accepted = -1;
  SocketEnd served, caller;

  explicit Connection(int family) {
    // Not handed on to the programs the test starts.
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return;
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
      // An IPv6 socket that takes IPv4 callers: their connections land in
      // the IPv6 table, under mapped addresses.
      const int no = 0;
      ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port =
        ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    // The caller is an IPv4 socket for both families. With an IPv6 listener the two sides
    // therefore sit in different tables: the caller's in tcp, the accepted one in tcp6.
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // One thread can play both sides: the kernel completes the connection into the listener's
    // queue, so connect returns before accept4 is called.
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_in from{};
    len = sizeof from;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &len);
    // Both ends are given as plain IPv4 even when the listener is IPv6, leaving it to
    // holdsTcpSocket to look for the mapped form.
    served = end("127.0.0.1", port);
    caller = end("127.0.0.1", ntohs(from.sin_port));
  }
  ~Connection() {
    for (int fd : {accepted, client, listener})
      if (fd >= 0) ::close(fd);
  }
  void closeAccepted() {
    ::close(accepted);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another descriptor.
    accepted = -1;
  }
};

TEST(ShellSocketHolder, TheProgramThatServesALoopbackConnection) {
  testing::app();
  for (const int family : {AF_INET, AF_INET6}) {
    Connection c(family);
    if (family == AF_INET6 && c.listener < 0) continue;  // a system without IPv6
    // Only a listener that could not be created skips the IPv6 round above; a failure in bind,
    // connect or accept ends up here.
    ASSERT_GE(c.accepted, 0) << family;
    LinuxPlatform p;
    // This process holds the accepted socket, and the caller's as well.
    EXPECT_TRUE(p.holdsTcpSocket(::getpid(), c.served, c.caller)) << family;
    EXPECT_TRUE(p.holdsTcpSocket(::getpid(), c.caller, c.served)) << family;
    // Another process holds neither; ends that make no connection name nobody.
    QTemporaryDir dir;
    NamedProcess other(dir, QStringLiteral("tvr-hold-%1").arg(::getpid()));
    ASSERT_TRUE(other.running());
    // Relies on the close-on-exec flags in Connection: a child that inherited the descriptors
    // would really hold the socket and the answer would be true.
    EXPECT_FALSE(p.holdsTcpSocket(other.pid(), c.served, c.caller)) << family;
    EXPECT_FALSE(p.holdsTcpSocket(::getpid(), c.served, SocketEnd{c.caller.address, std::uint16_t(c.caller.port + 1)}));
    // A pid of 0 or less is turned down before any table is read.
    EXPECT_FALSE(p.holdsTcpSocket(0, c.served, c.caller));
    // Once closed, the served end is held by no one.
    c.closeAccepted();
    // The caller is still open, so the kernel may go on listing the served end for a while, but
    // with inode 0, which socketInode does not accept as a holder.
    EXPECT_FALSE(p.holdsTcpSocket(::getpid(), c.served, c.caller)) << family;
  }
}

TEST(ShellOsRelease, PrettyNameIsTheCaptionAndVersionIdTheVersion) {
  auto p = fixturePlatform();
  auto os = p.operatingSystem();
  ASSERT_TRUE(os);
  // Two layers: the result says that reading did not fail, the optional inside it that a file was
  // found.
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
  // The first path does not exist and is passed over. The search stops at the first file that
  // exists, even if that lacks both keys.
  paths.osRelease = {dir.filePath(QStringLiteral("absent")), path};
  auto os = LinuxPlatform(paths).operatingSystem();
  ASSERT_TRUE(os && *os);
  EXPECT_EQ((*os)->name, QString());
  EXPECT_EQ((*os)->version, QString());

  paths.osRelease = {dir.filePath(QStringLiteral("absent"))};
  auto none = LinuxPlatform(paths).operatingSystem();
  // A system without the file is a success with nothing in it, not an error.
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
  // Within double quotes a backslash escapes only the quote, the backslash, the dollar sign and
  // the backtick. Within single quotes, as in B, it is an ordinary character.
  EXPECT_EQ(v.value("A"), QStringLiteral("x \"y\" \\ $z"));
  EXPECT_EQ(v.value("B"), QStringLiteral("single \\ $x"));
  EXPECT_EQ(v.value("C"), QStringLiteral("plain"));
  EXPECT_EQ(v.value("D"), QStringLiteral("中文"));
  // The comment line adds no key, although blanks precede its #, because lines are trimmed before
  // the check.
  EXPECT_EQ(v.size(), 4);
}

TEST(ShellInstalledSoftware, InstalledPackagesWithNameAndVersion) {
  auto p = fixturePlatform();
  auto products = p.installedSoftware();
  ASSERT_TRUE(products);
  // A record counts only with a package name, a version and a status whose last word is
  // "installed"; the order is that of the database.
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
  // Unlike a missing os-release, a missing package database is an error, and its message carries
  // the path.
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
  // Without this the test would pass when the program is absent from the snapshot, since the loop
  // would then compare nothing.
  EXPECT_TRUE(seen);
}

TEST(ShellProcesses, TerminateEndsTheProcessAndItLeavesTheSnapshot) {
  testing::app();
  QTemporaryDir dir;
  const QString name = QStringLiteral("tvr-term-%1").arg(::getpid());
  NamedProcess proc(dir, name);
  ASSERT_TRUE(proc.running());
  LinuxPlatform p;
  // No origin is given, so only the image name is compared. A true result means the process has
  // ended: terminate waits on the process descriptor, up to 5000 ms, after sending SIGKILL.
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
  // Reads the same link by another library, so the expected value does not depend on the code
  // under test.
  EXPECT_EQ(path->toStdString(), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(ShellProcesses, ExecutablePathFollowsTheConfiguredLink) {
  QTemporaryDir dir;
  const QString link = dir.filePath(QStringLiteral("self"));
  // The target need not exist: only the text of the link is read. A non-empty `selfExe` takes the
  // place of the link under `proc`.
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
  // Runs the same file as `plain`, so the two origins can differ only in the environment variable.
  marked.start(dir.filePath(name), {QStringLiteral("300")});
  ASSERT_TRUE(marked.waitForStarted());

  LinuxPlatform p;
  // The kernel's exe link holds the resolved path, while the temporary directory may be reached
  // through a symbolic link.
  const QString exe = QFileInfo(dir.filePath(name)).canonicalFilePath();
  EXPECT_EQ(p.origin(plain.pid()), (ProcessOrigin{exe, std::int64_t(::getuid()), QString()}));
  EXPECT_EQ(p.origin(marked.processId()), (ProcessOrigin{exe, std::int64_t(::getuid()), QStringLiteral("/opt/tavrel/bin/v2ray")}));
  EXPECT_EQ(p.currentUser(), std::int64_t(::getuid()));

  marked.kill();
  marked.waitForFinished();
  // Without a status file there is no owner, and origin then returns nothing rather than a partly
  // filled record.
  EXPECT_EQ(p.origin(marked.processId()), std::nullopt);
}

TEST(ShellProcesses, OriginOfAnotherUsersProcessNamesThatUser) {
  testing::app();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  QProcess other;
  // Runs in the child between fork and exec. The groups have to change first, because giving up
  // the root user id also gives up the right to change them. On failure the child exits at once,
  // so the program never runs as root.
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
  // Executable and owner stay equal, so a refusal can only come from the differing `startedAs`.
  other.startedAs = QStringLiteral("/opt/tavrel/bin/v2ray");
  EXPECT_FALSE(p.terminate({proc.pid(), name + QStringLiteral(".exe"), other}));
  EXPECT_TRUE(proc.running());
  // The unchanged origin is accepted for the same process, which shows that the refusal above was
  // due to the origin and not to the name or a lack of rights.
  EXPECT_TRUE(p.terminate({proc.pid(), name + QStringLiteral(".exe"), origin}));
  EXPECT_TRUE(proc.waitKilled());
}

}  // namespace
}  // namespace tavrel::shell::platform
