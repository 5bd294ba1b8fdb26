/*
 * Runs the user requests against the reference controller and checks both ends: what the call
 * returns, and what the controller stored or recorded. The table tests patch the replies with
 * text, null or odd numbers to pin down how leniently the fields are read. The second-factor tests
 * first log in with accounts that are answered with errCode 4007, since that reply stores the key
 * the calls need.
 */
#include "client-api/internal/clients/requests_user.hpp"

#include <gtest/gtest.h>

#include "client-api/internal/clients/requests_test_fixture.hpp"
#include "client-api/internal/gateway/gateway.hpp"
#include "client-api/internal/wireguard/wireguard.hpp"

namespace tavrel::clients {
namespace {

using reqtest::json;
using reqtest::run;
using reqtest::text;

using UserRequests = reqtest::RequestsTest;

// Reads the account from the controller's own data, so a test sees what was really stored and not
// just what the reply said. Gives a null JSON value when there is no such account.
json demoUser(const refctl::Controller& c) {
  const auto data = c.data();
  for (const auto& u : data["users"])
    if (u["account"] == "demo") return u;
  return json();
}

// The order of the rows matters: the last one changes the password, while the rows before it still
// send the demo password as the old one. In "level without length" only the reply is patched; the
// controller has still refused "weak", so the stored password stays valid for the rows that
// follow.
TEST_F(UserRequests, PasswordChangeGivesTheStrengthNoticeOnlyForACompletePair) {
  loginOk("demo");
  const struct {
    const char* name;
    const char* oldPw;
    const char* newPw;
    json patch;
    std::int64_t level, length;
    const char* error;
  } cases[] = {
      {"too short", reqtest::kDemoPassword, "weak", json::object(), 2, 8, nullptr},
      {"no digit", reqtest::kDemoPassword, "abcdefghIJ", json::object(), 3, 8, nullptr},
      {"numbers as text", reqtest::kDemoPassword, "weak", {{"level", "4"}, {"long", "12"}}, 4, 12, nullptr},
      {"level without length", reqtest::kDemoPassword, "weak", {{"long", nullptr}}, 0, 0, nullptr},
      {"wrong old password", "wrong", "Stronger123", json::object(), 0, 0, "原密码错误"},
      {"taken", reqtest::kDemoPassword, "Stronger123", json::object(), 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    patchReply("user.editPassword", c.patch);
    const auto r = run(UserEditPassword(c.oldPw, c.newPw));
    EXPECT_EQ(r.level, c.level) << c.name;
    EXPECT_EQ(r.length, c.length) << c.name;
    EXPECT_EQ(text(r.error), c.error ? c.error : "<none>") << c.name;
  }
  EXPECT_EQ(demoUser(*ctl)["password"], "Stronger123");
  const auto sent = requests("user.editPassword");
  // The controller masks passwords in its records, so the stored user above is the place to check
  // the value itself.
  EXPECT_EQ(sent.back()["body"]["old"], "***");
  EXPECT_EQ(sent.back()["body"]["new"], "***");
}

TEST_F(UserRequests, InfoIsTheReplysObject) {
  loginOk("demo");
  auto r = run(UserInfo());
  EXPECT_FALSE(r.errors.user);
  EXPECT_FALSE(r.errors.detail);
  EXPECT_EQ(r.value.GetString("Name"), "Demo User");
  EXPECT_EQ(r.value.GetString("Account"), "demo");
  EXPECT_EQ(r.value.GetString("Phone"), "13800000001");

  // A field of the wrong kind is no error: the text reads as a null map and the call still
  // succeeds.
  patchReply("user.info", {{"info", "not an object"}});
  r = run(UserInfo());
  EXPECT_FALSE(r.errors.user);
  EXPECT_TRUE(r.value.IsNull());
}

// The last row patches the flag of an account that has one-time passwords on, so false there can
// only come from the null. No row needs a login.
TEST_F(UserRequests, AccountOtpFlagIsReadLeniently) {
  const struct {
    const char* account;
    json patch;
    bool enabled;
  } cases[] = {
      {"otp", json::object(), true},
      {"demo", json::object(), false},
      {"demo", {{"enable", "1"}}, true},
      {"demo", {{"enable", "true"}}, false},  // a text is read as a number
      {"demo", {{"enable", 2}}, true},
      {"otp", {{"enable", nullptr}}, false},
  };
  for (const auto& c : cases) {
    patchReply("user.checkOTP", c.patch);
    const auto r = run(CheckAccountOTP(c.account));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.enabled) << c.account << " " << c.patch.dump();
  }
  // The last row asked about "otp", so that is the account in the newest request.
  EXPECT_EQ(requests("user.checkOTP").back()["body"]["account"], "otp");
}

TEST_F(UserRequests, ProfileAndOtpSettingReachTheController) {
  loginOk("demo");
  ASSERT_FALSE(run(UserEditInfo("Neu Name", "13900000009", "neu@example.com")));
  auto u = demoUser(*ctl);
  EXPECT_EQ(u["name"], "Neu Name");
  EXPECT_EQ(u["mobile"], "13900000009");
  EXPECT_EQ(u["email"], "neu@example.com");

  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  ASSERT_FALSE(run(OpenUserOTP(secret)));
  // The secret is compared in the controller's data, then must be gone from it once the setting is
  // switched off.
  EXPECT_EQ(demoUser(*ctl)["otpSecret"], secret);
  ASSERT_FALSE(run(CloseUserOTP()));
  EXPECT_FALSE(demoUser(*ctl).contains("otpSecret"));

  // This is a copy of the records taken before the refused secret below is sent, which would
  // otherwise count as a third request.
  const auto sent = requests("user.updateOTP");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"]["enable"], true);
  EXPECT_EQ(sent[1]["body"]["enable"], false);
  EXPECT_FALSE(sent[1]["body"].contains("secret"));
  // The controller checks the secret itself.
  EXPECT_EQ(text(run(OpenUserOTP("not base32!"))), "invalid secret");
}

TEST_F(UserRequests, SecondFactorNeedsAPendingKeyAndSendsNothingWithout) {
  // The key lives in a process-wide static, so the test empties it itself and does not depend on
  // which tests ran before.
  SetDoubleAuthCodeKey("");
  EXPECT_EQ(text(run(SendDoubleAuthCode(kDoubleAuthSms))), "please login first");
  EXPECT_EQ(text(run(CheckDoubleAuthCode("123456"))), "please login first");
  EXPECT_TRUE(framesSettled().empty());
}

// Walks the whole path: the login leaves a key and a temporary token, a code is requested, a wrong
// one is refused, and the right one turns the login into a full session with its gateway.
TEST_F(UserRequests, SecondFactorCompletesTheLogin) {
  const auto first = login("sms");
  ASSERT_EQ(first.errCode, 4007);
  const auto key = GetDoubleAuthCodeKey();
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(detail::tokenIsTemp());

  ASSERT_FALSE(run(SendDoubleAuthCode(kDoubleAuthSms)));
  const auto sent = requests("user.sendCode");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["body"]["type"].is_number());
  EXPECT_EQ(sent[0]["body"]["type"], 0);
  // The code exists only once the controller was asked to send it, so it is read after
  // SendDoubleAuthCode.
  const std::string code = ctl->codes()["sms"];

