/*
 * Exercises login, access check, logout and Close against the reference controller. Accounts with
 * fixed behaviour produce the different reply codes, and fault switches produce replies that are
 * broken, of the wrong type or absent. Besides the returned result, the tests look at the state a
 * reply leaves behind (token, pending key, gateway) and at the frames the controller recorded.
 */
#include "client-api/internal/clients/session_frames.hpp"

#include <gtest/gtest.h>

#include "client-api/internal/clients/control_channel.hpp"
#include "client-api/internal/clients/control_test_peer.hpp"
#include "client-api/internal/gateway/gateway.hpp"
#include "client-api/internal/wireguard/wireguard.hpp"
#include "client-api/utils/host_info.hpp"
#include "client-api/utils/platform/platform.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::clients {
namespace {

using testpeer::ControllerTest;
using testpeer::run;

Map loginRequest(const std::string& account, const std::string& password) {
  return Map{{"account", account}, {"password", password}, {"method", 1}, {"code", ""},
             {"appPlat", "windows"}, {"appVersion", "1.3.13"}, {"sn", "test-sn"}};
}

// Takes the strings by value so that the coroutine owns them while it is suspended. A failed
// connection gives result -2, which doLoginReq never returns, so it cannot be mistaken for a login
// outcome.
asio::awaitable<LoginResult> login(std::string account, std::string password = "Demo1234") {
  auto conn = co_await detail::getControlConnect();
  if (!conn.ok()) co_return LoginResult{-2, 0, conn.error()};
  co_return co_await doLoginReq(*conn.value(), loginRequest(account, password), kTypeLogin);
}

std::string text(const LoginResult& r) { return r.error ? r.error->message() : std::string("<none>"); }

using SessionFrames = ControllerTest;

// The successful login has to stay the last row, because the checks after the loop look at the
// state it leaves. Account "odd" is answered with code 8 and shows that the result is then -1.
// Both "demo" with a wrong password and "otp" are answered with -1; only the message text
// separates 4999 from 5507.
TEST_F(SessionFrames, LoginReplyCodesMapToResults) {
  const struct {
    const char* account;
    const char* password;
    int result;
    int errCode;
    const char* error;  // nullptr: none
  } cases[] = {
      {"restricted", "Demo1234", 1, 4005, "Restricted login"},
      {"code2", "Demo1234", 2, 4002, "请使用指定终端登录"},  // the reply's doubleAuthKey text
      {"iplock", "Demo1234", 3, 4003, "ip lock"},
      {"locked", "Demo1234", 4, 4004, "account lock"},
      {"code5", "Demo1234", 5, 4005, "账号已过期"},
      {"iam", "Demo1234", 11, 5099, "IAM节点网络连接异常"},
      {"odd", "Demo1234", -1, 4999, "server response error"},  // code 8 is no code of the table
      {"demo", "wrong", -1, 4999, "账号或密码错误"},
      {"otp", "Demo1234", -1, 5507, "invalid otp"},
      {"demo", "Demo1234", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = run(login(c.account, c.password));
    EXPECT_EQ(r.result, c.result) << c.account;
    EXPECT_EQ(r.errCode, c.errCode) << c.account;
    EXPECT_EQ(text(r), c.error ? c.error : "<none>") << c.account;
  }
  // Code 0 without a gateway: token kept, no gateway in use.
  EXPECT_FALSE(GetToken().empty());
  EXPECT_FALSE(detail::tokenIsTemp());
  EXPECT_EQ(gateway::UseGatewayId(), 0);
}

// Follows the gateway from the login reply into the tunnel configuration, where its address
// appears as the endpoint line.
TEST_F(SessionFrames, LoginWithGatewayMakesItTheGatewayInUse) {
  const auto r = run(login("gateway"));
  ASSERT_EQ(r.result, 0) << text(r);
  EXPECT_EQ(gateway::UseGatewayId(), 1);
  const auto cfg = wireguard::GetConfig();
  ASSERT_FALSE(cfg.error);
  EXPECT_NE(cfg.config.find("AllowedIPs = 10.66.0.0/24\n"), std::string::npos) << cfg.config;
  EXPECT_EQ(cfg.endPoint, "Endpoint = 127.0.0.21:51820");
}

// Goes through the three replies that carry a temporary token: 6, 7 and 10. The last two must
// leave a second-factor key as well.
TEST_F(SessionFrames, TemporaryTokensAndSecondFactorKey) {
  auto r = run(login("change"));
  EXPECT_EQ(std::tie(r.result, r.errCode), std::make_tuple(6, 4006));
  EXPECT_EQ(text(r), "edit password");
  EXPECT_TRUE(detail::tokenIsTemp());

  // Emptied first, so that a key found afterwards can only come from this login. The same is done
  // before the next one.
  SetDoubleAuthCodeKey("");
  r = run(login("sms"));
  EXPECT_EQ(std::tie(r.result, r.errCode), std::make_tuple(7, 4007));
  EXPECT_EQ(text(r), "double auth");
  EXPECT_FALSE(GetDoubleAuthCodeKey().empty());
  EXPECT_TRUE(detail::tokenIsTemp());

  SetDoubleAuthCodeKey("");
  r = run(login("oldclient"));
  EXPECT_EQ(std::tie(r.result, r.errCode), std::make_tuple(10, 4010));
  EXPECT_EQ(text(r), "App Version is too low.");
  EXPECT_FALSE(GetDoubleAuthCodeKey().empty());
}

// Each fault leads to a different way out of doLoginReq: a method frame with an error text, a
// frame type that is neither of the two expected, a body that is no JSON, and no reply at all. The
// faults are cleared in between so that each acts alone.
TEST_F(SessionFrames, FailureRepliesToALogin) {
  ASSERT_FALSE(ctl->setFaults({{"loginFailure", "账号已禁用"}}));
  auto r = run(login("demo"));
  EXPECT_EQ(std::tie(r.result, r.errCode), std::make_tuple(-1, 4999));
  EXPECT_EQ(text(r), "system error\xEF\xBC\x9A账号已禁用");

  ctl->clearFaults();
  ASSERT_FALSE(ctl->setFaults({{"wrongType", true}}));  // a logout-type frame back
  r = run(login("demo"));
  EXPECT_EQ(std::tie(r.result, r.errCode), std::make_tuple(-1, 4999));
  EXPECT_EQ(text(r), "server response error");

  ctl->clearFaults();
  ASSERT_FALSE(ctl->setFaults({{"invalidJson", true}}));
  r = run(login("demo"));
  EXPECT_EQ(std::tie(r.result, r.errCode), std::make_tuple(-1, 4001));
  // The label "decode json " ends in a space and the wrapping adds ": ", hence the space before
  // the colon. Only this start is compared, as the rest is the parser's own text.
  EXPECT_EQ(text(r).rfind("decode json : ", 0), 0u) << text(r);

  ctl->clearFaults();
  // The clock records the durations it is asked for, so the whole schedule can be compared without
  // sitting through it; the reply waits alone add up to 30 + 15 + 7.5 = 52.5 s.
  testpeer::ScheduleClock shrunk(1000);
  base::ScopedClock scoped(shrunk);
  ASSERT_FALSE(ctl->setFaults({{"neverReply", true}}));
  r = run(login("demo"));
  EXPECT_EQ(std::tie(r.result, r.errCode), std::make_tuple(-1, 4001));
  EXPECT_EQ(text(r), "read reply: read timeout");
  using namespace std::chrono_literals;
  // The write's deadline, then the reply waits.
  EXPECT_EQ(shrunk.waits(), (std::vector<std::chrono::steady_clock::duration>{30s, 30s, 15s, 7500ms}));
}

TEST_F(SessionFrames, AccessCheckBeforeAndAfterLogin) {
  ASSERT_FALSE(run(TerminalAccessCheck()));
  // Neither frame is answered, so both may be recorded only after the call has returned.
  auto f = framesAtLeast(2);
  ASSERT_EQ(f.size(), 2u) << f.dump();
  int checks = 0, pings = 0;
  for (const auto& frame : f) {
    EXPECT_EQ(frame["type"], 3);
    const auto& body = frame["body"];
    EXPECT_TRUE(body.contains("env"));
    EXPECT_TRUE(body.contains("sn"));
    // The ping runs beside the check and the frames may arrive in either order, so they are told
    // apart by the "token" entry and not by position.
    if (body.contains("token")) {
      ++pings;
      EXPECT_EQ(body["token"], "");  // no session yet
    } else {
      ++checks;
      EXPECT_EQ(body.size(), 2u);
    }
  }
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(pings, 1);

  ASSERT_EQ(run(login("demo")).result, 0);
  // Drops the login and the two frames from before, leaving only what the second access check
  // sends.
  ctl->clearRecords();
  ASSERT_FALSE(run(TerminalAccessCheck()));
  f = framesAtLeast(1);
  ASSERT_EQ(f.size(), 1u) << f.dump();
  // The wait above ends as soon as one frame is there. This second look, once things have settled,
  // shows that no separate access check followed the ping.
  f = framesSettled();
  ASSERT_EQ(f.size(), 1u) << f.dump();
  EXPECT_EQ(f[0]["type"], 3);
  EXPECT_EQ(f[0]["body"]["token"], "***");  // the controller masks what it records
  EXPECT_TRUE(f[0]["body"].contains("env"));
}

TEST_F(SessionFrames, CloseWithoutATokenOnlyDropsTheDialer) {
  // No token yet: nothing is sent, the dialer goes.
  ASSERT_FALSE(run(ConnectControl()));
  // The dialer must exist first, or its absence after Close would prove nothing.
  ASSERT_TRUE(detail::sharedControlPool());
  ASSERT_FALSE(run(Close()));
  EXPECT_FALSE(detail::sharedControlPool());
  EXPECT_TRUE(framesSettled().empty());
}

// With a session, Close sends one logout frame before the dialer goes, carrying the token and the
// serial.
TEST_F(SessionFrames, CloseWithATokenSendsTheLogout) {
  ASSERT_EQ(run(login("demo")).result, 0);
  ctl->clearRecords();
  ASSERT_FALSE(run(Close()));
  EXPECT_FALSE(detail::sharedControlPool());
  auto f = framesAtLeast(1);
  ASSERT_EQ(f.size(), 1u) << f.dump();
  EXPECT_EQ(f[0]["type"], 7);
  EXPECT_EQ(f[0]["body"]["token"], "***");
  EXPECT_TRUE(f[0]["body"].contains("sn"));

  // The first Close gave up the token, so the second finds no session to end.
  ctl->clearRecords();
  ASSERT_FALSE(run(Close()));  // a second Close sends nothing
  EXPECT_TRUE(framesSettled().empty());
}

// A machine that will not tell its host facts.
class SilentMachine final : public platform::Platform {
 public:
  // This is the message the logout test expects; the other calls fail with different texts, so the
  // test can tell which lookup stopped it.
  errs::Result<platform::HostFacts> hostFacts() const override { return errs::Error("no host facts"); }
  errs::Result<std::string> machineId() const override { return errs::Error("no serial"); }
  errs::Result<std::vector<platform::NetInterface>> interfaces() const override { return errs::Error("none"); }
  errs::Result<std::vector<platform::InterfaceAddress>> addresses(const platform::NetInterface&) const override {
    return errs::Error("none");
  }
};

TEST_F(SessionFrames, LogoutWithoutDeviceInformationSendsNothing) {
  SilentMachine machine;
  platform::ScopedPlatform scoped(machine);
  // Device facts are cached, so values read from the real machine earlier would hide the silent
  // one. The reset after the call keeps the failed lookup from staying behind.
  utils::detail::resetHostCachesForTest();
  // The lambda captures nothing, so the coroutine does not depend on the closure object while it
  // is suspended. Logout leaves the connection open, unlike doLoginReq, so it is closed here.
  auto err = run([]() -> asio::awaitable<errs::MaybeError> {
    auto conn = co_await detail::getControlConnect();
    if (!conn.ok()) co_return conn.error();
    auto e = co_await Logout(*conn.value(), "a-token");
    conn.value()->Close();
    co_return e;
  }());
  utils::detail::resetHostCachesForTest();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "no host facts");
  EXPECT_TRUE(framesSettled().empty());
}

}  // namespace
}  // namespace tavrel::clients
