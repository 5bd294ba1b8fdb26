/*
 * Checks the exported archive with outside readers and the zip writer against fixed values. The
 * fixture loads the deployment named by TAVREL_DEPLOYMENT, makes it current and keeps its
 * password, then gives each test an empty `src` and an unused `dest` in a temporary directory. A
 * Python script and unzip read the results, so the writer is not judged by its own code. Tests may
 * change the current settings freely, since SetUp loads them again, but must leave
 * TAVREL_DEPLOYMENT in place for it. A returned error that tests false means success.
 */
#include "shell/src/utils/log_archive.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>

#include "client-api/utils/deployment/deployment.hpp"
#include "shell/src/platform/fake_platform.hpp"
#include "shell/src/utils/test_support.hpp"
#include "shell/src/utils/zip_writer.hpp"

namespace tavrel::shell {
namespace {

// ASSERT_TRUE leaves only this helper, not the calling test. The file is closed on return, so the
// content is on disk before an export reads it.
void writeFile(const QString& path, const QByteArray& content) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(content);
}

QString readAll(std::FILE* f) {
  // The stream was just written to and stands at its end; C also requires repositioning between
  // writing and reading.
  std::rewind(f);
  QByteArray out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, qsizetype(n));
  return QString::fromUtf8(out);
}

class ShellLogArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::app();
    auto settings = deployment::load(qEnvironmentVariable("TAVREL_DEPLOYMENT").toStdString());
    ASSERT_TRUE(settings) << settings.error().message();
    password = QString::fromStdString(settings->logArchivePassword);
    // Set afresh for each test, because some tests clear the current settings.
    deployment::setCurrent(*settings);
    src = dir.filePath(QStringLiteral("logs"));
    dest = dir.filePath(QStringLiteral("export.zip"));
    QDir().mkpath(src);
  }

  // Python's zip reader's view of the archive, and the walk of `src`.
  QJsonObject inspect(const QString& archive, const QString& withPassword) {
    // The script also gets `src`, so that one run reports both the archive's entries and the tree
    // they should match.
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {testing::sourceDir() + QStringLiteral("/shell/src/utils/testdata/inspect_zip.py"), archive, withPassword, src});
    py.waitForFinished(30000);
    EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(py.readAllStandardOutput()).object();
  }

  QTemporaryDir dir;
  QString src, dest, password;
};

TEST_F(ShellLogArchive, EntriesFollowTheWalkWithEncryptedStoredFilesAndPlainDirectories) {
  writeFile(src + "/a.log", "first log\n");
  QDir().mkpath(src + "/old/older");
  writeFile(src + "/old/b.log", QByteArray(5000, 'b'));
  writeFile(src + "/old/older/c.log", "");
  writeFile(src + "/日志.log", "中文\n");

  // The archive's time is UTC, not the machine's local time.
  const QByteArray tz = qgetenv("TZ");
  // A zone eight hours from UTC, so that a local time in the archive would fall far outside the
  // window checked at the end. tzset makes the C library take up the change.
  qputenv("TZ", "Asia/Shanghai");
  tzset();
  const QDateTime before = QDateTime::currentDateTimeUtc();
  auto failure = zipDir(src, dest, nullptr);
  const QDateTime after = QDateTime::currentDateTimeUtc();
  qputenv("TZ", tz);
  tzset();
  ASSERT_FALSE(failure) << failure->message();

  const auto view = inspect(dest, password);
  const auto entries = view["entries"].toArray();
  QStringList names, expectedNames;
  for (const auto& e : entries) names << e.toObject()["name"].toString();
  for (const auto& w : view["walk"].toArray()) {
    const QString name = w.toString();
    // The walk names directories without a slash, while the archive marks them with one: old
    // becomes old/.
    expectedNames << (QFileInfo(src + "/" + name).isDir() ? name + "/" : name);
  }
  EXPECT_EQ(names, expectedNames);
  // Four files plus old/ and old/older/; `src` itself has no entry.
  EXPECT_EQ(names.size(), 6);
  EXPECT_TRUE(view["comment"].toString().isEmpty());

  const QMap<QString, QByteArray> contents = {{"a.log", QByteArray("first log\n")},
                                              {"old/b.log", QByteArray(5000, 'b')},
                                              {"old/older/c.log", QByteArray()},
                                              {"日志.log", QByteArray("中文\n")}};
  const auto firstTime = entries[0].toObject()["dateTime"].toArray();
  for (const auto& v : entries) {
    const auto e = v.toObject();
    const QString name = e["name"].toString();
    SCOPED_TRACE(name.toStdString());
    // Method 0 is stored, without compression.
    EXPECT_EQ(e["method"].toInt(), 0);
    EXPECT_EQ(e["centralExtra"].toInt(), 0);
    EXPECT_EQ(e["local"].toObject()["extra"].toInt(), 0);
    // System 3 is Unix, which is what gives the mode checks below their meaning.
    EXPECT_EQ(e["createSystem"].toInt(), 3);
    EXPECT_EQ(e["dateTime"].toArray(), firstTime);
    // toLatin1 cannot express every character, and beyond ASCII its bytes differ from UTF-8, so
    // the two agree for ASCII names only. Flag bit 11, which marks a UTF-8 name, is expected for
    // 日志.log and not for a.log.
    const bool ascii = name.toUtf8() == name.toLatin1();
    EXPECT_EQ((e["flags"].toInt() >> 11) & 1, ascii ? 0 : 1);
    EXPECT_EQ(e["local"].toObject()["flags"].toInt(), e["flags"].toInt());
    if (name.endsWith('/')) {
      EXPECT_EQ(e["flags"].toInt() & 1, 0);
      // Directory type bits with rwxr-xr-x; files below have the regular-file bits with the same
      // permissions.
      EXPECT_EQ(e["mode"].toInt(), 040755);
      EXPECT_EQ(e["storedSize"].toInt(), 0);
    } else {
      const QByteArray content = contents.value(name);
      EXPECT_EQ(e["flags"].toInt() & 0x9, 1);  // encrypted, sizes in the local header (no descriptor)
      EXPECT_EQ(e["mode"].toInt(), 0100755);
      EXPECT_EQ(e["size"].toInt(), content.size());
      // The cipher puts 12 header bytes before the content: the 10 bytes of a.log take 22, and the
      // empty c.log still takes 12.
      EXPECT_EQ(e["storedSize"].toInt(), content.size() + 12);
      EXPECT_EQ(e["local"].toObject()["storedSize"].toInt(), content.size() + 12);
      EXPECT_EQ(QByteArray::fromBase64(e["content"].toString().toLatin1()), content);
    }
  }
  // DOS time has two-second steps.
  const QDateTime stamp(QDate(firstTime[0].toInt(), firstTime[1].toInt(), firstTime[2].toInt()),
                        QTime(firstTime[3].toInt(), firstTime[4].toInt(), firstTime[5].toInt()), QTimeZone::utc());
  // An export at 10:00:01 is stamped 10:00:00, so the stamp may lie up to two seconds before the
  // start.
  EXPECT_GE(stamp, before.addSecs(-2));
  EXPECT_LE(stamp, after);
}

