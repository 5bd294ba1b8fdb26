/*
 * Drives the shell's commands mainly by name, as the page would, and checks their answers, their
 * log lines and what they do to processes, ports and files. The base fixture turns a command's
 * callback into a return value by running an event loop, records Qt messages through a replaced
 * handler, and notes the exit status instead of ending the process. Many tests put a fake platform
 * in place for their own scope, while others work on real processes, sockets and files. The
 * derived fixture adds a script that plays the installer and helpers set beside a fake shell.
 */
#include "shell/src/main/commands.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <thread>

#include "client-api/utils/deployment/deployment.hpp"
#include "shell/src/client/windows/posture.hpp"
#include "shell/src/platform/fake_platform.hpp"
#include "shell/src/utils/free_port.hpp"
#include "shell/src/utils/test_support.hpp"
#include "testing/netns/netns.hpp"

namespace tavrel::shell {
namespace {

using platform::FakePlatform;
using platform::ScopedPlatform;
using testing::NamedProcess;

// A process of the fake's user started from the helper `program` beside the
// fake shell (/opt/tavrel/bin/Tavrel).
platform::ProcessOrigin helperOrigin(const char* program) {
  return {QStringLiteral("/opt/tavrel/bin/") + QLatin1String(program), 1000, QString()};
}

struct Answer {
  QJsonValue result;
  QString error;
};

struct Line {
  QString category;
  QtMsgType type;
  QString text;
};
// Global because a Qt message handler is a plain function pointer and cannot carry the fixture
// with it. SetUp empties it, so a test sees its own lines only.
std::vector<Line> lines;
void capture(QtMsgType type, const QMessageLogContext& ctx, const QString& text) {
  lines.push_back({QString::fromUtf8(ctx.category), type, text});
}

class ShellCommands : public ::testing::Test {
 protected:
  // The exit handler must be replaced before a test runs quitApp or an upgrade, since the default
  // would call QCoreApplication::exit. The previous message handler is kept so that TearDown can
  // put it back.
  void SetUp() override {
    testing::app();
    lines.clear();
    previous_ = qInstallMessageHandler(capture);
    commands.setExitHandler([this](int status) { exitStatus = status; });
  }
  void TearDown() override { qInstallMessageHandler(previous_); }

  // Runs one command and waits, through the event loop, for its answer.
  std::optional<Answer> call(const QString& name, const QJsonObject& args = {}) {
    // Stays empty when the command never answers, which is how callers tell a finished upgrade
    // from a reply.
    std::optional<Answer> answer;
    QEventLoop loop;
    // The callback writes to locals of this function, so a command must answer before the function
    // returns or not at all.
    commands.invoke(name, args, [&](const QJsonValue& result, const QString& error) {
      answer = Answer{result, error};
      loop.quit();
    });
    // A synchronous command has answered by now, and its quit() came before exec() and would not
    // stop a loop started later, so the loop must not be entered. The same holds once the exit
    // handler has run: no answer will follow, and waiting would cost the full 30 seconds.
    if (!answer && exitStatus < 0) {
      QTimer::singleShot(30000, &loop, &QEventLoop::quit);  // a guard, not a measured wait
      loop.exec();
    }
    return answer;
  }

  // Keeps the order of logging and drops messages of other categories, so tests can count lines.
  // The result is a copy and outlives a later lines.clear().
  std::vector<Line> linesOf(const char* category) const {
    std::vector<Line> out;
    for (const auto& l : lines)
      if (l.category == QLatin1String(category)) out.push_back(l);
    return out;
  }

