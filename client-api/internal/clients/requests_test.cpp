/*
 * Checks the error rules that the request functions share by sending one table of calls through
 * each kind of failure: a refusal by the controller, a token error, an unreadable reply and a
 * failed dial. Adapters reduce the different result types to one shape, so that the same
 * expectations fit every row. Terminal check, login and logout have further rules and get tests of
 * their own, which also follow the frames the controller records. The last test runs good and
 * failing calls with full logging and searches the log for secrets.
 */
#include "client-api/internal/clients/requests.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "client-api/internal/clients/requests_apps.hpp"
#include "client-api/internal/clients/requests_gateway.hpp"
#include "client-api/internal/clients/requests_test_fixture.hpp"
#include "client-api/internal/clients/requests_user.hpp"
#include "client-api/internal/gateway/gateway.hpp"
#include "client-api/utils/glog/glog.hpp"

namespace tavrel::clients {
namespace {

using namespace std::chrono_literals;
using reqtest::json;
using reqtest::RequestsTest;
using reqtest::run;
using reqtest::startsWith;
using reqtest::text;

// The match is exact and case-sensitive but may lie anywhere in the text. "expired token" is
// enough by itself, whereas "invalid token" and "leaked token" count only with "provided" after
// them. A match makes a request ask for a new login, so a looser test would send users there for
// unrelated errors.
TEST(CheckInvalidTokenError, SubstringTestsOnTheThreeTokenTexts) {
  const struct {
    const char* text;
    bool token;
  } cases[] = {
      {"invalid token provided", true},
      {"expired token", true},
      {"leaked token provided", true},
      {"the session has expired token, sorry", true},
      {"xx invalid token provided xx", true},
      {"Expired Token", false},  // case matters
      {"invalid token", false},
      {"leaked token", false},
      {"token expired", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::checkInvalidTokenError(c.text), c.token) << c.text;
}

// What a request function gave, reduced to its errors (and code, for the
// terminal check).
struct Got {
  // The user part where a function returns two errors, otherwise its only error.
  errs::MaybeError first;
  // The detail part of a two-error result. Adapters of one-error functions leave it empty.
  errs::MaybeError second;
  // Set by the terminal.check row alone; the tests skip their code checks where it is empty.
  std::optional<std::int32_t> code;
};

struct PatternCase {
  // Also the key for patching the reply or limiting a fault, so it must be the name that the call
  // really sends. user.updateOTP stands twice because opening and closing the OTP both use it.
  const char* method;   // the controller method
  bool twoErrors;       // the function gives the controller's text as its detail
  std::function<Got()> call;
};

// Every request function that follows the shared pattern, as the dispatcher
// calls it.
std::vector<PatternCase> patternCases(reqtest::SteppingClock& clock) {
  // Rows capture this adapter by copy because they are called after patternCases has returned. The
  // clock is captured by reference and must outlive the rows.
  auto one = [](errs::MaybeError e) { return Got{std::move(e), std::nullopt, std::nullopt}; };
  return {
      {"terminal.check", false, [] { auto r = run(TerminalCheck()); return Got{r.error, std::nullopt, r.code}; }},
      {"gateway.list", false, [&clock] {
         clock.advance(2s);  // past the list's one-second cache
         auto r = run(GatewayList());
         // The error is read only from a failed result. MaybeError is spelled out to give both
         // branches of the conditional a common type.
         return Got{r.ok() ? std::nullopt : errs::MaybeError(r.error()), std::nullopt, std::nullopt};
       }},
      {"gateway.set", false, [one] { return one(run(GatewaySet(1))); }},
      {"application.protectIps", true, [] { auto r = run(SyncProtectServer()); return Got{r.user, r.detail, std::nullopt}; }},
      {"user.editPassword", false, [one] { return one(run(UserEditPassword("wrong", "Another123")).error); }},
      {"user.info", true, [] { auto r = run(UserInfo()); return Got{r.errors.user, r.errors.detail, std::nullopt}; }},
      {"user.checkOTP", false, [] {
         auto r = run(CheckAccountOTP("demo"));
         return Got{r.ok() ? std::nullopt : errs::MaybeError(r.error()), std::nullopt, std::nullopt};
       }},
      {"user.edit", false, [one] { return one(run(UserEditInfo("Demo User", "13800000001", "demo@example.com"))); }},
      {"user.updateOTP", false, [one] { return one(run(CloseUserOTP())); }},
      {"user.updateOTP", false, [one] { return one(run(OpenUserOTP("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"))); }},
      {"user.sendCode", false, [one] { return one(run(SendDoubleAuthCode(kDoubleAuthSms))); }},
      {"user.checkCode", false, [one] { return one(run(CheckDoubleAuthCode("000000"))); }},
      {"config.doubleAuth", false, [] {
         auto r = run(DoubleAuthConfig());
         return Got{r.ok() ? std::nullopt : errs::MaybeError(r.error()), std::nullopt, std::nullopt};
       }},
      {"application.list", true, [] { auto r = run(ApplicationList("", 10, 1)); return Got{r.errors.user, r.errors.detail, std::nullopt}; }},
      {"application.option", false, [] {
         auto r = run(ApplicationOption());
         return Got{r.ok() ? std::nullopt : errs::MaybeError(r.error()), std::nullopt, std::nullopt};
       }},
      {"config.loginMethods", false, [one] { return one(run(LoginMethods()).error); }},
  };
}

class RequestPattern : public RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    // gateway.set also needs the table filled below: with id 1 missing it would fail in its own
    // lookup and never meet the patched reply.
    loginOk("demo");
    // A table for the gateway choice, and a pending second factor to send.
    ASSERT_TRUE(run(GatewayList()).ok());
    SetDoubleAuthCodeKey("pending-key");
  }
  reqtest::SteppingClock clock;
  base::ScopedClock scoped{clock};
};

TEST_F(RequestPattern, ControllerTextIsTheError) {
  for (const auto& c : patternCases(clock)) {
    patchReply(c.method, {{"error", "控制器拒绝了请求"}});
    const auto got = c.call();
    EXPECT_EQ(text(got.first), "控制器拒绝了请求") << c.method;
    // Holds for the two-error functions too: an ordinary refusal is itself the user's error, and
    // the detail stays empty.
    EXPECT_FALSE(got.second) << c.method;
    if (got.code) {
      EXPECT_EQ(*got.code, 0) << c.method;  // the reply's errCode
    }
  }
}

TEST_F(RequestPattern, TokenErrorAsksToLogInAgain) {
  for (const auto& c : patternCases(clock)) {
    // The token phrase sits inside a longer text, which shows that the phrase is searched for and
    // that the detail keeps the whole text, not just the phrase.
    patchReply(c.method, {{"error", "session ended: expired token (renew)"}});
    const auto got = c.call();
    EXPECT_EQ(text(got.first), "Login failed, please log in again!") << c.method;
    if (c.twoErrors) {
      EXPECT_EQ(text(got.second), "session ended: expired token (renew)") << c.method;
    } else {
      // Functions with one error drop the controller's text here; the caller sees only the request
      // to log in again.
      EXPECT_FALSE(got.second) << c.method;
    }
    if (got.code) {
      // The patch sets no code, so 4001 comes from the client's handling of the token text. An
      // ordinary refusal keeps the code of the reply.
      EXPECT_EQ(*got.code, 4001) << c.method;
    }
  }
}

TEST_F(RequestPattern, ExpiredSessionAtTheControllerAsksToLogInAgain) {
  // The controller's own refusal of every token, for the methods that need one.
  faults({{"expireToken", true}});
  // No reply is patched here: the controller refuses the token itself, and its text takes the same
  // path as the patched one.
  const auto got = run(UserInfo());
  EXPECT_EQ(text(got.errors.user), "Login failed, please log in again!");
  EXPECT_EQ(text(got.errors.detail), "expired token");
  EXPECT_EQ(run(TerminalCheck()).code, 4001);
}

TEST_F(RequestPattern, SendFailureIsWrapped) {
  for (const auto& c : patternCases(clock)) {
    // Removes the fault of the previous row, so that one method at a time gets an unreadable
    // reply.
    ctl->clearFaults();
    faults({{"invalidJson", true}, {"only", {c.method}}});
    const auto got = c.call();
    // Only the start is compared, since the parser's own message follows. The outer prefix names
    // the failed step, the inner one the cause.
    EXPECT_TRUE(startsWith(got.first, "send custom message: decode json : ")) << c.method << ": " << text(got.first);
    EXPECT_FALSE(got.second) << c.method;
    if (got.code) {
      // A failure on the way to or from the controller gives 4599, apart from the 4001 that asks
      // for a new login.
      EXPECT_EQ(*got.code, 4599) << c.method;
    }
  }
}

TEST_F(RequestPattern, DialFailureIsWrapped) {
  // The login took place in SetUp, so the client still has its dialer; only the far end is gone.
  ctl->stop();
  for (const auto& c : patternCases(clock)) {
    const auto got = c.call();
    // The dial comes before the request is built, so gateway.set reports it ahead of any lookup
    // error. gateway.list gets this far only because its row moves the clock; within the second it
    // would succeed from the table.
    EXPECT_TRUE(startsWith(got.first, "control pool dial: ")) << c.method << ": " << text(got.first);
    EXPECT_FALSE(got.second) << c.method;
    if (got.code) {
      EXPECT_EQ(*got.code, 4599) << c.method;
    }
  }
  // Again with no dialer at all: the dialer's own failure, wrapped once more.
  run(Close());
  const auto got = run(UserInfo());
  EXPECT_TRUE(startsWith(got.errors.user, "control pool dial: connect control failed: ")) << text(got.errors.user);
}

TEST_F(RequestPattern, EachRequestUsesAConnectionOfItsOwn) {
  // Failed on the controller's text, then succeeded: two connections.
  patchReply("user.info", {{"error", "no"}});
  run(UserInfo());
  // Takes away the patched refusal, so the second call gets the controller's normal answer.
  ctl->clearFaults();
  run(UserInfo());
  const auto sent = requests("user.info");
  ASSERT_EQ(sent.size(), 2u);
  // The peer differs between the two requests, so the second did not reuse the connection of the
  // first.
  EXPECT_NE(sent[0]["peer"], sent[1]["peer"]);
}

// An error in the reply is returned with its code and leaves the session alone. Without one, a
// notice that is not empty turns into the error and logs out, provided check is false; a notice
// with check true, or check false without a notice, changes nothing. Codes and flags may arrive as
// text: "4502" reads as 4502 and "1" as true.
TEST_F(RequestsTest, TerminalCheckReadsCodeNoticeAndCheckLeniently) {
  loginOk("demo");
  const struct {
    const char* name;
    // The answer the controller is set to give; patch then replaces single members of it.
    const char* verdict;
    json patch;
    std::int32_t code;
    const char* error;  // nullptr: none
    // Marks the rows that lose their session and therefore need their own login before and after
    // the call.
    bool logsOut;
  } cases[] = {
      {"allowed", "allow", json::object(), 0, nullptr, false},
      {"refused with its code", "threatPort", json::object(), 4504, "您的设备有威胁端口", false},
      {"code as text", "ipRange", {{"errCode", "4502"}}, 4502, "您的IP不在安全范围内", false},
      {"neither error nor code", "allow", {{"errCode", nullptr}, {"error", nullptr}, {"check", nullptr}, {"notice", nullptr}}, 0, nullptr, false},
      {"check false without notice", "allow", {{"check", false}, {"notice", ""}}, 0, nullptr, false},
      {"check true with notice", "allow", {{"check", true}, {"notice", "note"}}, 0, nullptr, false},
      {"check as text 1 with notice", "allow", {{"check", "1"}, {"notice", "note"}}, 0, nullptr, false},
      {"code as text beside a notice", "notice", {{"errCode", "12"}}, 12, "终端检查未通过", true},
      {"notice with check false", "notice", json::object(), 0, "终端检查未通过", true},
  };
  for (const auto& c : cases) {
    if (c.logsOut) {
      loginOk("gateway");  // a gateway in use and a table, which the logout forgets
      ASSERT_TRUE(run(GatewayList()).ok());
      ASSERT_NE(gateway::UseGatewayId(), 0);
    }
    ASSERT_FALSE(ctl->setVerdict(c.verdict));
    patchReply("terminal.check", c.patch);
    // Type 7 is the logout frame. Counting before the call keeps the logouts of earlier rows out
    // of the comparison.
    const auto logoutsBefore = countType(7);
    const auto got = run(TerminalCheck());
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(text(got.error), c.error ? c.error : "<none>") << c.name;
    if (c.logsOut) {
      EXPECT_EQ(gateway::UseGatewayId(), 0) << c.name;
      EXPECT_TRUE(gateway::GetGatewayMaps().empty()) << c.name;
      EXPECT_EQ(countType(7, logoutsBefore + 1), logoutsBefore + 1) << c.name << ": no logout frame";
      loginOk("demo");  // the next rows need a session again
    }
  }
}

TEST_F(RequestsTest, LoginSendsTheBodyAndWaitsThirtySeconds) {
  testpeer::ScheduleClock clock(10);
  base::ScopedClock scoped(clock);
  const auto r = login("demo");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.errCode, 0);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(GetToken().empty());
  ASSERT_FALSE(clock.waits().empty());
  // The first wait the clock records is the one for the login reply.
  EXPECT_EQ(clock.waits().front(), 30s);
  const auto f = frames();
  // A login takes exactly one frame, of type 0.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["type"], 0);
  EXPECT_EQ(f[0]["body"]["account"], "demo");
  EXPECT_EQ(f[0]["body"]["password"], "***");  // sent, masked by the recorder

