// The account, one-time-password and second-factor methods through the
// websocket of the real `client` program, against the reference controller's
// demo users; and the HTTP ticker route.

#include <openssl/evp.h>

#include <algorithm>
#include <regex>
#include <set>

#include "client-api/api/account.hpp"
#include "client-api/api/live_sidecar_test.hpp"
#include "testing/controller/organisation.hpp"

namespace tavrel::api::live {
namespace {

using namespace std::chrono_literals;

// The six-digit code of `secret` for now, computed by the controller's own
// TOTP. Near the end of a 30-second step the next step is awaited, so the
// sidecar checks the code in the step it was made for.
std::string currentCode(const std::string& secret) {
  auto now = std::chrono::system_clock::now();
  const auto intoStep = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() % 30;
  if (intoStep >= 27) {
    std::this_thread::sleep_for(std::chrono::seconds(30 - intoStep));
    now = std::chrono::system_clock::now();
  }
  auto code = refctl::totp(secret, now);
  if (!code) throw std::runtime_error("not a Base32 secret");
  return *code;
}

std::string otherCode(const std::string& code) {
  char text[8];
  std::snprintf(text, sizeof text, "%06d", (std::stoi(code) + 1) % 1000000);
  return text;
}

std::string base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("not Base64");
  out.resize(static_cast<std::size_t>(n) - std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
  return out;
}

// AES-192-CBC with PKCS#7 under the channel key and IV of the deployment.
std::string channelDecrypt(const std::string& cipher) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto& key = settings().channelKey;
  const auto& iv = settings().channelIv;
  if (key.size() != 24 || iv.size() != 16) throw std::runtime_error("unexpected channel key or IV size");
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_192_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  std::string out(cipher.size() + 16, '\0');
  int n = 0, tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
    throw std::runtime_error("does not decrypt");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

TEST(EditPasswordNotice, LevelWithoutLengthOrWithoutNotice) {
  EXPECT_EQ(detail::editPasswordNotice(1, 8), "您的密码强度过低，密码不能为空");
  EXPECT_EQ(detail::editPasswordNotice(4, 12),
            "您的密码强度过低，密码不能为空，密码长度不得低于12个字符，必须包含小写字母 (a-z) 、大写字母 (A-Z) 以及数 "
            "(0-9)，包含特殊字符(!@#$%^&*)");
  EXPECT_EQ(detail::editPasswordNotice(5, 8), "");
}

class AccountTest : public LiveTest {
 protected:
  // Logs `account` in up to the point where the controller asks for the
  // second factor.
  void loginAwaitingSecondFactor(const std::string& account) {
    auto r = login(account);
    ASSERT_EQ(r["data"], 7) << r.dump();
    ASSERT_EQ(r["error"], "") << r.dump();
  }
  // The code the controller sent to `account` last.
  std::string sentCode(const std::string& account) {
    auto codes = adminGet("/codes");
    if (!codes.contains(account)) return "";
    return codes[account];
  }
  void setFaults(const json& patch) { adminPost("/faults", patch); }

  // GET /ticker of the sidecar: HTTP status and the JSON answer.
  std::pair<unsigned, json> ticker() {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, "/ticker", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), json::parse(res.body())};
  }
};