  Commands commands;
  // Minus one means the shell was not asked to end; 0 is a real status, so it cannot serve as the
  // mark.
  int exitStatus = -1;
  QtMessageHandler previous_ = nullptr;
};

TEST_F(ShellCommands, ExactlyTheNineNames) {
  for (const char* name : {"get_system_info", "check_connect", "find_process", "kill_process_by_name",
                           "close_all_process", "get_available_port", "get_install_path", "export_log", "upgrade"})
    EXPECT_TRUE(Commands::has(QLatin1String(name))) << name;
  // Near misses: another case, an unknown name, a trailing space and no name at all. Each must be
  // turned down by has() and also be answered by invoke, not left hanging.
  for (const char* name : {"Upgrade", "get_version", "find_process ", ""}) {
    EXPECT_FALSE(Commands::has(QLatin1String(name)));
    auto a = call(QLatin1String(name));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error, QStringLiteral("command %1 not found").arg(QLatin1String(name)));
  }
}

TEST_F(ShellCommands, ArgumentErrorsNameTheCommandAndTheKeyAndDoNothing) {
  FakePlatform fake;
  fake.processList = {{1, "client.exe"}};
  ScopedPlatform use(fake);
  QTemporaryDir dir;
  const QString dest = dir.filePath("x.zip");
  // Two kinds of error are told apart: a key that is absent, and a key that is present with the
  // wrong type, null included. Keys are case-sensitive, so "ProcessName" counts as a missing
  // processName. The wording is compared in full, so a change to it in the commands must be made
  // here too.
  const struct {
    const char* command;
    QJsonObject args;
    const char* error;
  } cases[] = {
      {"find_process", {}, "invalid args `processName` for command `find_process`: command find_process missing required key processName"},
      {"find_process", {{"processName", QJsonValue::Null}}, "invalid args `processName` for command `find_process`: invalid type: null, expected a string"},
      {"kill_process_by_name", {{"processName", 5}}, "invalid args `processName` for command `kill_process_by_name`: invalid type: number, expected a string"},
      {"kill_process_by_name", {{"ProcessName", "client.exe"}}, "invalid args `processName` for command `kill_process_by_name`: command kill_process_by_name missing required key processName"},
      {"export_log", {{"src", dir.path()}}, "invalid args `dest` for command `export_log`: command export_log missing required key dest"},
      {"export_log", {{"src", dir.path()}, {"dest", QJsonValue::Null}}, "invalid args `dest` for command `export_log`: invalid type: null, expected a string"},
      {"export_log", {{"dest", dest}}, "invalid args `src` for command `export_log`: command export_log missing required key src"},
      {"upgrade", {{"filepath", QJsonArray{"a"}}}, "invalid args `filepath` for command `upgrade`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = call(QLatin1String(c.command), c.args);
    ASSERT_TRUE(a) << c.command;
    EXPECT_EQ(a->error, QString::fromUtf8(c.error));
  }
  // The rejected calls must leave no trace: no process ended, no archive written, no exit asked
  // for.
  EXPECT_TRUE(fake.terminated.empty());
  EXPECT_FALSE(QFileInfo::exists(dest));
  EXPECT_EQ(exitStatus, -1);
  EXPECT_TRUE(linesOf("app").empty());  // rejections are not failures
}

TEST_F(ShellCommands, FindProcessMatchesTheImageNameExactly) {
  QTemporaryDir dir;
  // No fake is installed here, so the command looks at the machine's real processes. The test's
  // own pid in the name keeps concurrent runs from finding each other's processes.
  const QString name = QStringLiteral("tvr-find-%1").arg(::getpid());
  NamedProcess proc(dir, name);
  ASSERT_TRUE(proc.running());
  // With pid 4321 the process is tvr-find-4321 and only "tvr-find-4321.exe" finds it. Upper case
  // in the name or in the suffix, the bare name, and the shortened "tvr-find-432.exe" all answer
  // false.
  const struct {
    QString asked;
    bool found;
  } cases[] = {
      {name + ".exe", true},
      {name.toUpper() + ".exe", false},
      {name + ".EXE", false},
      {name, false},
      {name.left(name.size() - 1) + ".exe", false},
  };
  for (const auto& c : cases) {
    auto a = call("find_process", {{"processName", c.asked}});
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->error.isEmpty());
    EXPECT_EQ(a->result, QJsonValue(c.found)) << c.asked.toStdString();
  }
}

TEST_F(ShellCommands, KillStopsEveryProcessOfTheNameAndLogsEach) {
  QTemporaryDir dir;
  const QString name = QStringLiteral("tvr-kill-%1").arg(::getpid());
  NamedProcess first(dir, name), second(dir, name);
  // Its name begins with the name being killed, so a match by prefix would end it as well.
  NamedProcess other(dir, name + "-other");
  ASSERT_TRUE(first.running() && second.running() && other.running());

  auto a = call("kill_process_by_name", {{"processName", name + ".exe"}});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->error.isEmpty());
  EXPECT_TRUE(a->result.isNull());
  EXPECT_TRUE(first.waitKilled());
  EXPECT_TRUE(second.waitKilled());
  EXPECT_TRUE(other.running());
  const auto logged = linesOf("app");
  // One debug line for each process stopped, hence two for one call; the name is logged as it was
  // asked for, with its suffix.
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& l : logged) {
    EXPECT_EQ(l.type, QtDebugMsg);
    EXPECT_EQ(l.text, "kill " + name + ".exe");
  }
  auto find = call("find_process", {{"processName", name + ".exe"}});
  EXPECT_EQ(find->result, QJsonValue(false));

  // The second call finds nothing to stop. It answers null just as the first did, so the caller
  // cannot learn from the answer whether anything was killed; only the absence of log lines shows
  // it.
  lines.clear();
  auto none = call("kill_process_by_name", {{"processName", name + ".exe"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->result.isNull());
  EXPECT_TRUE(linesOf("app").empty());
}

TEST_F(ShellCommands, FailedTerminationIsLoggedAsAnErrorAndStillAnswersNull) {
  FakePlatform fake;
  fake.processList = {{10, "vpn.exe"}, {11, "vpn.exe"}};
  fake.origins = {{10, helperOrigin("vpn")}, {11, helperOrigin("vpn")}};
  // Pid 10 ends normally and pid 11 refuses. The failure is reported in the log alone, at critical
  // level and without the "Uncaught panic: " prefix, because the command as a whole did not fail.
  fake.failingTerminations = {11};
  ScopedPlatform use(fake);
  auto a = call("kill_process_by_name", {{"processName", "vpn.exe"}});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->result.isNull());
  const auto logged = linesOf("app");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].text, QStringLiteral("kill vpn.exe"));
  EXPECT_EQ(logged[1].type, QtCriticalMsg);
  EXPECT_EQ(logged[1].text, QStringLiteral("kill vpn.exe failed"));
}

