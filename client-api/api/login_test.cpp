// The login through the websocket's UserLoginV2, against the reference
// controller's demo users: every outcome with its user text and codes.

#include <regex>
#include <set>

#include "client-api/api/live_sidecar_test.hpp"
#include "testing/controller/organisation.hpp"

namespace tavrel::api::live {
namespace {

struct LoginCase {
  const char* name;
  const char* account;
  const char* password;
  int method;
  const char* appVersion;
  int data;           // the reply's data: the login result
  int code;           // the reply's code
  const char* error;  // the reply's error
  const char* systemMsg;
};

// Texts and codes as the user interface receives them (after the reply
// codes are settled).
const LoginCase kCases[] = {
    {"builtIn", "demo", "Demo1234", 1, "1.3.13", 0, 0, "", ""},
    {"method0SentAs1", "demo", "Demo1234", 0, "1.3.13", 0, 0, "", ""},
    {"negativeMethodSentUnchanged", "demo", "Demo1234", -1, "1.3.13", 0, 0, "", ""},
    {"withGateway", "gateway", "Demo1234", 1, "1.3.13", 0, 0, "", ""},
    {"ldap", "ldap", "Demo1234", 2, "1.3.13", 0, 0, "", ""},
    {"wrongPassword", "demo", "wrong", 1, "1.3.13", -1, 4011, "账号或密码错误", "账号或密码错误"},
    {"unknownAccount", "nobody", "Demo1234", 1, "1.3.13", -1, 4011, "账号或密码错误", "账号或密码错误"},
    {"disabledAccount", "banned", "Demo1234", 1, "1.3.13", -1, 4999,
     "this account is baned,please contact the administrator.", "user is banned"},
    {"otpMissing", "otp", "Demo1234", 1, "1.3.13", -1, 5507, "invalid otp", "invalid otp"},
    {"notAnLdapUser", "demo", "Demo1234", 2, "1.3.13", -1, 4999, "当前用户不属于LDAP或AD账号源，无法使用",
     "当前用户不属于LDAP或AD账号源"},
    {"ldapWrongPassword", "ldap", "wrong", 2, "1.3.13", -1, 4999, "LDAP认证失败: 账户或密码错误",
     "LDAP认证失败: 账户或密码错误"},
    {"methodAbove2", "demo", "Demo1234", 3, "1.3.13", 1, 4012, "get method:3", "get method:3"},
    {"restricted", "restricted", "Demo1234", 1, "1.3.13", 1, 4005, "", ""},
    {"code2CarriesItsText", "code2", "Demo1234", 1, "1.3.13", 2, 4002, "请使用指定终端登录", ""},
    {"ipLock", "iplock", "Demo1234", 1, "1.3.13", 3, 4003, "", ""},
    {"accountLock", "locked", "Demo1234", 1, "1.3.13", 4, 4004, "", ""},
    {"code5CarriesItsText", "code5", "Demo1234", 1, "1.3.13", 5, 4005, "账号已过期", ""},
    {"mustChangePassword", "change", "Demo1234", 1, "1.3.13", 6, 4006, "", ""},
    {"secondFactorSms", "sms", "Demo1234", 1, "1.3.13", 7, 4007, "", ""},
    {"secondFactorMail", "mail", "Demo1234", 1, "1.3.13", 7, 4007, "", ""},
    {"clientTooOld", "oldclient", "Demo1234", 1, "1.3.13", 10, 4010, "", ""},
    {"versionBelowMinimum", "demo", "Demo1234", 1, "0.9.0", 10, 4010, "", ""},
    {"identityNodeDown", "iam", "Demo1234", 1, "1.3.13", 11, 5099, "", ""},
    {"unknownReplyCode", "odd", "Demo1234", 1, "1.3.13", -1, 4999, "server response error", ""},
};

class LoginTest : public LiveTest {};

TEST_F(LoginTest, EveryOutcomeOfTheDemoUsers) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = login(c.account, c.password, c.method, "", c.appVersion);
    EXPECT_EQ(r["data"], c.data) << r.dump();
    EXPECT_EQ(r["code"], c.code) << r.dump();
    EXPECT_EQ(r["error"], c.error) << r.dump();
    EXPECT_EQ(r["systemMsg"], c.systemMsg) << r.dump();
  }

  // What reached the controller: the refused method sent nothing, method 0
  // went as 1, every login carries the device serial and the client's version.
  const auto device = channel.call("DeviceInfo");
  ASSERT_EQ(device["code"], 0);
  const auto frames = logins();
  ASSERT_EQ(frames.size(), std::size(kCases) - 1);
  std::set<std::string> keys;
  for (const auto& [k, v] : frames[1]["body"].items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"account", "appPlat", "appVersion", "code", "method", "password", "sn"}));
  EXPECT_EQ(frames[1]["body"]["method"], 1);
  EXPECT_EQ(frames[2]["body"]["method"], -1);
  EXPECT_EQ(frames[1]["body"]["sn"], device["data"]["sn"]);
  EXPECT_EQ(frames[1]["body"]["appPlat"], "windows");
}

TEST_F(LoginTest, OneTimeCodeAccepted) {
  const auto data = adminGet("/data");
  std::string secret;
  for (const auto& u : data["users"])
    if (u["account"] == "otp") secret = u["otpSecret"];
  auto code = refctl::totp(secret, std::chrono::system_clock::now());
  ASSERT_TRUE(code);
  auto r = login("otp", kDemoPassword, 1, *code);
  EXPECT_EQ(r["data"], 0) << r.dump();
  EXPECT_EQ(r["code"], 0) << r.dump();
}