TEST_F(AccountTest, SecondFactorBySmsAndMailCompletesTheLogin) {
  const struct {
    const char* account;
    const char* sendMethod;
  } cases[] = {{"sms", "SendSMSCode"}, {"mail", "SendMailCode"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    loginAwaitingSecondFactor(c.account);
    // What the login page asks before it opens the second-factor dialog.
    auto profile = channel.call("UserInfo");
    EXPECT_EQ(profile["code"], 0) << profile.dump();
    EXPECT_EQ(profile["data"]["account"], c.account);
    auto config = channel.call("DoubleAuthConfig");
    EXPECT_EQ(config["data"].dump(), R"({"mail":true,"sms":true})");

    auto sent = channel.call(c.sendMethod);
    ASSERT_EQ(sent["code"], 0) << sent.dump();
    ASSERT_EQ(sent["error"], "");
    const std::string code = sentCode(c.account);
    ASSERT_EQ(code.size(), 6u);

    // A wrong code keeps the pending check: the right one still completes it.
    auto wrong = channel.call("CheckCode", json{{"code", otherCode(code)}});
    EXPECT_EQ(wrong["code"], 5507) << wrong.dump();
    EXPECT_EQ(wrong["error"], "验证码错误");
    EXPECT_EQ(wrong["systemMsg"], "验证码错误");
    auto right = channel.call("CheckCode", json{{"code", code}});
    EXPECT_EQ(right["code"], 0) << right.dump();
    EXPECT_EQ(right["error"], "");
    EXPECT_TRUE(right["data"].is_null());

    // The session token of the check is in use: methods beyond the profile work.
    auto list = channel.call("GatewayList");
    EXPECT_EQ(list["code"], 0) << list.dump();
    // Nothing is pending any more.
    auto again = channel.call(c.sendMethod);
    EXPECT_NE(again["systemMsg"].get<std::string>().find("please login first"), std::string::npos) << again.dump();
    EXPECT_EQ(requests("user.sendCode").size(), 1u);
    adminPost("/records/clear", json::object());
  }
}

TEST_F(AccountTest, SecondFactorFailuresCarryTheirResultCodes) {
  // A key that has expired, then one the controller no longer knows.
  editData([](json& d) { d["doubleAuth"]["keySeconds"] = -1; });
  loginAwaitingSecondFactor("sms");
  auto expired = channel.call("CheckCode", json{{"code", "123456"}});
  EXPECT_EQ(expired["code"], 5506) << expired.dump();
  EXPECT_EQ(expired["error"], "验证码错误");
  EXPECT_EQ(expired["systemMsg"], "expire key");
  auto unknown = channel.call("CheckCode", json{{"code", "123456"}});
  EXPECT_EQ(unknown["code"], 5507) << unknown.dump();
  EXPECT_EQ(unknown["systemMsg"], "invalid key");

  // The controller's other refusals of a check, each with its code.
  editData([](json& d) { d["doubleAuth"]["keySeconds"] = 300; });
  loginAwaitingSecondFactor("sms");
  const struct {
    const char* text;
    int code;
  } refusals[] = {
      {"invalid otp", 5508},
      {"请联系管理员开启二次验证短信验证", 5502},
      {"请联系管理员开启二次验证电子邮箱验证", 5503},
      {"请联系管理员配置二次验证电子邮箱配置参数", 5505},
      {"请联系管理员配置二次验证短信验证配置参数", 5504},
      {"请联系管理员配置您的邮箱地址", 5500},
      {"请联系管理员配置您的联系电话", 5501},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    setFaults(json{{"replyPatch", {{"error", r.text}}}, {"only", {"user.checkCode"}}});
    auto reply = channel.call("CheckCode", json{{"code", "123456"}});
    EXPECT_EQ(reply["code"], r.code) << reply.dump();
    EXPECT_EQ(reply["error"], "验证码错误");
    EXPECT_EQ(reply["systemMsg"], r.text);
  }
  adminPost("/faults/clear", json::object());

  // A code typed as a number is not a CodeReq: nothing reaches the controller.
  const auto checksBefore = requests("user.checkCode").size();
  auto badBody = channel.call("CheckCode", json{{"code", 123456}});
  EXPECT_EQ(badBody["systemMsg"], "JSON 解析异常") << badBody.dump();
  EXPECT_EQ(requests("user.checkCode").size(), checksBefore);

  // A user without a phone number: the controller refuses to send, and the
  // reason travels as the detail.
  loginAwaitingSecondFactor("nophone");
  auto noPhone = channel.call("SendSMSCode");
  EXPECT_NE(noPhone["code"], 0);
  EXPECT_EQ(noPhone["systemMsg"], "send double auth code error: 请联系管理员配置您的联系电话") << noPhone.dump();
}

TEST_F(AccountTest, ProfileAndExpiredToken) {
  auto before = channel.call("CheckUserToken");
  EXPECT_EQ(before["code"], 4001) << before.dump();

  ASSERT_EQ(login("demo")["code"], 0);
  for (const char* method : {"UserInfo", "CheckUserToken"}) {
    SCOPED_TRACE(method);
    auto r = channel.call(method);
    ASSERT_EQ(r["code"], 0) << r.dump();
    const auto& p = r["data"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"header", "name", "account", "mobile", "email", "deviceName",
                                              "lastLoginTime", "score"}));
    EXPECT_EQ(p["account"], "demo");
    EXPECT_EQ(p["name"], "Demo User");
    EXPECT_EQ(p["mobile"], "13800000001");
    EXPECT_EQ(p["email"], "demo@example.com");
    EXPECT_FALSE(p["deviceName"].get<std::string>().empty());
  }

  // A profile without members reads as empty texts and zeros; without a
  // profile at all the operation fails.
  json emptied = json::object();  // a merge patch: null removes the member
  for (const char* member : {"header", "Name", "Account", "Phone", "Emil", "LastLoginTime", "Score"})
    emptied[member] = nullptr;
  setFaults(json{{"replyPatch", {{"info", emptied}}}, {"only", {"user.info"}}});
  auto bare = channel.call("UserInfo");
  ASSERT_EQ(bare["code"], 0) << bare.dump();
  EXPECT_EQ(bare["data"]["account"], "");
  EXPECT_EQ(bare["data"]["score"], 0);
  EXPECT_FALSE(bare["data"]["deviceName"].get<std::string>().empty());
  setFaults(json{{"replyPatch", {{"info", nullptr}}}, {"only", {"user.info"}}});
  auto none = channel.call("UserInfo");
  EXPECT_EQ(none["systemMsg"], "UserInfo(): resp == nil") << none.dump();
  EXPECT_TRUE(none["data"].is_null());
  adminPost("/faults/clear", json::object());

  setFaults(json{{"expireToken", true}});
  for (const char* method : {"UserInfo", "CheckUserToken"}) {
    SCOPED_TRACE(method);
    auto r = channel.call(method);
    EXPECT_EQ(r["code"], 4001) << r.dump();
    EXPECT_EQ(r["error"], "get user info error: Login failed, please log in again!");
    EXPECT_EQ(r["systemMsg"], "expired token");
    EXPECT_TRUE(r["data"].is_null());
  }
}