TEST_F(ShellLogArchive, OpensWithUnzipAndThePasswordOnly) {
  writeFile(src + "/a.log", "line\n");
  QDir().mkpath(src + "/old");
  writeFile(src + "/old/b.log", "older line\n");
  ASSERT_FALSE(zipDir(src, dest, nullptr));

  QProcess unzip;
  unzip.start(QStringLiteral("unzip"), {"-P", password, "-d", dir.filePath("out"), dest});
  unzip.waitForFinished(30000);
  ASSERT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardOutput().toStdString();
  QFile b(dir.filePath("out/old/b.log"));
  ASSERT_TRUE(b.open(QIODevice::ReadOnly));
  EXPECT_EQ(b.readAll(), "older line\n");

  // The cipher's check byte lets about one wrong password in 256 through. The CRC of the decrypted
  // content catches those, so testing the archive fails either way.
  QProcess wrong;
  wrong.start(QStringLiteral("unzip"), {"-t", "-P", password + "x", dest});
  wrong.waitForFinished(30000);
  EXPECT_NE(wrong.exitCode(), 0);
}

TEST_F(ShellLogArchive, OneLinePerEntryOnTheProgressOutput) {
  writeFile(src + "/a \"q\".log", "x");
  QDir().mkpath(src + "/old");
  std::FILE* progress = std::tmpfile();
  // The trailing slash must not show up doubled in the paths expected below.
  ASSERT_FALSE(zipDir(src + "/", dest, progress));
  const QString lines = readAll(progress);
  std::fclose(progress);
  EXPECT_TRUE(lines.contains("adding file \"" + src + "/a \\\"q\\\".log\" as \"a \\\"q\\\".log\" ...\n"))
      << lines.toStdString();
  EXPECT_TRUE(lines.contains("adding dir \"old\" as \"old\" ...\n")) << lines.toStdString();
  // One line for the file and one for old; the root gets none.
  EXPECT_EQ(lines.count('\n'), 2);
}

TEST_F(ShellLogArchive, EmptyDirectoryGivesAnEmptyArchiveAndAnOldDestIsReplaced) {
  writeFile(dest, QByteArray(10000, 'x'));
  ASSERT_FALSE(zipDir(src, dest, nullptr));
  // Left-over bytes of the 10000 written before would make the file larger.
  EXPECT_EQ(QFileInfo(dest).size(), 22);  // the end record alone
  EXPECT_TRUE(inspect(dest, password)["entries"].toArray().isEmpty());
}

TEST_F(ShellLogArchive, SourceThatIsNoDirectoryWritesNothing) {
  writeFile(dir.filePath("plain.log"), "x");
  for (const QString& notDir : {dir.filePath("missing"), dir.filePath("plain.log")}) {
    EXPECT_FALSE(zipDir(notDir, dest, nullptr));
    // `dest` must not even be created, so the directory check has to come before the file is
    // opened.
    EXPECT_FALSE(QFileInfo::exists(dest));
  }
}