TEST_F(ShellCommands, CloseAllStopsTheThreeHelpersInOrder) {
  FakePlatform fake;
  // The list order differs on purpose from the order of stopping. Pid 5 differs from a helper only
  // by its capital letter and pid 2 is no helper, so both must survive.
  fake.processList = {{1, "v2ray.exe"}, {2, "explorer.exe"}, {3, "vpn.exe"}, {4, "client.exe"}, {5, "Client.exe"}, {6, "client.exe"}};
  fake.origins = {{1, helperOrigin("v2ray")}, {3, helperOrigin("vpn")}, {4, helperOrigin("client")},
                  {5, helperOrigin("client")}, {6, helperOrigin("client")}};
  ScopedPlatform use(fake);
  auto a = call("close_all_process");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->result.isNull());
  std::vector<std::int64_t> pids;
  for (const auto& p : fake.terminated) pids.push_back(p.pid);
  // The order goes by name first, then by place in the list: both client.exe processes (4, 6),
  // then vpn.exe (3), then v2ray.exe (1).
  EXPECT_EQ(pids, (std::vector<std::int64_t>{4, 6, 3, 1}));
  // Stopping the helpers alone must not end the shell; that is what quitApp adds.
  EXPECT_EQ(exitStatus, -1);
}

TEST_F(ShellCommands, HelperNamesReachOnlyThisUsersHelpersBesideTheShell) {
  FakePlatform fake;
  // The v2ray helper may be a shim that hands over to a core installed elsewhere. The running
  // image then lies outside the shell's folder, and the third field of its origin has to show
  // where it was started from.
  const QString core = QStringLiteral("/usr/bin/v2ray"), shim = QStringLiteral("/opt/tavrel/bin/v2ray");
  // A process is ours when its user matches the shell's (1000 here) and its program lies in
  // /opt/tavrel/bin. Row 7 passes with a program in /usr/bin because its third field names the
  // shim; rows 8 to 10 each break one part of that: no shim, another user, a shim in another
  // folder.
  const struct {
    std::int64_t pid;
    const char* image;
    std::optional<platform::ProcessOrigin> origin;
    bool ours;
  } cases[] = {
      {1, "client.exe", helperOrigin("client"), true},
      {2, "client.exe", platform::ProcessOrigin{"/home/other/bin/client", 1000, {}}, false},  // elsewhere
      {3, "client.exe", platform::ProcessOrigin{"/opt/tavrel/bin/client", 1001, {}}, false},  // another user
      {4, "client.exe", std::nullopt, false},                                                  // ended meanwhile
      {5, "client.exe", platform::ProcessOrigin{"", 1000, {}}, false},                        // unreadable
      {6, "vpn.exe", helperOrigin("vpn"), true},
      {7, "v2ray.exe", platform::ProcessOrigin{core, 1000, shim}, true},  // the core the shim became
      {8, "v2ray.exe", platform::ProcessOrigin{core, 1000, {}}, false},
      {9, "v2ray.exe", platform::ProcessOrigin{core, 1001, shim}, false},
      {10, "v2ray.exe", platform::ProcessOrigin{core, 1000, "/elsewhere/v2ray"}, false},
      {11, "v2ray.exe", helperOrigin("v2ray"), true},  // the shim before it handed over
  };
  // A row without an origin gets no entry in fake.origins, which is how the fake shows a process
  // that ended between listing and lookup.
  std::vector<platform::Process> all;
  for (const auto& c : cases) {
    all.push_back({c.pid, c.image});
    if (c.origin) fake.origins[c.pid] = *c.origin;
  }
  ScopedPlatform use(fake);

  // Each process is listed alone, so the answer speaks for that row and not for another process of
  // the same image name.
  for (const auto& c : cases) {
    fake.processList = {{c.pid, c.image}};
    EXPECT_EQ(call("find_process", {{"processName", c.image}})->result, QJsonValue(c.ours)) << c.pid;
  }

  fake.processList = all;
  ASSERT_TRUE(call("close_all_process"));
  std::vector<std::int64_t> pids;
  // Termination must carry the origin that was matched along with the pid, since a pid by itself
  // may be reused by another process between the match and the kill.
  for (const auto& p : fake.terminated) {
    pids.push_back(p.pid);
    EXPECT_EQ(p.origin, fake.origins[p.pid]);  // pinned to what was matched
  }
  EXPECT_EQ(pids, (std::vector<std::int64_t>{1, 6, 7, 11}));
}