TEST_F(AccountTest, OneTimePasswordEnrolment) {
  ASSERT_EQ(login("demo")["code"], 0);
  auto off = channel.call("CheckAccountOTP", json{{"account", "demo"}});
  EXPECT_EQ(off["code"], 0);
  EXPECT_EQ(off["data"], false);

  const std::regex uri("otpauth://totp/tavrel-demo\\?secret=([A-Za-z]{32})&issuer=demo");
  auto first = channel.call("EnableUserOTP");
  std::smatch m;
  const std::string firstUri = first["data"];
  ASSERT_TRUE(std::regex_match(firstUri, m, uri)) << first.dump();
  const std::string firstSecret = m[1];
  auto second = channel.call("EnableUserOTP");
  const std::string secondUri = second["data"];
  ASSERT_TRUE(std::regex_match(secondUri, m, uri)) << second.dump();
  const std::string secret = m[1];
  ASSERT_NE(secret, firstSecret);

  // Only the last secret is pending; a wrong code switches nothing on.
  auto stale = channel.call("OpenUserOTP", json{{"code", currentCode(firstSecret)}});
  auto wrong = channel.call("OpenUserOTP", json{{"code", otherCode(currentCode(secret))}});
  for (const auto& r : {stale, wrong}) {
    EXPECT_EQ(r["code"], 5508) << r.dump();
    EXPECT_EQ(r["error"], "code invalid");
  }
  EXPECT_TRUE(requests("user.updateOTP").empty());

  auto opened = channel.call("OpenUserOTP", json{{"code", currentCode(secret)}});
  ASSERT_EQ(opened["code"], 0) << opened.dump();
  EXPECT_EQ(opened["error"], "");
  const auto data = adminGet("/data");
  for (const auto& u : data["users"])
    if (u["account"] == "demo") {
      EXPECT_EQ(u.value("otpSecret", ""), secret);
    }
  EXPECT_EQ(channel.call("CheckAccountOTP", json{{"account", "demo"}})["data"], true);

  // The next login needs the code of the enrolled secret.
  EXPECT_EQ(login("demo")["code"], 5507);
  auto withCode = login("demo", kDemoPassword, 1, currentCode(secret));
  ASSERT_EQ(withCode["code"], 0) << withCode.dump();

  auto closed = channel.call("CloseUserOTP");
  EXPECT_EQ(closed["code"], 0) << closed.dump();
  EXPECT_EQ(channel.call("CheckAccountOTP", json{{"account", "demo"}})["data"], false);
}