TEST_F(ShellLogArchive, FailuresLeaveNoArchive) {
  writeFile(src + "/a.log", "x");
  auto noFolder = zipDir(src, dir.filePath("missing/export.zip"), nullptr);
  ASSERT_TRUE(noFolder);
  EXPECT_TRUE(noFolder->contains("export log: create"));

  // A name that is not valid UTF-8 cannot be stored.
  const QByteArray badName = QFile::encodeName(src) + "/bad-\xff.log";
  std::FILE* f = std::fopen(badName.constData(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  // a.log may already have been written when the bad name turns up, depending on the listing
  // order; the partial archive has to go in both cases.
  auto badEntry = zipDir(src, dest, nullptr);
  ASSERT_TRUE(badEntry);
  EXPECT_TRUE(badEntry->contains("not valid UTF-8"));
  EXPECT_FALSE(QFileInfo::exists(dest));
}

TEST_F(ShellLogArchive, ReadsTheDeploymentWhenTheProgramHasNotLoadedIt) {
  // Empty settings stand for a program that has loaded none, so zipDir must read the file itself.
  deployment::setCurrent({});
  writeFile(src + "/a.log", "x");
  ASSERT_FALSE(zipDir(src, dest, nullptr));  // from TAVREL_DEPLOYMENT
  // The settings read on the way stay current for later callers.
  EXPECT_EQ(deployment::current().logArchivePassword, password.toStdString());
  EXPECT_EQ(inspect(dest, password)["entries"].toArray().size(), 1);
}

TEST_F(ShellLogArchive, RefusesToExportWithoutTheDeploymentsPassword) {
  const QByteArray saved = qgetenv("TAVREL_DEPLOYMENT");
  qunsetenv("TAVREL_DEPLOYMENT");
  platform::FakePlatform fake;
  // With the variable unset, the default path depends on the executable's place, and the fake
  // moves that into the temporary directory.
  fake.exePath = dir.filePath("bin/Tavrel");  // no deployment.json beside it
  platform::ScopedPlatform use(fake);
  deployment::setCurrent({});
  writeFile(src + "/a.log", "x");
  auto failure = zipDir(src, dest, nullptr);
  // Put back before the first ASSERT, which could leave the test early and make SetUp fail for the
  // tests that follow.
  qputenv("TAVREL_DEPLOYMENT", saved);
  ASSERT_TRUE(failure);
  // This text shows that loading failed, as opposed to settings that load but hold no password.
  EXPECT_TRUE(failure->contains("export log: deployment settings")) << failure->message();
  EXPECT_FALSE(QFileInfo::exists(dest));
}

TEST(ShellZipWriter, TraditionalEncryptionMatchesTheReferenceVector) {
  // Made with an independent Python implementation of the cipher (APPNOTE
  // 6.1) and checked with zipfile._ZipDecrypter: password "qwertyuiopa",
  // header bytes 01..0b then the CRC's high byte, content "hello log\n"
  // (CRC-32 0x3c6d392f).
  const QByteArray expected = QByteArray::fromHex("c2e28182447927d9d829ba001d44cc17523248ff5b3b");
  QBuffer out;
  out.open(QIODevice::WriteOnly);
  // Stands in for the random header bytes, so that the encrypted output is the same on each run.
  ZipWriter zip(out, "qwertyuiopa", DosTime{}, [](std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = std::uint8_t(i + 1);
  });
  ASSERT_FALSE(zip.addFile("a.log", "hello log\n"));
  EXPECT_EQ(zipCrc32("hello log\n"), 0x3c6d392fu);
  // The data starts after the 30 fixed bytes of the local header and the 5 of the name a.log; 12
  // header and 10 content bytes make the 22 compared.
  EXPECT_EQ(out.data().mid(30 + 5, expected.size()), expected);
}

TEST(ShellZipWriter, DosTimeOfUtcAndOutOfRangeYears) {
  // Seconds are halved, 59 giving 29, and years count from 1980, 2024 giving 44. Years outside
  // 1980 to 2107 do not fit the seven bits and become 1980-01-01 00:00:00, whose date is (1 << 5)
  // | 1 = 0x21.
  const struct {
    QDateTime utc;
    std::uint16_t time, date;
  } cases[] = {
      {QDateTime(QDate(2024, 5, 1), QTime(9, 30, 59), QTimeZone::utc()), (9 << 11) | (30 << 5) | 29, (44 << 9) | (5 << 5) | 1},
      {QDateTime(QDate(1980, 1, 1), QTime(0, 0, 0), QTimeZone::utc()), 0, 0x21},
      {QDateTime(QDate(2107, 12, 31), QTime(23, 59, 58), QTimeZone::utc()), (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
      {QDateTime(QDate(1979, 12, 31), QTime(23, 59, 59), QTimeZone::utc()), 0, 0x21},
      {QDateTime(QDate(2108, 1, 1), QTime(12, 0, 0), QTimeZone::utc()), 0, 0x21},
  };
  for (const auto& c : cases) {
    const auto t = dosTimeOf(c.utc);
    EXPECT_EQ(t.time, c.time) << c.utc.toString().toStdString();
    EXPECT_EQ(t.date, c.date) << c.utc.toString().toStdString();
  }
}

}  // namespace
}  // namespace tavrel::shell