  // A wrong code keeps the key for another try.
  EXPECT_EQ(text(run(CheckDoubleAuthCode("wrong"))), "验证码错误");
  EXPECT_EQ(GetDoubleAuthCodeKey(), key);

  ASSERT_FALSE(run(CheckDoubleAuthCode(code)));
  EXPECT_TRUE(GetDoubleAuthCodeKey().empty());
  EXPECT_FALSE(detail::tokenIsTemp());
  EXPECT_EQ(gateway::UseGatewayId(), 1);  // the sms user's gateway
  // The gateway of the reply has to reach the tunnel configuration too, not just the id.
  EXPECT_NE(wireguard::GetConfig().config.find("127.0.0.21:51820"), std::string::npos);
  // The session token now reaches methods a temporary one does not.
  EXPECT_FALSE(run(UserInfo()).errors.user);

  // The successful check used up the key, so a further send fails locally and the number of
  // recorded frames stays the same.
  const auto before = frames().size();
  EXPECT_EQ(text(run(SendDoubleAuthCode(kDoubleAuthSms))), "please login first");
  EXPECT_EQ(frames().size(), before);
}

TEST_F(UserRequests, SecondFactorReplyIsReadLeniently) {
  loginOk("gateway");  // gateway 1 in use
  ASSERT_EQ(gateway::UseGatewayId(), 1);
  // Kept from the full login to show at the end that the token in use is another one. The mail
  // login that follows already replaces it with a temporary token.
  const auto token = GetToken();
  ASSERT_EQ(login("mail").errCode, 4007);

  // "auth" as text, no token and no gateway: the session token and the
  // gateway in use stay as they were.
  patchReply("user.checkCode", {{"auth", "1"}});
  ASSERT_FALSE(run(CheckDoubleAuthCode("anything")));
  EXPECT_TRUE(GetDoubleAuthCodeKey().empty());
  EXPECT_TRUE(detail::tokenIsTemp());  // still the mail login's temporary token
  EXPECT_EQ(gateway::UseGatewayId(), 1);

  // A gateway object with its id as text becomes the gateway in use.
  ASSERT_EQ(login("mail").errCode, 4007);
  // The first check cleared the key, hence the second mail login above. In this reply the id "5"
  // is read as 5 and the info 3 as "3".
  patchReply("user.checkCode", {{"auth", true}, {"token", "t-from-reply"},
                                {"gateway", {{"id", "5"}, {"config", "[Interface]\n"}, {"info", 3}}}});
  ASSERT_FALSE(run(CheckDoubleAuthCode("anything")));
  EXPECT_EQ(gateway::UseGatewayId(), 5);
  EXPECT_EQ(GetToken(), "t-from-reply");
  EXPECT_EQ(wireguard::GetConfig().info, "3");
  EXPECT_NE(token, GetToken());
}

// The account has neither a phone number nor a mail address on record, so both channels are
// refused, each with the controller's own text as the error message and nothing put before it.
TEST_F(UserRequests, ControllerTextsOfTheSecondFactorPassThrough) {
  ASSERT_EQ(login("nophone").errCode, 4007);
  EXPECT_EQ(text(run(SendDoubleAuthCode(kDoubleAuthSms))), "请联系管理员配置您的联系电话");
  EXPECT_EQ(text(run(SendDoubleAuthCode(kDoubleAuthMail))), "请联系管理员配置您的邮箱地址");
  // The newest request is the mail one, and kDoubleAuthMail is 1.
  EXPECT_EQ(requests("user.sendCode").back()["body"]["type"], 1);
}

// The empty patch shows the controller's own answer, with both channels on. The other rows turn
// one channel off, once by the text "0" and once by null.
TEST_F(UserRequests, DoubleAuthChannelsAreReadLeniently) {
  const struct {
    json patch;
    bool sms, mail;
  } cases[] = {
      {json::object(), true, true},
      {{{"sms", "0"}, {"mail", "1"}}, false, true},
      {{{"sms", 1}, {"mail", nullptr}}, true, false},
  };
  for (const auto& c : cases) {
    patchReply("config.doubleAuth", c.patch);
    const auto r = run(DoubleAuthConfig());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->sms, c.sms) << c.patch.dump();
    EXPECT_EQ(r->mail, c.mail) << c.patch.dump();
  }
}

}  // namespace
}  // namespace tavrel::clients