TEST_F(AccountTest, PasswordChangeRefusalsAndProfileEdit) {
  ASSERT_EQ(login("change")["data"], 6);  // the controller demands a new password
  const struct {
    const char* oldPassword;
    const char* newPassword;
    const char* error;
  } refusals[] = {
      {"not-the-password", "Strong-Pass-42", "密码错误"},
      {kDemoPassword, "abc", "您的密码强度过低，密码不能为空，密码长度不得低于8个字符"},
      {kDemoPassword, "lowercase-only",
       "您的密码强度过低，密码不能为空，密码长度不得低于8个字符，必须包含小写字母 (a-z) 、大写字母 (A-Z) 以及数 (0-9)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.newPassword);
    auto reply = channel.call("UserEditPassword", json{{"old", r.oldPassword}, {"new", r.newPassword}});
    EXPECT_EQ(reply["code"], 5592) << reply.dump();
    EXPECT_EQ(reply["error"], r.error);
  }
  auto changed = channel.call("UserEditPassword", json{{"old", kDemoPassword}, {"new", "Strong-Pass-42"}});
  ASSERT_EQ(changed["code"], 0) << changed.dump();
  auto relogin = login("change", "Strong-Pass-42");
  ASSERT_EQ(relogin["data"], 0) << relogin.dump();

  // A number or address of the wrong form is refused before anything is
  // sent; the number is checked first.
  const struct {
    const char* mobile;
    const char* email;
    const char* refusal;
  } badForms[] = {{"12345", "not-a-mail", "手机号校验失败"}, {"", "not-a-mail", "邮箱效验失败 "}};
  for (const auto& f : badForms) {
    auto reply = channel.call("UserEditInfo", json{{"name", "N"}, {"mobile", f.mobile}, {"email", f.email}});
    EXPECT_EQ(reply["systemMsg"], f.refusal) << reply.dump();
  }
  EXPECT_TRUE(requests("user.edit").empty());
  auto edited = channel.call("UserEditInfo",
                             json{{"name", "New Name"}, {"mobile", "13900000009"}, {"email", "new@example.com"}});
  ASSERT_EQ(edited["code"], 0) << edited.dump();
  auto profile = channel.call("UserInfo")["data"];
  EXPECT_EQ(profile["name"], "New Name");
  EXPECT_EQ(profile["mobile"], "13900000009");
  EXPECT_EQ(profile["email"], "new@example.com");
}

TEST_F(AccountTest, TickerBeforeAndAfterLogin) {
  auto [status, answer] = ticker();
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(answer["code"], -1);
  EXPECT_EQ(answer["msg"], "get user info error: Login failed, please log in again!invalid token provided");
  EXPECT_TRUE(answer["data"].is_null());
  auto branch = channel.call("ClientTicker");
  EXPECT_EQ(branch["code"], 5594);
  EXPECT_EQ(branch["error"], "服务调用失败");
  EXPECT_EQ(branch["systemMsg"], "get user info error: Login failed, please log in again!invalid token provided");

  ASSERT_EQ(login("demo")["code"], 0);
  const std::string sn = logins().back()["body"]["sn"];
  ASSERT_FALSE(sn.empty());
  std::tie(status, answer) = ticker();
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(answer["code"], 0) << answer.dump();
  EXPECT_EQ(answer["msg"], "");
  // Base64 twice: the JSON writes the Base64 text of the encrypted record as bytes.
  const std::string inner = base64Decode(answer["data"]);
  const auto record = json::parse(channelDecrypt(base64Decode(inner)));
  EXPECT_EQ(record, (json{{"account", "demo"}, {"sn", sn}}));

  branch = channel.call("ClientTicker");
  EXPECT_EQ(branch["code"], 0) << branch.dump();
  EXPECT_EQ(branch["data"].dump(), json({{"account", "demo"}, {"sn", sn}}).dump());
}

TEST_F(AccountTest, LogoutEndsTheProgramWithoutReply) {
  ASSERT_EQ(login("demo")["code"], 0);
  ASSERT_EQ(adminGet("/tokens").size(), 1u);

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/dll");
  auto frame = hander::sealFrame(json{{"method", "UserLogout"}, {"reqId", "bye"}, {"body", "{}"}}.dump(),
                                 hander::ChannelKeys{settings().channelKey, settings().channelIv});
  ASSERT_TRUE(frame.ok());
  ws.text(true);
  ws.write(asio::buffer(*frame));

  EXPECT_EQ(sidecar->waitExit(), 0);
  // The connection ends without any frame: no reply was written.
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_TRUE(ec) << beast::buffers_to_string(buffer.data());
  // The controller got the logout frame and forgot the session (it handles
  // the frame on its own thread).
  for (int i = 0; i < 500 && !adminGet("/tokens").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(adminGet("/tokens").size(), 0u);
  bool logoutFrame = false;
  for (int i = 0; i < 500 && !logoutFrame; ++i) {
    for (const auto& f : frames())
      if (f["type"] == 7) logoutFrame = true;
    if (!logoutFrame) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logoutFrame);
  EXPECT_NE(sidecar->log().find("call api.UserLogout()"), std::string::npos);
}

// After a login with a second factor and an enrolment, no log line holds a
// password, a code, the secret, a token, a key or the channel's keys.
TEST_F(AccountTest, LogCarriesNoSecrets) {
  const std::string password = "Pw-account-test-7c1e";
  const std::string newPassword = "New-Pw-account-93ab";
  editData([&](json& d) {
    for (auto& u : d["users"])
      if (u["account"] == "sms") u["password"] = password;
  });
  auto first = login("sms", password);
  ASSERT_EQ(first["data"], 7) << first.dump();
  ASSERT_EQ(channel.call("SendSMSCode")["code"], 0);
  const std::string smsCode = sentCode("sms");
  ASSERT_EQ(channel.call("CheckCode", json{{"code", smsCode}})["code"], 0);
  ASSERT_EQ(channel.call("UserEditPassword", json{{"old", password}, {"new", newPassword}})["code"], 0);

  const std::string uri = channel.call("EnableUserOTP")["data"];
  const std::string secret = uri.substr(uri.find("secret=") + 7, 32);
  const std::string otpCode = currentCode(secret);
  ASSERT_EQ(channel.call("OpenUserOTP", json{{"code", otpCode}})["code"], 0);
  ASSERT_EQ(channel.call("UserInfo")["code"], 0);
  ASSERT_EQ(channel.call("ClientTicker")["code"], 0);
  const std::string sn = channel.call("DeviceInfo")["data"]["sn"];

  const std::string log = sidecar->logWith("Method[DeviceInfo]");  // up to the last reply
  ASSERT_NE(log.find("Method[OpenUserOTP]"), std::string::npos);
  for (const auto& s : {password, newPassword, secret, settings().channelKey, settings().channelIv, settings().knockKey})
    EXPECT_EQ(log.find(s), std::string::npos) << s;
  // The secret in any letter case (it is read as Base32 after upper-casing).
  std::string upper = secret;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(log.find(upper), std::string::npos);
  for (const auto& code : {smsCode, otpCode}) {
    const std::regex alone("(^|[^0-9])" + code + "([^0-9]|$)");
    EXPECT_FALSE(std::regex_search(log, alone)) << code;
  }
  // Session tokens and second-factor keys are long hexadecimal texts; the
  // only such texts a line may hold are the build revision and the serial.
  const std::regex hex("[0-9a-f]{24,}");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("SDK VERSION:") != std::string::npos) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), hex), end; it != end; ++it)
      EXPECT_EQ(it->str(), sn) << line;
  }
}

}  // namespace
}  // namespace tavrel::api::live