TEST_F(LoginTest, LdapSwitchedOffSendsNoLogin) {
  editData([](json& d) { d["loginMethods"]["ldap"] = false; });
  auto r = login("ldap", kDemoPassword, 2);
  EXPECT_EQ(r["data"], -1);
  EXPECT_EQ(r["code"], 4013);
  EXPECT_EQ(r["error"], "LDAP认证源已禁用，认证失败，请联系管理员");
  EXPECT_EQ(r["systemMsg"], "");
  EXPECT_TRUE(logins().empty());
  EXPECT_EQ(requests("config.loginMethods").size(), 1u);

  // A controller that names no login methods at all is the same refusal.
  editData([](json& d) { d.erase("loginMethods"); });
  r = login("ldap", kDemoPassword, 2);
  EXPECT_EQ(r["code"], 4013);
  EXPECT_TRUE(logins().empty());
}

TEST_F(LoginTest, FrequentLoginsRefusedByTheController) {
  adminPost("/faults", json{{"loginFailure", "circuit breaker is open"}, {"only", {"login"}}});
  auto r = login("demo");
  EXPECT_EQ(r["data"], -1);
  EXPECT_EQ(r["code"], 4999);
  EXPECT_EQ(r["error"], "登录频繁，请稍后再试");
  EXPECT_EQ(r["systemMsg"], "system error：circuit breaker is open");
}

TEST_F(LoginTest, BodyOfTheWrongTypeIsNotLoggedIn) {
  auto r = channel.call("UserLoginV2", json{{"account", "demo"}, {"password", kDemoPassword}, {"method", "1"}});
  EXPECT_TRUE(r["data"].is_null());
  // "JSON 解析异常" is settled as a service failure; the decoder's text is kept.
  EXPECT_EQ(r["code"], 5594);
  EXPECT_EQ(r["systemMsg"], "JSON 解析异常");
  EXPECT_TRUE(logins().empty());
}

// After a successful login whose application snapshot fails, the same login
// (one-time code included) is sent again, three times at most, and the login
// still counts as a success.
TEST_F(LoginTest, SnapshotFailureLogsInAgainThreeTimes) {
  const auto data = adminGet("/data");
  std::string secret;
  for (const auto& u : data["users"])
    if (u["account"] == "otp") secret = u["otpSecret"];
  auto code = refctl::totp(secret, std::chrono::system_clock::now());
  ASSERT_TRUE(code);
  adminPost("/faults", json{{"replyPatch", {{"error", "application service unavailable"}}}, {"only", {"application.list"}}});

  auto r = login("otp", kDemoPassword, 1, *code);
  EXPECT_EQ(r["data"], 0) << r.dump();
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["error"], "");

  const auto frames = logins();
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& f : frames) {
    EXPECT_EQ(f["body"]["account"], "otp");
    EXPECT_EQ(f["body"]["code"], "***");  // sent every time (the record masks it)
    EXPECT_EQ(f["body"]["method"], 1);
  }
  EXPECT_EQ(requests("application.list").size(), 4u);  // each snapshot stops at its first page
}

// No log line carries the password, the one-time code, the session token or a
// key of the deployment, after a full login and the calls that follow it.
TEST_F(LoginTest, LogCarriesNoSecrets) {
  const std::string password = "Pw-only-in-this-test-5be1";
  std::string secret;
  editData([&](json& d) {
    for (auto& u : d["users"])
      if (u["account"] == "otp") {
        u["password"] = password;
        secret = u["otpSecret"];
      }
  });
  auto code = refctl::totp(secret, std::chrono::system_clock::now());
  ASSERT_TRUE(code);
  // A second factor pending: a temporary token and the factor's key arrive.
  EXPECT_EQ(login("sms")["code"], 4007);
  auto wrong = login("otp", password, 1, "");
  EXPECT_EQ(wrong["code"], 5507);
  auto r = login("otp", password, 1, *code);
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(channel.call("TerminalCheck")["code"], 0);
  EXPECT_EQ(channel.call("ApplicationUpgrade")["code"], 0);
  EXPECT_EQ(channel.call("CustomMethod", json{{"methodName", "echo"}, {"jsonBody", "{}"}})["code"], 0);
  EXPECT_EQ(channel.call("BoxToken")["code"], 0);
  const auto device = channel.call("DeviceInfo");
  adminGet("/tokens");  // the controller holds the session: it was issued

  const std::string log = sidecar->logWith("Method[DeviceInfo]");  // up to the last reply
  ASSERT_NE(log.find("Method[UserLoginV2]"), std::string::npos);
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(*code), std::string::npos);
  EXPECT_EQ(log.find("demo-sandbox-session"), std::string::npos);  // a token in reply data
  for (const auto& s : {settings().channelKey, settings().channelIv, settings().knockKey})
    EXPECT_EQ(log.find(s), std::string::npos);
  // Session tokens and second-factor keys are long hexadecimal texts; the
  // only such texts a line may hold are the build revision and the device
  // serial.
  const std::string serial = device["data"]["sn"];
  const std::regex hex("[0-9a-f]{24,}");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("SDK VERSION:") != std::string::npos) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), hex), end; it != end; ++it)
      EXPECT_EQ(it->str(), serial) << line;
  }
}

}  // namespace
}  // namespace tavrel::api::live