TEST_F(ShellCommands, OtherNamesAndAShellOfUnknownPlaceKeepTheirOwnRule) {
  FakePlatform fake;
  // Pid 1 has no origin entry at all and is still found, because the origin is not consulted for
  // names outside the three helpers.
  fake.processList = {{1, "explorer.exe"}, {2, "client.exe"}};
  fake.origins = {{2, helperOrigin("client")}};
  ScopedPlatform use(fake);
  // Any process of another name, whoever runs it and wherever it lies.
  EXPECT_EQ(call("find_process", {{"processName", "explorer.exe"}})->result, QJsonValue(true));
  // A shell that cannot tell where it lies knows no helper of its own.
  fake.exePath = std::nullopt;
  // Pid 2 has a fitting origin and would be found if the shell's path were known. With the path
  // unknown the answer is false and nothing is stopped, rather than falling back to a match by
  // name.
  EXPECT_EQ(call("find_process", {{"processName", "client.exe"}})->result, QJsonValue(false));
  call("close_all_process");
  EXPECT_TRUE(fake.terminated.empty());
}

TEST_F(ShellCommands, QuitAppStopsTheHelpersAndEndsWithStatusZero) {
  FakePlatform fake;
  fake.processList = {{4, "client.exe"}, {1, "v2ray.exe"}};
  fake.origins = {{4, helperOrigin("client")}, {1, helperOrigin("v2ray")}};
  ScopedPlatform use(fake);
  // Called directly, since quitting is not one of the named commands. Ending goes through the exit
  // handler, so the status can be read as soon as the call returns.
  commands.quitApp();
  EXPECT_EQ(fake.terminated.size(), 2u);
  EXPECT_EQ(exitStatus, 0);
}

