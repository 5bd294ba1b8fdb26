// The shell's framework layer without a display: embedded page files, the
// access rules for helpers, links and files, the stores and settings, the
// log line and the single-instance hand-over.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <thread>

#include "shell/src/bridge/access_rules.hpp"
#include "shell/src/bridge/channel_cipher.hpp"
#include "shell/src/bridge/embedded_files.hpp"
#include "shell/src/bridge/kv_store.hpp"
#include "shell/src/bridge/log_sink.hpp"
#include "shell/src/bridge/page_bridge.hpp"
#include "shell/src/bridge/single_instance.hpp"
#include "shell/src/main/settings.hpp"

namespace tavrel::bridge {
std::span<const EmbeddedFile> fixtureFiles();
}

namespace {

using namespace tavrel::bridge;

// One application object for the tests that need it, made at the first call. argc and argv are
// static because QCoreApplication keeps using them for as long as it lives.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "shell_framework_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Reads a fixture from the source tree named by TAVREL_SOURCE_DIR. If it cannot be opened the test
// is marked failed but goes on with empty bytes.
QByteArray sourceFile(const QString& relative) {
  QFile f(qEnvironmentVariable("TAVREL_SOURCE_DIR") + "/shell/tests/fixtures/page/" + relative);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << relative.toStdString();
  return f.readAll();
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// --- embedded page files ---------------------------------------------------

TEST(EmbeddedFiles, ServesStoredFilesDecompressedAndNothingElse) {
  EmbeddedFiles files(fixtureFiles());
  const EmbeddedFile* index = files.find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(files.find("/"), index);
  EXPECT_EQ(EmbeddedFiles::decompress(*index).value(), sourceFile("index.html"));
  const EmbeddedFile* script = files.find("/assets/app.js");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(EmbeddedFiles::decompress(*script).value(), sourceFile("assets/app.js"));
  EXPECT_EQ(EmbeddedFiles::mimeType("/assets/app.js"), "text/javascript");
  EXPECT_EQ(EmbeddedFiles::mimeType("/"), "text/html");

  // Paths that are no key, even ones that exist on disk next to the page.
  for (const char* path : {"/index.htm", "/assets/", "/assets/../index.html", "/etc/passwd", "/framework_test.cpp",
                           "index.html", "/INDEX.HTML"}) {
    EXPECT_EQ(files.find(path), nullptr) << path;
  }
}

TEST(EmbeddedFiles, StoredAsBrotliStreamsNotPlainBytes) {
  // A Brotli stream of the fixture is not the fixture itself, and a damaged
  // stream is refused rather than served short.
  const EmbeddedFile* index = EmbeddedFiles(fixtureFiles()).find("/index.html");
  ASSERT_NE(index, nullptr);
  // Takes its own copy of the stored bytes, so the truncation below leaves the embedded table as
  // it is.
  const QByteArray stored(reinterpret_cast<const char*>(index->data), static_cast<qsizetype>(index->size));
  EXPECT_NE(stored, sourceFile("index.html"));
  EXPECT_FALSE(stored.contains("fixture"));

  QByteArray damaged = stored;
  damaged.truncate(damaged.size() / 2);
  // originalSize still states the full length, so half a stream has to be refused. The entry
  // points into damaged, which must stay alive and unchanged while it is used.
  const EmbeddedFile broken{"/index.html", reinterpret_cast<const unsigned char*>(damaged.constData()),
                            static_cast<std::size_t>(damaged.size()), index->originalSize};
  EXPECT_FALSE(EmbeddedFiles::decompress(broken).has_value());
}

// --- helper programs, links, file area ----------------------------------------

TEST(Sidecars, FixedTextsInPlaceAndVariablesMustHoldANonBlank) {
  struct Case {
    const char* name;
    QStringList args;
    QStringList expected;  // empty: refused
  };
  // Fixed words are put in by position whatever the page sent, so "--evil", "30000" becomes
  // "-port", "30000". A value may have outer blanks, as " 30001" shows, but not consist of blanks
  // alone, and a missing or surplus argument refuses the whole call.
  const Case cases[] = {
      {"sidecar/vpn", {"add", "/d/tavrel.conf"}, {"add", "/d/tavrel.conf"}},
      {"sidecar/vpn", {"check", "dotnet"}, {"check", "dotnet"}},
      {"sidecar/vpn", {"remove"}, {}},
      {"sidecar/client", {"-port", "30000"}, {"-port", "30000"}},
      {"sidecar/client", {"-port", ""}, {}},
      {"sidecar/client", {"-port", "   "}, {}},
      {"sidecar/client", {"-port", " 30001"}, {"-port", " 30001"}},
      {"sidecar/client", {"--evil", "30000"}, {"-port", "30000"}},
      {"sidecar/client", {"-port", "1", "extra"}, {}},
      {"sidecar/v2ray", {"x", "y", "/d/v2ray.json"}, {"run", "-config", "/d/v2ray.json"}},
      {"sidecar/v2ray", {"run", "-config"}, {}},
      {"sidecar/sh", {"-c", "id"}, {}},
      {"client", {"-port", "1"}, {}},
  };
  for (const Case& c : cases) {
    auto resolved = resolveSidecar(c.name, c.args, "/opt/tavrel");
    if (c.expected.isEmpty()) {
      EXPECT_TRUE(std::holds_alternative<QString>(resolved)) << c.name << " " << c.args.join(',').toStdString();
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<SidecarCommand>(resolved)) << c.name << " " << c.args.join(',').toStdString();
    const SidecarCommand& command = std::get<SidecarCommand>(resolved);
    EXPECT_EQ(command.program, "/opt/tavrel/" + QString(c.name).section('/', 1));
    EXPECT_EQ(command.args, c.expected);
  }
}

TEST(Links, OnlyMailTelAndWebAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/download", true}, {"http://intranet", true},   {"mailto:admin@example.com", true},
      {"tel:10086", true},                    {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"https://", false},                    {"https://x", false},        {"ftp://example.com", false},
      {" https://example.com", false},        {"https:///etc", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(linkAllowed(url), allowed) << url;
}

TEST(FileArea, BelowTheRootsOnlyAfterResolvingDotsAndLinks) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString data = tmp.path() + "/data";
  const QString logs = tmp.path() + "/logs";
  const QString outside = tmp.path() + "/outside";
  for (const QString& d : {data + "/com.morlek.dev", logs, outside}) QDir().mkpath(d);
  // The link itself lies inside data while its target is outside, so only a check that follows
  // links can refuse data/escape/x.
  ASSERT_TRUE(QFile::link(outside, data + "/escape"));
  const QStringList roots{data, logs};

  EXPECT_TRUE(inFileArea(data + "/com.morlek.dev/tavrel.conf", roots));
  EXPECT_TRUE(inFileArea(data + "/com.morlek.dev/update/new/setup.exe", roots));  // not there yet
  EXPECT_TRUE(inFileArea(logs + "/Tavrel.log", roots));
  EXPECT_TRUE(inFileArea(data, roots));
  EXPECT_FALSE(inFileArea(data + "/../outside/x", roots));
  EXPECT_FALSE(inFileArea(data + "/escape/x", roots));  // a link leading out
  // data2 begins with the same letters as the root data; comparing plain text prefixes without the
  // separator would let it in.
  EXPECT_FALSE(inFileArea(tmp.path() + "/data2/x", roots));
  EXPECT_FALSE(inFileArea("data/com.morlek.dev/x", roots));
  EXPECT_FALSE(inFileArea("/etc/passwd", roots));
}

// --- stores and settings -------------------------------------------------------

TEST(Store, OneObjectPerFileAndOnlyChangedStoresAreSaved) {
  QTemporaryDir tmp;
  StoreRegistry stores(tmp.path());
  Store* settings = stores.open("settings.json");
  ASSERT_NE(settings, nullptr);
  // Two spellings of one path must lead to one object, or two holders of the same file could
  // overwrite each other's changes.
  EXPECT_EQ(stores.open("./settings.json"), settings);
  EXPECT_EQ(stores.find("settings.json"), settings);
  EXPECT_EQ(stores.open("../settings.json"), nullptr);
  EXPECT_EQ(stores.open("/etc/settings.json"), nullptr);

  // load and save return an error when they have one, so has_value means trouble: here the missing
  // file.
  EXPECT_TRUE(settings->load().has_value());  // no file yet: empty, reported
  // An empty list is the result both when nothing needed saving and when the save went well, so
  // the file check below tells which it was.
  EXPECT_TRUE(stores.saveChanged().isEmpty());
  EXPECT_FALSE(QFile::exists(tmp.path() + "/settings.json"));  // nobody changed it: no file

  settings->set("appSettings.protocol", "tcp");
  EXPECT_TRUE(stores.saveChanged().isEmpty());
  // The dotted key is one flat key, not a path into nested objects, and the JSON is written
  // without spaces or line breaks.
  EXPECT_EQ(readFile(tmp.path() + "/settings.json"), R"({"appSettings.protocol":"tcp"})");
}

TEST(Store, LastTransportChosenIsWhatTheFileHolds) {
  // The page loaded the store and changed another key without saving; then
  // the tray chose "tcp" and saved; at the normal end the held stores are
  // saved. Both work on one object, so no older transport comes back.
  QTemporaryDir tmp;
  QFile seed(tmp.path() + "/settings.json");
  ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
  seed.write(R"({"appSettings.protocol":"udp"})");
  seed.close();

  StoreRegistry stores(tmp.path());
  Store* page = stores.open("settings.json");
  ASSERT_FALSE(page->load().has_value());
  page->set("ui.seen", true);

  // open returns the object the page already holds, so this save also writes the page's unsaved
  // ui.seen along with the transport.
  Store* tray = stores.open("settings.json");
  tray->set("appSettings.protocol", "tcp");
  ASSERT_FALSE(tray->save().has_value());
  EXPECT_TRUE(stores.saveChanged().isEmpty());

  const QJsonObject onDisk = QJsonDocument::fromJson(readFile(tmp.path() + "/settings.json")).object();
  EXPECT_EQ(onDisk.value("appSettings.protocol").toString(), "tcp");
}

TEST(Store, DamagedFileLoadsEmpty) {
  QTemporaryDir tmp;
  // One text that is no JSON and two that are valid JSON but no object: an array and a bare
  // string. Each must be reported and leave no data behind.
  for (const QByteArray& content : {QByteArray("{not json"), QByteArray("[1,2]"), QByteArray("\"udp\"")}) {
    QFile f(tmp.path() + "/s.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    Store store(tmp.path() + "/s.json");
    EXPECT_TRUE(store.load().has_value()) << content.toStdString();
    EXPECT_TRUE(store.data().isEmpty());
  }
}

TEST(Settings, WrongTypesAndMissingKeysReadAsDefaults) {
  struct Case {
    const char* json;
    const char* protocol;
    bool launch;
  };
  // Each row is a valid JSON object, so load succeeds and the fallback is the work of
  // load_settings. A number as protocol gives "udp" and the text "true" gives false, while "quic",
  // being a string, passes unchanged.
  const Case cases[] = {
      {"{}", "udp", false},
      {R"({"appSettings.protocol":"tcp"})", "tcp", false},
      {R"({"appSettings.protocol":1,"appSettings.launchAtLogin":"true"})", "udp", false},
      {R"({"appSettings.protocol":"quic","appSettings.launchAtLogin":true})", "quic", true},
      {R"({"appSettings.launchAtLogin":null})", "udp", false},
  };
  QTemporaryDir tmp;
  for (const Case& c : cases) {
    QFile f(tmp.path() + "/settings.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.json);
    f.close();
    Store store(tmp.path() + "/settings.json");
    ASSERT_FALSE(store.load().has_value());
    const tavrel::shell::AppSettings s = tavrel::shell::load_settings(store);
    EXPECT_EQ(s.protocol, c.protocol) << c.json;
    EXPECT_EQ(s.launch_at_login, c.launch) << c.json;
  }
}

// --- log sink -----------------------------------------------------------------

TEST(LogSink, LineFormAndQtCategoriesAsTargets) {
  const QDateTime at(QDate(2024, 5, 1), QTime(9, 30, 0));
  EXPECT_EQ(formatLogLine(at, "app", Level::Info, "Uncaught panic: boom"),
            "[2024-05-01][09:30:00][app][INFO] Uncaught panic: boom");
  EXPECT_EQ(formatLogLine(at, "app::client::windows", Level::Debug, "app_list: []"),
            "[2024-05-01][09:30:00][app::client::windows][DEBUG] app_list: []");

  QTemporaryDir tmp;
  app();
  LogSink::instance().start(tmp.path());
  // Four lines are logged from here on but only three are expected below: this Trace line is
  // dropped.
  LogSink::instance().write(Level::Trace, "app", "trace line");
  LogSink::instance().write(Level::Warn, "webview", "from the page");
  static const QLoggingCategory posture("app::client::windows");
  qCDebug(posture).noquote() << "app_list: []";
  qInfo().noquote() << "plain qt line";

  // Named so that the page's clean-up of old logs reads the day: three parts
  // split at "_", the middle one the date.
  const QString date = QDate::currentDate().toString("yyyy-MM-dd");
  EXPECT_EQ(LogSink::instance().currentFile(), tmp.path() + "/tavrel_" + date + "_1.log");
  const QStringList lines =
      QString::fromUtf8(readFile(LogSink::instance().currentFile())).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3);
  // Only the start and the end of the line are compared, because the time of day between them
  // comes from the real clock.
  EXPECT_TRUE(lines[0].startsWith("[" + date + "]["));
  EXPECT_TRUE(lines[0].endsWith("][webview][WARN] from the page")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith("][app::client::windows][DEBUG] app_list: []")) << lines[1].toStdString();
  EXPECT_TRUE(lines[2].endsWith("][app][INFO] plain qt line")) << lines[2].toStdString();
}

// --- page bridge: the shell's own pages only ----------------------------------------

TEST(PageBridge, AnswersAndTalksToTheShellsOwnPagesOnly) {
  app();
  // The own pages share the scheme tavrel and the host localhost exactly; a port, a user name or
  // another scheme makes the address foreign, while a fragment such as #/login changes nothing.
  const struct {
    const char* shown;
    bool own;
  } cases[] = {
      {"tavrel://localhost/index.html", true},
      {"tavrel://localhost/index.html#/login", true},
      {"tavrel://localhost/", true},
      {"file:///tmp/index.html", false},
      {"data:text/html,<p>x</p>", false},
      {"http://127.0.0.1:8080/index.html", false},
      {"https://localhost/index.html", false},
      {"tavrel://localhost:8080/index.html", false},
      {"tavrel://user@localhost/index.html", false},
      {"tavrel://elsewhere/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    PageBridge bridge;
    const QUrl shown(QString::fromUtf8(c.shown));
    bridge.setPageCheck([shown] { return isOwnPage(shown); });
    int ran = 0;
    bridge.addOperation("plugin:app|version", [&](const QJsonObject&, const PageBridge::Reply& reply) {
      ++ran;
      reply(QString("1.3.31"), {});
    });
    QStringList settled;
    QStringList toPage;
    QStringList inShell;
    // Each answer is kept as the id, 1 or 0, and a JSON array: a served call 7 reads 7 1
    // ["1.3.31"]. A refused call is settled as well, with 0 and a reason, so the page is not left
    // waiting.
    QObject::connect(&bridge, &PageBridge::settled, [&](int id, bool ok, const QString& value) {
      settled << QString("%1 %2 %3").arg(id).arg(ok).arg(value);
    });
    QObject::connect(&bridge, &PageBridge::eventRaised, [&](const QString& event, const QString&) { toPage << event; });
    QObject::connect(&bridge, &PageBridge::eventSent, [&](const QString& event, const QJsonValue&) { inShell << event; });

    // No event loop runs here, so the signals must arrive during these three calls. raise carries
    // an event from the page, emitEvent one from the shell.
    bridge.call(7, "plugin:app|version", "[{}]");
    bridge.raise("from-page", "[1]");
    bridge.emitEvent("protocol-change", QString("tcp"));

    if (c.own) {
      EXPECT_EQ(ran, 1);
      EXPECT_EQ(settled, QStringList{R"(7 1 ["1.3.31"])"});
      EXPECT_EQ(toPage, QStringList({"from-page", "protocol-change"}));
    } else {
      EXPECT_EQ(ran, 0);
      EXPECT_EQ(settled, QStringList{R"(7 0 ["the shell answers its own pages only"])"});
      EXPECT_EQ(toPage, QStringList());
    }
    // The shell's own listeners hear its events either way; a foreign page's do not count.
    EXPECT_EQ(inShell, c.own ? QStringList({"from-page", "protocol-change"}) : QStringList{"protocol-change"});
  }
}

TEST(PageBridge, NothingIsAnsweredBeforeThePageCheckIsSet) {
  app();
  PageBridge bridge;
  int ran = 0;
  bridge.addOperation("plugin:app|version", [&](const QJsonObject&, const PageBridge::Reply& reply) {
    ++ran;
    reply(QString("1.3.31"), {});
  });
  // Starts as true so that the final check fails both when the call is granted and when it is
  // never settled.
  bool ok = true;
  QObject::connect(&bridge, &PageBridge::settled, [&](int, bool answered, const QString&) { ok = answered; });
  bridge.call(1, "plugin:app|version", "[{}]");
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(ok);
}

// --- channel cipher -------------------------------------------------------------

// A fresh key and IV of the deployment's form (printable ASCII), per test.
ChannelSecret freshChannelSecret() {
  const auto printable = [](int n) {
    QByteArray out;
    // The upper bound of bounded is exclusive, so the characters run from 0x21 to 0x7e, without
    // blank or control characters.
    for (int i = 0; i < n; ++i) out.append(static_cast<char>(QRandomGenerator::system()->bounded(0x21, 0x7f)));
    return out;
  };
  // AES-192 takes a key of 24 bytes, and CBC an IV of one block, 16 bytes.
  return {printable(24), printable(16)};
}

// The openssl command line's AES-192-CBC of `plain`, as standard Base64 on
// one line: the reference the shell's frames must equal.
QString opensslFrame(const QByteArray& plain, const ChannelSecret& secret, bool pad = true) {
  QStringList args{"enc", "-aes-192-cbc", "-K", QString::fromLatin1(secret.key.toHex()), "-iv",
                   QString::fromLatin1(secret.iv.toHex()), "-base64", "-A"};
  // Without padding openssl accepts whole blocks only; this lets a test encrypt a block whose end
  // is no valid padding.
  if (!pad) args << "-nopad";
  QProcess openssl;
  openssl.start("openssl", args);
  EXPECT_TRUE(openssl.waitForStarted());
  openssl.write(plain);
  // openssl reads its input to the end, so the pipe must be closed before waiting, or it would not
  // finish.
  openssl.closeWriteChannel();
  EXPECT_TRUE(openssl.waitForFinished());
  EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
  return QString::fromLatin1(openssl.readAllStandardOutput()).trimmed();
}

TEST(ChannelCipher, FramesEqualOpensslsAndOpenBackToTheText) {
  const ChannelSecret secret = freshChannelSecret();
  // Lengths around the 16-byte block matter most: 15 bytes take 1 byte of padding and stay at 16,
  // while 16 bytes grow to 32. Empty text becomes one block of padding, and the last text has
  // characters of several UTF-8 bytes.
  const QString texts[] = {
      "",
      "{}",
      "0123456789abcde",   // one byte short of a block
      "0123456789abcdef",  // exactly one block: a whole block of padding follows
      R"({"method":"DllVersion","reqId":"6f1c2b9e-0d4a-4c3e-9b7a-2f5d8e1a3c47","body":"{}"})",
      "正在准备…密码不会出现在日志中",
  };
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    // The frame from openssl is the measure for both directions, so an error made alike in sealing
    // and opening cannot cancel out.
    const QString golden = opensslFrame(text.toUtf8(), secret);
    auto sealed = sealChannelText(text, secret);
    // The message after << is evaluated only when the check fails; on success std::get for the
    // other type would throw.
    ASSERT_TRUE(std::holds_alternative<QString>(sealed)) << std::get<ChannelRefusal>(sealed).text.toStdString();
    EXPECT_EQ(std::get<QString>(sealed), golden);
    auto opened = openChannelFrame(golden, secret);
    ASSERT_TRUE(std::holds_alternative<QString>(opened)) << std::get<ChannelRefusal>(opened).text.toStdString();
    EXPECT_EQ(std::get<QString>(opened), text);
  }
}

TEST(ChannelCipher, FramesThatDoNotDecryptAreRefused) {
  const ChannelSecret secret = freshChannelSecret();
  // The first four cases fail one step later each: Base64, then block length (15 bytes decode well
  // but are no multiple of 16), then padding, then UTF-8, where the three bytes are padded and
  // decrypt correctly but are no text. The last pairs a good frame with a default secret.
  const struct {
    const char* name;
    QString frame;
    ChannelSecret secret;
  } cases[] = {
      {"not Base64", "%%%not base64%%%", secret},
      {"not whole blocks", QString::fromLatin1(QByteArray(15, 'x').toBase64()), secret},
      // A block that decrypts to sixteen zero bytes: its last byte is no padding length.
      {"invalid padding", opensslFrame(QByteArray(16, '\0'), secret, false), secret},
      {"bytes that are not UTF-8", opensslFrame(QByteArray("\xff\xfe\x80"), secret), secret},
      {"no settings loaded", opensslFrame("{}", secret), ChannelSecret{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = openChannelFrame(c.frame, c.secret);
    ASSERT_TRUE(std::holds_alternative<ChannelRefusal>(opened)) << std::get<QString>(opened).toStdString();
    const QString refusal = std::get<ChannelRefusal>(opened).text;
    EXPECT_TRUE(refusal.startsWith("channel")) << refusal.toStdString();
    // The reason must not give away the key. The test's own secret is searched for, also in the
    // case that passes a default one.
    EXPECT_FALSE(refusal.contains(QString::fromLatin1(secret.key))) << refusal.toStdString();
  }
  EXPECT_TRUE(std::holds_alternative<ChannelRefusal>(sealChannelText("{}", ChannelSecret{})));
}

// Log files: bounded by size per file and by the number of files kept.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(dir.isValid());
    // The clock reads the member now at each call, so a test moves time by assigning to it.
    LogSink::instance().setClock([this] { return now; });
  }
  // The sink outlives the fixture and its clock holds this, so the clock must be taken away before
  // the fixture is gone.
  void TearDown() override { LogSink::instance().setClock({}); }
  QStringList names() const { return QDir(dir.path()).entryList(QDir::Files, QDir::Name); }
  QStringList linesOf(const QString& name) const {
    return QString::fromUtf8(readFile(dir.path() + "/" + name)).split('\n', Qt::SkipEmptyParts);
  }
  // Every line is 60 bytes with its line break: "[2026-12-17][10:00:00][app][INFO] " and 25 more.
  static QString message(int n) { return QString("line %1").arg(n, 2, 10, QChar('0')).leftJustified(25, '.'); }

  QTemporaryDir dir;
  QDateTime now{QDate(2026, 12, 17), QTime(10, 0, 0)};
};

TEST_F(LogFiles, ANewFileAtTheSizeLimitAndOnlyTheNewestKept) {
  LogSink::instance().start(dir.path(), {.maxBytes = 200, .keepFiles = 3});
  for (int n = 1; n <= 12; ++n) logInfo(message(n));
  // Three 60-byte lines fit in 200 bytes; the fourth opens the next file; the oldest file went.
  EXPECT_EQ(names(), QStringList({"tavrel_2026-12-17_2.log", "tavrel_2026-12-17_3.log", "tavrel_2026-12-17_4.log"}));
  int n = 4;
  for (const QString& name : names()) {
    EXPECT_EQ(QFileInfo(dir.path() + "/" + name).size(), 180) << name.toStdString();
    for (const QString& line : linesOf(name)) EXPECT_EQ(line, "[2026-12-17][10:00:00][app][INFO] " + message(n++));
  }
  EXPECT_EQ(n, 13);
}

TEST_F(LogFiles, EachDayItsOwnFilesAndARestartContinuesTheNewest) {
  QFile other(dir.path() + "/dll.log");
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();
  // Each name misses the sink's pattern in one point: no date, something after .log, or another
  // first word. Deleting old files must pass them by, and they must not count toward the three
  // kept.
  for (const char* name : {"tavrel_notadate_1.log", "tavrel_2026-12-01_1.log.zip", "other_2026-12-01_1.log"}) {
    QFile f(dir.path() + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  const LogFileLimits limits{.maxBytes = 200, .keepFiles = 3};
  LogSink::instance().start(dir.path(), limits);
  logInfo(message(1));
  LogSink::instance().start(dir.path(), limits);  // a restart on the same day
  logInfo(message(2));
  logInfo(message(3));
  EXPECT_EQ(linesOf("tavrel_2026-12-17_1.log").size(), 3);
  LogSink::instance().start(dir.path(), limits);  // a restart finding the newest file full
  // A fourth line would make 240 bytes, so it opens number 2.
  logInfo(message(4));
  EXPECT_EQ(linesOf("tavrel_2026-12-17_2.log").size(), 1);

  // No restart here: the next line itself must notice the new day, and numbering begins again at
  // 1.
  now = QDateTime(QDate(2026, 12, 18), QTime(0, 0, 1));  // past midnight
  logInfo(message(5));
  EXPECT_EQ(linesOf("tavrel_2026-12-18_1.log"), QStringList{"[2026-12-18][00:00:01][app][INFO] " + message(5)});
  now = QDateTime(QDate(2026, 12, 19), QTime(9, 0, 0));
  // This opens the fourth file of ours, after 17_1, 17_2 and 18_1, so the sink has to delete one.
  logInfo(message(6));
  // Three of ours kept, the oldest day's first file gone; files not named like ours stay.
  EXPECT_EQ(names(), QStringList({"dll.log", "other_2026-12-01_1.log", "tavrel_2026-12-01_1.log.zip",
                                  "tavrel_2026-12-17_2.log", "tavrel_2026-12-18_1.log", "tavrel_2026-12-19_1.log",
                                  "tavrel_notadate_1.log"}));
}

// --- single instance --------------------------------------------------------------

TEST(SingleInstance, SecondStartHandsOverArgsAndCwd) {
  app();
  QTemporaryDir runtime;
  // A private runtime directory keeps the test away from the socket of a shell really running for
  // this user. It has to be set before listen.
  qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  SingleInstance first;
  ASSERT_EQ(first.listen(), SingleInstance::Listen::Listening);

  QStringList seenArgs;
  QString seenCwd;
  QEventLoop loop;
  QObject::connect(&first, &SingleInstance::secondInstance, &loop, [&](const QStringList& args, const QString& cwd) {
    seenArgs = args;
    seenCwd = cwd;
    loop.quit();
  });
  bool handedOver = false;
  // The second start needs a thread of its own, because the first can answer only while this
  // thread runs the event loop.
  std::thread second([&] {
    SingleInstance other;
    handedOver = other.handOver({"/opt/tavrel/Tavrel", "--from", "第二次"}, "/home/user/下载");
  });
  // Bounds the wait: if nothing arrives the loop still ends after 10 seconds and the checks below
  // fail.
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  // handedOver is written by the other thread, so it may be read only after the join.
  second.join();
  EXPECT_TRUE(handedOver);
  EXPECT_EQ(seenArgs, QStringList({"/opt/tavrel/Tavrel", "--from", "第二次"}));
  EXPECT_EQ(seenCwd, "/home/user/下载");
}

TEST(SingleInstance, StaleSocketOfACrashedInstanceIsReplaced) {
  app();
  QTemporaryDir runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  // An ordinary file at the socket path: something is there but nobody answers, as after a crash.
  QFile stale(SingleInstance::socketPath());
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  SingleInstance nobody;
  EXPECT_FALSE(nobody.handOver({"x"}, "/"));
  SingleInstance first;
  // The leftover must not block a new start, so listen has to clear it away itself.
  EXPECT_EQ(first.listen(), SingleInstance::Listen::Listening);
  // A second listener finds the first one alive and leaves its socket alone.
  SingleInstance late;
  EXPECT_EQ(late.listen(), SingleInstance::Listen::AnotherRunning);
  EXPECT_TRUE(QFile::exists(SingleInstance::socketPath()));
}

}  // namespace