  // The controller's answers pass through unchanged.
  EXPECT_EQ(login("locked").errCode, 4004);
  faults({{"loginFailure", "节点维护中"}});
  const auto failed = login("demo");
  EXPECT_EQ(failed.errCode, 4999);
  // The words before the fault's text come from the controller; the client adds no prefix of its
  // own to a login answer.
  EXPECT_EQ(text(failed.error), "system error\xEF\xBC\x9A节点维护中");
}

TEST_F(RequestsTest, LoginWithoutBodyNeverDials) {
  const auto r = run(Login(Map()));
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.errCode, 4001);
  EXPECT_EQ(text(r.error), "login body not be nil");
  // The empty body is refused before anything is sent, so the controller records no frame at all.
  EXPECT_TRUE(framesSettled().empty());
}

TEST_F(RequestsTest, LoginDialFailureIsWrapped) {
  ctl->stop();
  const auto r = login("demo");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.errCode, 4001);
  // Both prefixes appear, as they do for a request made after Close. Result -1 and code 4001 are
  // the same as for a missing body.
  EXPECT_TRUE(startsWith(r.error, "control pool dial: connect control failed: ")) << text(r.error);
}

TEST_F(RequestsTest, LogoutForgetsTheGatewaysAndSendsTheLogoutFrame) {
  loginOk("gateway");
  ASSERT_TRUE(run(GatewayList()).ok());
  // Logging in with this account already puts gateway 1 in use; no GatewaySet is needed.
  ASSERT_EQ(gateway::UseGatewayId(), 1);
  EXPECT_FALSE(run(Logout()));
  EXPECT_EQ(gateway::UseGatewayId(), 0);
  EXPECT_TRUE(gateway::GetGatewayMaps().empty());
  json f;
  // The frame may be recorded after Logout has returned, so this polls for up to 500 times 10 ms,
  // five seconds. A default json is null and has size 0, which lets the loop start.
  for (int i = 0; i < 500 && f.size() < 3; ++i, std::this_thread::sleep_for(10ms)) f = frames();
  ASSERT_EQ(f.size(), 3u);  // login, gateway list, logout
  EXPECT_EQ(f[2]["type"], 7);
  EXPECT_EQ(f[2]["body"]["token"], "***");
  // The controller no longer takes the token.
  EXPECT_EQ(text(run(UserInfo()).errors.user), "Login failed, please log in again!");
}