TEST_F(ShellCommands, AvailablePortSkipsATakenPort) {
  // Other tests take and release ports of this range on the machine's own
  // loopback; in a namespace of its own the port found free stays free.
  if (!tavrel::testing::enterOwnNetwork()) std::fprintf(stderr, "not root: on the machine's own loopback\n");
  auto first = call("get_available_port");
  ASSERT_TRUE(first && first->result.isDouble());
  const int port = first->result.toInt();
  EXPECT_GE(port, 30000);
  EXPECT_LE(port, 65534);

  // Binds and listens on the very port just offered, on loopback, so the next search has to pass
  // over it. The port goes in with htons because socket addresses hold it in network byte order.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  auto second = call("get_available_port");
  ASSERT_TRUE(second && second->result.isDouble());
  EXPECT_NE(second->result.toInt(), port);
  EXPECT_GE(second->result.toInt(), 30000);
  EXPECT_LE(second->result.toInt(), 65534);
  // With every port of the range taken there is no answer.
  EXPECT_EQ(firstFreeLoopbackPort(port, port), std::nullopt);
  ::close(holder);
  // Closing a listener that never accepted a connection frees its port at once, so a range of this
  // single port yields it again.
  EXPECT_EQ(firstFreeLoopbackPort(port, port), port);
}

TEST_F(ShellCommands, InstallPathIsTheParentOfTheExecutablesDirectory) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  // The answer is two steps up from the executable: /opt/tavrel/bin/Tavrel lies in
  // /opt/tavrel/bin, whose parent is /opt/tavrel. From /opt/Tavrel that gives the root. /Tavrel
  // lies in the root itself, which has no parent, so the command fails, with a different text than
  // for an unknown path.
  const struct {
    std::optional<QString> exe;
    const char* answer;
    const char* error;
  } cases[] = {
      {QStringLiteral("/opt/tavrel/bin/Tavrel"), "/opt/tavrel", nullptr},
      {QStringLiteral("/opt/Tavrel"), "/", nullptr},
      {QStringLiteral("/Tavrel"), nullptr, "Failed to get parent directory"},
      {std::nullopt, nullptr, "Failed to get current executable path"},
  };
  for (const auto& c : cases) {
    fake.exePath = c.exe;
    lines.clear();
    auto a = call("get_install_path");
    ASSERT_TRUE(a);
    if (c.answer) {
      EXPECT_TRUE(a->error.isEmpty());
      EXPECT_EQ(a->result, QJsonValue(QLatin1String(c.answer)));
    } else {
      EXPECT_EQ(a->error, QLatin1String(c.error));
      const auto logged = linesOf("app");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].type, QtCriticalMsg);
      EXPECT_EQ(logged[0].text, QStringLiteral("Uncaught panic: ") + QLatin1String(c.error));
    }
  }
}

TEST_F(ShellCommands, CheckConnectSendsTheTunnelProbeFromAWorker) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  for (bool reply : {true, false}) {
    fake.echoAnswer = reply;
    bool answeredInline = false;
    // The flag is read right after invoke returns, with no event loop run in between. An answer
    // from a worker needs that loop, so a set flag would mean the probe had blocked the GUI
    // thread.
    commands.invoke("check_connect", {}, [&](const QJsonValue&, const QString&) { answeredInline = true; });
    EXPECT_FALSE(answeredInline);
    auto a = call("check_connect");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result, QJsonValue(reply));
  }
  // Each round waits for the answer to its second request, so at least one probe per round has
  // been recorded by now.
  ASSERT_GE(fake.probes.size(), 2u);
  for (std::size_t i = 0; i < fake.probes.size(); ++i) {
    const auto& p = fake.probes[i];
    EXPECT_EQ(p.target, QStringLiteral("10.0.0.1"));
    EXPECT_EQ(p.ttl, 166);
    EXPECT_EQ(p.identifier, 3);
    EXPECT_EQ(p.sequence, 5);
    EXPECT_EQ(p.payload.size(), 24);
    EXPECT_EQ(p.timeout, std::chrono::milliseconds(1000));
    // probeThreads runs parallel to probes; the same index gives the thread that sent the probe.
    EXPECT_NE(fake.probeThreads[i], std::this_thread::get_id());
  }
  EXPECT_NE(fake.probes[0].payload, fake.probes[1].payload);  // fresh random data per probe
}

