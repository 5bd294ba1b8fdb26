/*
 * Runs the posture code against a fake platform whose processes, products, ports, adapters and
 * system description each test sets as plain values. The fixture puts the fake in place of the
 * real platform and diverts Qt's log messages into a list, so a test can check the returned record
 * as well as the logged line. Values a test leaves alone come from the fake's defaults, and
 * several tests rely on its default adapter for the MAC address.
 */
#include "shell/src/client/windows/posture.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "shell/src/platform/fake_platform.hpp"

namespace tavrel::shell::posture {
namespace {

using platform::FakePlatform;
using platform::InstalledProduct;
using platform::ScopedPlatform;

struct CapturedLine {
  QString category;
  QtMsgType type;
  QString text;
};
// Global because Qt's message handler is a plain function and cannot carry the fixture along;
// SetUp empties it so that lines from an earlier test don't count.
std::vector<CapturedLine> captured;
void capture(QtMsgType type, const QMessageLogContext& ctx, const QString& text) {
  captured.push_back({QString::fromUtf8(ctx.category), type, text});
}

// The order of the members matters: `use` refers to `fake`, so it is declared after it and
// destroyed before it. The message handler belongs to the whole process, which is why TearDown
// puts the previous one back.
class ShellPostureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured.clear();
    previous_ = qInstallMessageHandler(capture);
  }
  void TearDown() override { qInstallMessageHandler(previous_); }

  FakePlatform fake;
  ScopedPlatform use{fake};
  QtMessageHandler previous_ = nullptr;
};

TEST_F(ShellPostureTest, WatchedProcessesAndProductsWithExactNames) {
  fake.processList = {{1, "QQ.exe"}, {2, "qq.exe"}, {3, "QQ.EXE"}, {4, "WeChat.exe"},
                      {5, "explorer.exe"}, {6, "WeChat.exe"}, {7, "QQPC"}};
  // "腾讯QQ" differs from the table's "腾讯qq" only in case and must be dropped, while the repeated
  // "Windows Defender" must appear twice.
  fake.software = std::vector<InstalledProduct>{
      {"微信", "3.9.8"}, {"Windows Defender", "4.18"}, {"腾讯QQ", "9.7"}, {"腾讯qq", "9.7"},
      {"Windows Defender", "4.18"}, {"Google Chrome", "120"}, {"腾讯电脑管家", "16"}};
  // Port 135 is missing from the expected list below, and the repeated 49664 stays repeated.
  fake.ports = std::vector<std::uint16_t>{135, 30001, 49664, 49664};

  auto info = collectSystemInfo("Caption", "1.2");
  ASSERT_TRUE(info) << info.error().message();
  // Only the exact ".exe" spelling of a watched program counts; two processes
  // of one program give two entries; the extension is removed before comparing.
  EXPECT_EQ(info->processList, (QStringList{"QQ.exe", "WeChat.exe", "WeChat.exe", "QQPC"}));
  ASSERT_EQ(info->appList.size(), 5u);
  // The order is that of the installed list. The flags follow the table rows: "QQ.exe" marks 腾讯qq,
  // "WeChat.exe" marks 微信 and "QQPC" marks 腾讯电脑管家, whereas no process belongs to Windows Defender.
  const std::vector<std::tuple<QString, QString, bool>> expected = {
      {"微信", "3.9.8", true}, {"Windows Defender", "4.18", false}, {"腾讯qq", "9.7", true},
      {"Windows Defender", "4.18", false}, {"腾讯电脑管家", "16", true}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(info->appList[i].name, std::get<0>(expected[i]));
    EXPECT_EQ(info->appList[i].version, std::get<1>(expected[i]));
    EXPECT_EQ(info->appList[i].state, std::get<2>(expected[i])) << i;
  }
  EXPECT_EQ(info->portList, (QStringList{"30001", "49664", "49664"}));
  EXPECT_EQ(info->mac, QStringLiteral("0A:1B:2C:3D:4E:5F"));
  EXPECT_EQ(info->osNameTitle, QStringLiteral("Caption"));
  EXPECT_EQ(info->osVersion, QStringLiteral("1.2"));
}

// Installed products are still reported when nothing watched runs, with their state false.
TEST_F(ShellPostureTest, NoWatchedProgramRunning) {
  fake.processList = {{1, "bash.exe"}};
  fake.software = std::vector<InstalledProduct>{{"Windows Defender", "4.18"}, {"钉钉", "7"}};
  auto info = collectSystemInfo({}, {});
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->processList.isEmpty());
  ASSERT_EQ(info->appList.size(), 2u);
  for (const auto& app : info->appList) EXPECT_FALSE(app.state);
}