TEST_F(RequestsTest, LogoutForgetsTheGatewaysEvenWhenTheControllerIsGone) {
  loginOk("gateway");
  ASSERT_TRUE(run(GatewayList()).ok());
  ctl->stop();
  const auto err = run(Logout());
  // The caller still learns that the logout never reached the controller, although the local state
  // is cleared all the same.
  EXPECT_TRUE(startsWith(err, "control pool dial: ")) << text(err);
  EXPECT_EQ(gateway::UseGatewayId(), 0);
  EXPECT_TRUE(gateway::GetGatewayMaps().empty());
}

TEST_F(RequestsTest, NoLogLineCarriesPasswordSecretCodeOrToken) {
  // The process id keeps test processes that run at the same time out of each other's log.
  const auto dir = std::filesystem::path(testing::TempDir()) / ("requests-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_FALSE(glog::init(dir));
  // At the lowest level every line is written; a higher one could hide a line that carries a
  // secret.
  glog::setLevel(glog::Level::Trace);

  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  login("demo", "NotThePassword1");  // refused: the controller's message is logged
  ASSERT_EQ(login("sms").errCode, 4007);  // a second factor is asked for
  // Read again after the second factor is confirmed; both values are searched for at the end.
  const auto token = GetToken();
  ASSERT_FALSE(run(SendDoubleAuthCode(kDoubleAuthSms)));
  const std::string code = ctl->codes()["sms"];
  // A wrong code does not end the pending second factor: the right one is still accepted by the
  // next call.
  EXPECT_EQ(text(run(CheckDoubleAuthCode("999999x"))), "验证码错误");
  EXPECT_FALSE(run(CheckDoubleAuthCode(code)));
  const auto sessionToken = GetToken();
  EXPECT_FALSE(run(OpenUserOTP(secret)));
  EXPECT_FALSE(run(UserEditPassword(reqtest::kDemoPassword, "Stronger123")).error);
  // Here the password travels inside a JSON text, not as a member of a map, so masking by member
  // name alone would not cover it.
  run(CustomMethodExecNoToken("echo", "{\"password\":\"Demo1234\"}"));
  faults({{"invalidJson", true}});  // failure paths log too
  run(CheckAccountOTP("sms"));
  run(UserInfo());
  // From here on the calls fail at the dial, which logs other lines than an unreadable reply does.
  ctl->stop();
  run(TerminalCheck());
  login("demo");
  run(Close());

  // Has to come before the file is opened, or the last lines could be missing from what is
  // searched.
  glog::flush();
  std::ifstream in(dir / "dll.log");
  std::stringstream all;
  all << in.rdbuf();
  const auto log = all.str();
  // In an empty log no secret would be found and the loop below would prove nothing.
  ASSERT_FALSE(log.empty());
  for (const std::string& s : {std::string(reqtest::kDemoPassword), std::string("NotThePassword1"),
                               std::string("Stronger123"), secret, code, token, sessionToken}) {
    EXPECT_EQ(log.find(s), std::string::npos) << "log carries \"" << s << "\"";
  }
  // Together with the next check this shows that the unreadable reply and the failed dial were
  // really logged, so the search above covered those paths.
  EXPECT_NE(log.find("call clients.CheckAccountOTP=>SendCustomMessage error: decode json : "), std::string::npos) << log;
  EXPECT_NE(log.find("Login getControlConnect() error:"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrel::clients