TEST_F(ShellCommands, SystemInfoAnswersTheRecordWithTheCachedOsTexts) {
  FakePlatform fake;
  fake.processList = {{1, "WeChat.exe"}};
  fake.software = std::vector<platform::InstalledProduct>{{"微信", "3.9"}};
  // Of these two ports only 30001 is expected in the answer, and as text, not as a number.
  fake.ports = std::vector<std::uint16_t>{30001, 80};
  ScopedPlatform use(fake);
  auto a = call("get_system_info");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->error.isEmpty()) << a->error.toStdString();
  const auto o = a->result.toObject();
  EXPECT_EQ(o["mac"].toString(), QStringLiteral("0A:1B:2C:3D:4E:5F"));
  EXPECT_EQ(o["osNameTitle"].toString(), QStringLiteral("Unknown"));  // the set-up step has not stored the query
  EXPECT_EQ(o["osVersion"].toString(), QStringLiteral("0.0"));
  EXPECT_EQ(o["portList"].toArray(), QJsonArray{"30001"});
  EXPECT_EQ(o["processList"].toArray(), QJsonArray{"WeChat.exe"});
  EXPECT_EQ(o["appList"].toArray(), (QJsonArray{QJsonObject{{"name", "微信"}, {"version", "3.9"}, {"state", true}}}));

  // With no adapter there is no MAC address to report, and the whole command fails instead of
  // answering a record with a gap. The failure arises on a worker but must still be logged, and
  // only once.
  fake.adapters = std::vector<QByteArray>{};
  lines.clear();
  auto failed = call("get_system_info");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.contains("MAC"));
  const auto logged = linesOf("app");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text, "Uncaught panic: " + failed->error);
}

TEST_F(ShellCommands, ExportLogWritesTheArchiveOrFailsLoudly) {
  // The deployment settings are loaded and made current before the export. If they cannot be
  // loaded, the test stops here.
  auto settings = deployment::load(qEnvironmentVariable("TAVREL_DEPLOYMENT").toStdString());
  ASSERT_TRUE(settings);
  deployment::setCurrent(*settings);
  QTemporaryDir dir;
  QDir().mkpath(dir.filePath("logs"));
  QFile log(dir.filePath("logs/app.log"));
  ASSERT_TRUE(log.open(QIODevice::WriteOnly));
  log.write("line\n");
  // Closing writes the buffered line to disk; the export reads the file by its path and could
  // otherwise find it empty.
  log.close();

  auto a = call("export_log", {{"src", dir.filePath("logs")}, {"dest", dir.filePath("out.zip")}});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->error.isEmpty());
  EXPECT_TRUE(a->result.isNull());
  // A zip archive without entries is 22 bytes long, its end record alone, so a larger file shows
  // that something was packed.
  EXPECT_GT(QFileInfo(dir.filePath("out.zip")).size(), 22);

  // The folder of the destination does not exist. The command does not create it but fails, and
  // the failure goes both to the caller and to the log.
  auto failed = call("export_log", {{"src", dir.filePath("logs")}, {"dest", dir.filePath("missing/out.zip")}});
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.startsWith("export log: "));
  EXPECT_EQ(linesOf("app").back().text, "Uncaught panic: " + failed->error);
}