// The fake is reused from case to case with only its adapters replaced, so each outcome depends on
// the address list alone. In the second case an empty and a two-byte address are skipped, and the
// third wins although the fourth is valid too.
TEST_F(ShellPostureTest, MacIsTheFirstAdapterWithANonZeroAddress) {
  const struct {
    std::vector<QByteArray> adapters;
    const char* mac;  // nullptr: the collection fails
  } cases[] = {
      {{QByteArray::fromHex("000000000000"), QByteArray::fromHex("0a1b2c3d4e5f")}, "0A:1B:2C:3D:4E:5F"},
      {{QByteArray(), QByteArray::fromHex("0a1b"), QByteArray::fromHex("a1b2c3d4e5f6"), QByteArray::fromHex("0a1b2c3d4e5f")},
       "A1:B2:C3:D4:E5:F6"},
      // Only the first six bytes matter.
      {{QByteArray::fromHex("000000000000ff"), QByteArray::fromHex("02000000000000")}, "02:00:00:00:00:00"},
      {{QByteArray::fromHex("000000000000")}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    fake.adapters = c.adapters;
    auto info = collectSystemInfo({}, {});
    if (c.mac) {
      ASSERT_TRUE(info) << c.mac;
      EXPECT_EQ(info->mac, QString::fromLatin1(c.mac));
    } else {
      ASSERT_FALSE(info);
      EXPECT_TRUE(info.error().contains("MAC"));
    }
  }
}

// The sources fail one at a time. The adapters are made valid again before the software fails, so
// the second error can only come from the software list.
TEST_F(ShellPostureTest, FailuresOfTheSourcesFailTheWholeCollection) {
  fake.adapters = errs::Error("adapters unavailable");
  auto noAdapters = collectSystemInfo({}, {});
  ASSERT_FALSE(noAdapters);
  EXPECT_TRUE(noAdapters.error().contains("adapters unavailable"));

  fake.adapters = std::vector<QByteArray>{QByteArray::fromHex("0a1b2c3d4e5f")};
  fake.software = errs::Error("read /var/lib/dpkg/status: denied");
  auto noSoftware = collectSystemInfo({}, {});
  ASSERT_FALSE(noSoftware);
  EXPECT_TRUE(noSoftware.error().contains("denied"));
}

// The version contains quotation marks to show that they are escaped inside the quoted text.
// Exactly one message is expected, so another log line during the collection would fail this test.
TEST_F(ShellPostureTest, AppListIsLoggedAtDebugLevelUnderThePostureTarget) {
  fake.processList = {{1, "WeChat.exe"}};
  fake.software = std::vector<InstalledProduct>{{"微信", "3.9 \"beta\""}, {"钉钉", "7"}};
  ASSERT_TRUE(collectSystemInfo({}, {}));
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].category, QStringLiteral("app::client::windows"));
  EXPECT_EQ(captured[0].type, QtDebugMsg);
  EXPECT_EQ(captured[0].text,
            QStringLiteral("app_list: [AppInfo { name: \"微信\", version: \"3.9 \\\"beta\\\"\", state: true }, "
                           "AppInfo { name: \"钉钉\", version: \"7\", state: false }]"));
}

// The comparison is between JSON objects, so the order of the keys doesn't matter, but the types
// do: ports are strings and the state is a boolean.
TEST_F(ShellPostureTest, JsonRecordHasThePostureKeys) {
  fake.processList = {{1, "DingTalk.exe"}};
  fake.software = std::vector<InstalledProduct>{{"钉钉", "7.1"}};
  fake.ports = std::vector<std::uint16_t>{30001};
  auto info = collectSystemInfo("Debian", "12");
  ASSERT_TRUE(info);
  const auto json = QJsonDocument::fromJson(R"({"mac":"0A:1B:2C:3D:4E:5F","osNameTitle":"Debian","osVersion":"12",
      "portList":["30001"],"processList":["DingTalk.exe"],"appList":[{"name":"钉钉","version":"7.1","state":true}]})");
  EXPECT_EQ(info->toJson(), json.object());
}

// The cache lives as long as the process, so the first two checks need a run in which nothing has
// stored a value yet; this test leaves the fake's description behind in it.
TEST_F(ShellPostureTest, CacheHoldsUnknownUntilTheSetUpStoresTheQuery) {
  const auto before = cachedOsInfo();
  EXPECT_EQ(before.name, QStringLiteral("Unknown"));
  EXPECT_EQ(before.version, QStringLiteral("0.0"));
  auto os = queryOsInfo();
  ASSERT_TRUE(os);
  {
    // The inner block releases the lock before cachedOsInfo takes the same mutex; holding it any
    // longer would block the test forever.
    std::lock_guard guard(osInfoCache().lock);
    osInfoCache().value = *os;
  }
  const auto after = cachedOsInfo();
  EXPECT_EQ(after.name, QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
  EXPECT_EQ(after.version, QStringLiteral("12"));
  EXPECT_EQ(logForm(after), QStringLiteral("OsInfo { name: \"Debian GNU/Linux 12 (bookworm)\", version: \"12\" }"));
}

TEST_F(ShellPostureTest, QueryWithoutADescriptionOrWithAnError) {
  // A query that succeeds without a description, unlike the error further down, whose message must
  // come back unchanged.
  fake.os = std::optional<platform::OsCaption>();
  auto none = queryOsInfo();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "无法获取操作系统的信息");

  fake.os = errs::Error("read /etc/os-release: denied");
  auto failed = queryOsInfo();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read /etc/os-release: denied");

  // A description with an empty caption still counts as an answer and isn't replaced by "Unknown".
  fake.os = std::optional<platform::OsCaption>(platform::OsCaption{{}, "12"});
  auto noCaption = queryOsInfo();
  ASSERT_TRUE(noCaption);
  EXPECT_EQ(noCaption->name, QString());
}

}  // namespace
}  // namespace tavrel::shell::posture