class ShellUpgrade : public ShellCommands {
 protected:
  void SetUp() override {
    // The base set-up must run too, or the default exit handler would stay in place and no log
    // lines would be captured.
    ShellCommands::SetUp();
    fake.processList = {{1, "v2ray.exe"}, {2, "client.exe"}, {3, "notepad.exe"}, {4, "vpn.exe"}};
    fake.exePath = dir.filePath("app/bin/Tavrel");
    // The helpers the upgrade stops are this user's, started from beside the shell.
    for (auto [pid, program] : {std::pair{1, "v2ray"}, {2, "client"}, {4, "vpn"}})
      fake.origins[pid] = {dir.filePath(QStringLiteral("app/bin/") + QLatin1String(program)), fake.user, QString()};
    installer = dir.filePath("setup.sh");
    QFile f(installer);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script writes its arguments, one per line, to a file "args" in its own folder, so the
    // file's existence also proves that it ran. It prints to both output streams and ends with
    // status 3, to show that neither matters to the shell.
    f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\necho noise; echo noise >&2\nexit 3\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  std::vector<std::int64_t> terminatedPids() const {
    std::vector<std::int64_t> pids;
    for (const auto& p : fake.terminated) pids.push_back(p.pid);
    return pids;
  }

  QTemporaryDir dir;
  FakePlatform fake;
  // Declared after fake because it refers to it: members are destroyed in reverse order, so the
  // fake outlives its use as the platform.
  ScopedPlatform use{fake};
  QString installer;
};

TEST_F(ShellUpgrade, StopsTheHelpersRunsTheInstallerSilentlyAndEndsWithStatusZero) {
  auto a = call("upgrade", {{"filepath", installer}});
  EXPECT_FALSE(a);  // never answered
  EXPECT_EQ(exitStatus, 0);
  // Stopped in the order client, vpn, v2ray whatever the list order; notepad.exe (pid 3) is left
  // alone.
  EXPECT_EQ(terminatedPids(), (std::vector<std::int64_t>{2, 4, 1}));
  // Read straight after the call, so the installer must have run to its end before the shell asks
  // to exit.
  QFile args(dir.filePath("args"));
  ASSERT_TRUE(args.open(QIODevice::ReadOnly));
  // The install folder handed over is the one that holds the executable, app/bin, not its parent
  // as get_install_path would answer.
  EXPECT_EQ(QString::fromUtf8(args.readAll()), "/S\n/R\n/D=" + dir.filePath("app/bin") + "\n");
}

// The installer as a download leaves it (readable and writable, not
// executable) is made executable for its owner alone and runs; a link to it
// is not followed: what it points at keeps its mode and does not run.
TEST_F(ShellUpgrade, ADownloadedInstallerIsMadeExecutableForItsOwnerOnly) {
  const struct {
    const char* name;
    bool throughLink;
    unsigned mode;  // of the installer afterwards
    bool ran;
  } cases[] = {
      {"the saved installer", false, 0700, true},
      {"a link to it", true, 0644, false},
  };
  for (const auto& c : cases) {
    // Both traces of the round before are cleared. A status of 0 left over would satisfy the check
    // below, and an old args file would look like a run of the installer.
    exitStatus = -1;
    QFile::remove(dir.filePath("args"));
    ASSERT_TRUE(QFile::setPermissions(installer, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                     QFile::ReadOther));
    QString path = installer;
    if (c.throughLink) {
      path = dir.filePath("link.sh");
      ASSERT_TRUE(QFile::link(installer, path));
    }
    EXPECT_FALSE(call("upgrade", {{"filepath", path}})) << c.name;
    EXPECT_EQ(exitStatus, 0) << c.name;
    // Looks at the installer itself, also in the link round. The mask 07777 drops the file type
    // bits, leaving the permissions: 0644 becomes 0700, so group and others lose their read access
    // as well.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(installer).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(QFileInfo::exists(dir.filePath("args")), c.ran) << c.name;
  }
}

TEST_F(ShellUpgrade, AnInstallerThatCannotStartStillEndsTheShell) {
  auto a = call("upgrade", {{"filepath", dir.filePath("no-such-installer")}});
  EXPECT_FALSE(a);
  EXPECT_EQ(exitStatus, 0);
  // The helpers are stopped although the installer never starts, and the shell ends with status 0
  // all the same.
  EXPECT_EQ(fake.terminated.size(), 3u);
}

TEST_F(ShellUpgrade, WithoutTheExecutablesPathItFailsAndStopsNothing) {
  fake.exePath = std::nullopt;
  auto a = call("upgrade", {{"filepath", installer}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error, QStringLiteral("Failed to get current executable path"));
  // Here the upgrade does answer: the missing path is noticed before any step that cannot be
  // undone, so the shell keeps running.
  EXPECT_EQ(exitStatus, -1);
  // Without the shell's own folder no process can be told to be one of its
  // helpers, so none is stopped.
  EXPECT_TRUE(fake.terminated.empty());
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("args")));
}

}  // namespace
}  // namespace tavrel::shell
