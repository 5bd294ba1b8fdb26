/*
 * Drives the controller's Organisation in process: a test loads a data file or builds JSON, logs a
 * user in, and passes the token from that reply to later method calls. Tokens, pending second
 * factors and edited passwords live inside the Organisation, so the order of calls within a test
 * matters, while a fresh load keeps tests apart. Settings are changed by copying data(), editing
 * the copy and giving it to replace(). Success shows as an absent "error" member in direct method
 * replies, but as an empty "error" string in the custom method wrapper. The last test covers only
 * the recorder's masking.
 */
#include "testing/controller/organisation.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "client-api/utils/otp/otp.hpp"
#include "testing/controller/recorder.hpp"

namespace tavrel::refctl {
namespace {

// Throws instead of using ASSERT, which needs a function that returns void. A thrown error ends
// only the test that called it. The organisation is loaded anew on each call, so a password
// changed in one test is not seen by another.
Organisation demo() {
  auto org = Organisation::load(TAVREL_REFCTL_DEMO_DATA);
  if (!org) throw std::runtime_error(org.error().message());
  return std::move(*org);
}

// The serial "SN-1" must stay the same as the default in call(), because a token is tied to the
// serial that logged in. Method 1 checks the built-in password and method 2 takes the LDAP path.
json loginBody(const std::string& account, const std::string& password, int method = 1, std::string code = "",
               std::string version = "1.3.13") {
  return {{"account", account}, {"password", password}, {"code", code}, {"method", method},
          {"sn", "SN-1"}, {"appVersion", version}, {"appPlat", "windows"}};
}

// `members` is taken by value, so the caller's JSON stays unchanged. An argument of {} arrives as
// JSON null, which the first operator[] write turns into an object. A different `sn` lets a test
// present a token from another device.
json call(Organisation& org, const std::string& method, json members, const std::string& token, const std::string& sn = "SN-1") {
  members["method"] = method;
  members["token"] = token;
  members["sn"] = sn;
  auto r = org.method(members);
  EXPECT_EQ(r.type, 255);
  return r.body;
}

// The codes themselves are the sidecar's TOTP (its tests hold the RFC 6238
// vectors); here only how the controller reads a secret and writes the code.
// "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ" is "12345678901234567890" in Base32, whose
// code at 1234567890 is 005924 (RFC 6238 appendix B, last six digits).
TEST(RefctlTotp, ReadsSecretsLikeTheSidecarAndKeepsLeadingZeros) {
  // With RFC 6238's 30-second step this is counter 41152263 exactly (41152263 * 30 = 1234567890),
  // the first second of a step.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1234567890));
  // The second row proves that lower case and spaces do not change the key. The result is compared
  // as text, since the number 5924 would lose the two leading zeros that a login has to send.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "005924"},
      {"gezdgnbv GY3TQOJQ gezdgnbv GY3TQOJQ", "005924"},
      {"not base32!", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [secret, code] : cases) EXPECT_EQ(totp(secret, at), code) << secret;
}

// Every login flow of the demo organisation and the reply code the sidecar maps.
TEST(RefctlLogin, DemoUsersCoverEveryReplyCode) {
  // `token` and `key` say whether that member must be non-empty. A token is not limited to code 0:
  // codes 6, 7 and 10 carry one too, and 7 and 10 add a key.
  const struct {
    const char* account;
    int code;
    bool token, key;
    const char* text;  // "message" for -1, "doubleAuthKey" for 2 and 5
  } rows[] = {
      {"demo", 0, true, false, ""},       {"restricted", 1, false, false, ""},
      {"code2", 2, false, false, "请使用指定终端登录"}, {"iplock", 3, false, false, ""},
      {"locked", 4, false, false, ""},    {"code5", 5, false, false, "账号已过期"},
      {"change", 6, true, false, ""},     {"sms", 7, true, true, ""},
      {"mail", 7, true, true, ""},        {"oldclient", 10, true, true, ""},
      {"iam", 11, false, false, ""},      {"odd", 8, false, false, ""},
      {"banned", -1, false, false, "user is banned"},
      {"nobody", -1, false, false, "账号或密码错误"},
  };
  auto org = demo();
  for (const auto& r : rows) {
    auto reply = org.login(loginBody(r.account, "Demo1234"));
    SCOPED_TRACE(r.account);
    EXPECT_EQ(reply.type, 1);
    // The fallback 99 is not in the table, so a reply without a code fails its row instead of
    // matching by chance.
    EXPECT_EQ(reply.body.value("code", 99), r.code);
    EXPECT_EQ(!reply.body.value("token", "").empty(), r.token);
    // The `key` column counts only in the last branch. Codes 2 and 5 reuse doubleAuthKey for a
    // message to the user, so it is non-empty there although their rows say false.
    if (r.code == -1) EXPECT_EQ(reply.body.value("message", ""), r.text);
    else if (r.code == 2 || r.code == 5) EXPECT_EQ(reply.body.value("doubleAuthKey", ""), r.text);
    else EXPECT_EQ(!reply.body.value("doubleAuthKey", "").empty(), r.key);
  }
}

// A secret enrolled the way the sidecar makes one (letters of both cases)
// logs in with the code the sidecar's own TOTP makes for it.
TEST(RefctlLogin, EnrolledSecretTakesTheSidecarsCode) {
  auto org = demo();
  auto token = org.login(loginBody("demo", "Demo1234")).body["token"].get<std::string>();
  const std::string secret = otp::CreateSecret();
  // An empty object is the success reply. ASSERT is used because the logins below mean nothing if
  // the secret was not stored.
  ASSERT_EQ(call(org, "user.updateOTP", {{"enable", true}, {"secret", secret}}, token), json::object());
  // The password is right but the code is empty, which proves that enrolment took effect at once
  // for the next login.
  EXPECT_EQ(org.login(loginBody("demo", "Demo1234")).body["message"], "invalid otp");
  auto code = otp::ReturnCode(secret);
  ASSERT_TRUE(code.ok()) << code.error().message();
  // ReturnCode gives a number, so it is padded back to six digits: 5924 becomes "005924". Eight
  // bytes hold the digits and the terminator.
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(*code));
  EXPECT_EQ(org.login(loginBody("demo", "Demo1234", 1, text)).body["code"], 0);
}

TEST(RefctlLogin, PasswordLdapOtpAndVersionChecks) {
  auto org = demo();
  EXPECT_EQ(org.login(loginBody("demo", "wrong")).body["message"], "账号或密码错误");
  EXPECT_EQ(org.login(loginBody("ldap", "Demo1234", 2)).body["code"], 0);
  EXPECT_EQ(org.login(loginBody("ldap", "wrong", 2)).body["message"], "LDAP认证失败: 账户或密码错误");
  // The password is correct here; the login is refused because this account does not belong to an
  // LDAP source.
  EXPECT_EQ(org.login(loginBody("demo", "Demo1234", 2)).body["message"], "当前用户不属于LDAP或AD账号源");
  EXPECT_EQ(org.login(loginBody("otp", "Demo1234", 1, "000000")).body["message"], "invalid otp");
  // This secret has to match the one the demo data holds for the account "otp", because the test
  // works out the code itself instead of asking the organisation for it.
  auto code = totp("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", std::chrono::system_clock::now());
  EXPECT_EQ(org.login(loginBody("otp", "Demo1234", 1, *code)).body["code"], 0);
  // Same user and password as a code 0 login; only the client version, 0.9.1 instead of 1.3.13,
  // turns the answer into 10.
  EXPECT_EQ(org.login(loginBody("demo", "Demo1234", 1, "", "0.9.1")).body["code"], 10);
  // The gateway user's success carries the gateway's tunnel texts.
  auto gw = org.login(loginBody("gateway", "Demo1234")).body;
  // Stops here if the member is absent: the non-const operator[] below would insert a null, and
  // reading a string from it would throw.
  ASSERT_TRUE(gw.contains("gateway"));
  EXPECT_EQ(gw["gateway"]["id"], 1);
  EXPECT_NE(gw["gateway"]["config"].get<std::string>().find("[ProtectServer]"), std::string::npos);

  // `auto` makes a copy of the const reference, so the edit reaches the organisation only through
  // replace().
  auto data = org.data();
  data["loginMethods"]["ldap"] = false;
  // A MaybeError holds a value when something went wrong, so false means that the data was
  // accepted.
  ASSERT_FALSE(org.replace(data));
  EXPECT_EQ(org.login(loginBody("ldap", "Demo1234", 2)).body["message"], "LDAP认证源已禁用");
}

// One token from a normal login is presented in turn as valid, absent, unknown, from another
// serial, expired and logged out. The temporary token comes from the "change" user, whose login
// answers code 6.
TEST(RefctlTokens, EachTokenErrorText) {
  auto org = demo();
  auto token = org.login(loginBody("demo", "Demo1234")).body["token"].get<std::string>();
  EXPECT_FALSE(call(org, "gateway.list", {}, token).contains("error"));
  EXPECT_EQ(call(org, "gateway.list", {}, "")["error"], "invalid token provided");
  EXPECT_EQ(call(org, "gateway.list", {}, "feedface")["error"], "invalid token provided");
  EXPECT_EQ(call(org, "gateway.list", {}, token, "OTHER-SN")["error"], "leaked token provided");
  org.setTokensExpired(true);
  EXPECT_EQ(call(org, "gateway.list", {}, token)["error"], "expired token");
  // The switch must be off again before the temporary token is tried. That check expects the same
  // "expired token" text, so with the switch still on it would pass whatever the token's rights
  // were.
  org.setTokensExpired(false);
  // Methods open without a session answer with any token.
  EXPECT_TRUE(call(org, "config.loginMethods", {}, "")["methods"]["builtIn"]);
  // A temporary token reaches the password change and the profile only.
  auto temp = org.login(loginBody("change", "Demo1234")).body["token"].get<std::string>();
  EXPECT_EQ(call(org, "gateway.list", {}, temp)["error"], "expired token");
  EXPECT_EQ(call(org, "user.info", {}, temp)["info"]["Account"], "change");
  // After logout the token is unknown rather than expired, so it gets the same text as one that
  // was not issued.
  org.logout({{"token", token}, {"sn", "SN-1"}});
  EXPECT_EQ(call(org, "gateway.list", {}, token)["error"], "invalid token provided");
}

// Walks a second factor from login to session, then the refusals of sendCode. The key from the
// login reply identifies the waiting login, which is why these calls pass an empty token. Type 0
// sends by SMS and type 1 by mail.
TEST(RefctlSecondFactor, SendAndCheckCode) {
  auto org = demo();
  auto reply = org.login(loginBody("sms", "Demo1234")).body;
  auto key = reply["doubleAuthKey"].get<std::string>();
  EXPECT_EQ(call(org, "user.checkCode", {{"key", "nope"}, {"code", "1"}}, "")["error"], "invalid key");
  // This user has no mail address. The refusal leaves the key usable, as the SMS request on the
  // next line shows.
  EXPECT_EQ(call(org, "user.sendCode", {{"key", key}, {"type", 1}}, "")["error"], "请联系管理员配置您的邮箱地址");
  EXPECT_FALSE(call(org, "user.sendCode", {{"key", key}, {"type", 0}}, "").contains("error"));
  // codes() stands in for the phone: it gives the latest code sent to the account.
  auto code = org.codes()["sms"].get<std::string>();
  EXPECT_EQ(code.size(), 6u);
  // The wrong code is chosen so that it cannot equal the real one: if that is "000000", "111111"
  // is sent. A wrong try answers auth false without an error and keeps the key alive for the
  // correct try below.
  EXPECT_EQ(call(org, "user.checkCode", {{"key", key}, {"code", code == "000000" ? "111111" : "000000"}}, "")["auth"], false);
  auto ok = call(org, "user.checkCode", {{"key", key}, {"code", code}}, "");
  EXPECT_EQ(ok["auth"], true);
  EXPECT_EQ(ok["gateway"]["id"], 1);
  // The token from checkCode opens gateway.list, so it is a full session token and not a temporary
  // one.
  EXPECT_FALSE(call(org, "gateway.list", {}, ok["token"]).contains("error"));
  // A key works for one successful check; repeating the same correct code finds no pending entry.
  EXPECT_EQ(call(org, "user.checkCode", {{"key", key}, {"code", code}}, "")["error"], "invalid key");

  auto data = org.data();
  data["doubleAuth"]["sms"] = false;
  data["doubleAuth"]["mailConfigured"] = false;
  // A lifetime of minus one second puts the expiry in the past as soon as the key is issued, so
  // the test needs no sleep. The data must be replaced before the login that issues the key.
  data["doubleAuth"]["keySeconds"] = -1;
  ASSERT_FALSE(org.replace(data));
  auto k2 = org.login(loginBody("mail", "Demo1234")).body["doubleAuthKey"].get<std::string>();
  EXPECT_EQ(call(org, "user.sendCode", {{"key", k2}, {"type", 0}}, "")["error"], "expire key");
  data["doubleAuth"]["keySeconds"] = 300;
  ASSERT_FALSE(org.replace(data));
  // Takes a new key with the 300-second lifetime, so that the refusals below come from the channel
  // settings and not from expiry.
  auto k3 = org.login(loginBody("mail", "Demo1234")).body["doubleAuthKey"].get<std::string>();
  EXPECT_EQ(call(org, "user.sendCode", {{"key", k3}, {"type", 0}}, "")["error"], "请联系管理员开启二次验证短信验证");
  EXPECT_EQ(call(org, "user.sendCode", {{"key", k3}, {"type", 1}}, "")["error"], "请联系管理员配置二次验证电子邮箱配置参数");
  // This key is issued while SMS is still off and used after it is turned on, which relies on
  // replace() keeping pending second factors. With the channel on, the check gets as far as the
  // user's absent phone number.
  auto k4 = org.login(loginBody("nophone", "Demo1234")).body["doubleAuthKey"].get<std::string>();
  data["doubleAuth"]["sms"] = true;
  ASSERT_FALSE(org.replace(data));
  EXPECT_EQ(call(org, "user.sendCode", {{"key", k4}, {"type", 0}}, "")["error"], "请联系管理员配置您的联系电话");
}

TEST(RefctlMethods, ReplyMembersTheSidecarReads) {
  auto org = demo();
  auto token = org.login(loginBody("demo", "Demo1234")).body["token"].get<std::string>();
  auto list = call(org, "gateway.list", {}, token)["gateways"];
  ASSERT_EQ(list.size(), 2u);
  // The whole object is compared, so an extra or renamed member fails as well as a wrong value.
  EXPECT_EQ(list[0], (json{{"id", 1}, {"name", "Demo gateway"}, {"ip", "127.0.0.21"}, {"isOnline", true}}));
  auto set = call(org, "gateway.set", {{"ip", "127.0.0.21"}}, token);
  for (const char* k : {"config", "vlessCfg", "info", "endPoint"}) EXPECT_TRUE(set[k].is_string()) << k;
  // The demo's second gateway is listed but disabled, so choosing it is an error.
  EXPECT_EQ(call(org, "gateway.set", {{"ip", "127.0.0.22"}}, token)["error"], "当前网关被禁用");
  EXPECT_EQ(call(org, "application.protectIps", {}, token)["ips"].size(), 3u);
  auto info = call(org, "user.info", {}, token)["info"];
  for (const char* k : {"header", "Name", "Account", "Phone", "Emil", "LastLoginTime", "Score"}) EXPECT_TRUE(info.contains(k)) << k;
  // The new password would be acceptable here, so the error can only come from the old one.
  EXPECT_EQ(call(org, "user.editPassword", {{"old", "bad"}, {"new", "Xx12345678"}}, token)["error"], "原密码错误");
  // A password refused by the rules gives the requirements and no "error" member. "short" has 5
  // characters against a length of 8; "alllowercase" has 12 and is still refused, with level 3.
  // "Better5678" passes with an empty object.
  EXPECT_EQ(call(org, "user.editPassword", {{"old", "Demo1234"}, {"new", "short"}}, token), (json{{"level", 2}, {"long", 8}}));
  EXPECT_EQ(call(org, "user.editPassword", {{"old", "Demo1234"}, {"new", "alllowercase"}}, token), (json{{"level", 3}, {"long", 8}}));
  EXPECT_EQ(call(org, "user.editPassword", {{"old", "Demo1234"}, {"new", "Better5678"}}, token), json::object());
  EXPECT_EQ(org.login(loginBody("demo", "Better5678")).body["code"], 0);
  EXPECT_EQ(call(org, "user.checkOTP", {{"account", "otp"}}, "")["enable"], true);
  EXPECT_EQ(call(org, "user.updateOTP", {{"enable", true}, {"secret", "short"}}, token)["error"], "invalid secret");
  // This secret is 32 letters in both cases. The current token keeps working after enrolment, as
  // the calls below show.
  EXPECT_EQ(call(org, "user.updateOTP", {{"enable", true}, {"secret", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"}}, token), json::object());
  EXPECT_EQ(call(org, "user.checkOTP", {{"account", "demo"}}, "")["enable"], true);
  EXPECT_EQ(call(org, "config.doubleAuth", {}, ""), (json{{"sms", true}, {"mail", true}}));
  auto update = call(org, "app.versionCheck", {{"version", "1.2.0"}, {"plat", "windows"}, {"account", "demo"}}, "")["updateInfo"];
  EXPECT_EQ(update["latest"], false);
  EXPECT_EQ(update["appVersion"], "1.3.13");
  // `total` counts the matches before paging: 2 applications at size 1 give a total of 2 and one
  // entry on page 1. Size 0 below gives an empty page, not the whole list.
  auto apps = call(org, "application.list", {{"name", ""}, {"size", 1}, {"page", 1}}, token)["applications"];
  EXPECT_EQ(apps["total"], 2);
  EXPECT_EQ(apps["applications"].size(), 1u);
  EXPECT_EQ(call(org, "application.list", {{"name", ""}, {"size", 0}, {"page", 1}}, token)["applications"]["applications"].size(), 0u);
  EXPECT_EQ(call(org, "application.option", {}, token)["applications"]["applications"][1], (json{{"id", 2}, {"name", "Mail"}}));
  // The wrapper returns the inner reply as JSON text inside a string, so spacing and tag order
  // count in this comparison.
  auto custom = call(org, "client.CustomMethodExec", {{"realMethod", "application.tags"}, {"jsonBody", "{}"}}, token);
  EXPECT_EQ(custom, (json{{"error", ""}, {"jsonResp", R"({"tags":["docs","office","mail"]})"}}));
  EXPECT_EQ(call(org, "client.CustomMethodExecNoToken", {{"realMethod", "echo"}, {"jsonBody", "{\"a\":1}"}}, "")["jsonResp"], "{\"a\":1}");
  EXPECT_EQ(call(org, "client.CustomMethodExec", {{"realMethod", "broken.method"}}, token)["error"], "custom method failed");
  // The application page reaches the list through a custom method, paged by its body.
  auto page = call(org, "client.CustomMethodExec",
                   {{"realMethod", "application.list"}, {"jsonBody", R"({"name":"Ma","size":10,"page":1})"}}, token);
  EXPECT_EQ(page["error"], "");
  // The inner reply needs a second parse. The name filter "Ma" leaves one of the two applications,
  // and the total follows the filter.
  auto listed = json::parse(page["jsonResp"].get<std::string>());
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["applications"][0]["name"], "Mail");
  EXPECT_EQ(call(org, "no.such", {}, token)["error"], "method not support: no.such");
}

// The desktop pages' organisation: the demo organisation with what differs
// merged over it, and the page's own filters over its 25 applications.
TEST(RefctlPagesData, ExtendsTheDemoAndFiltersLikeThePage) {
  auto loaded = Organisation::load(TAVREL_REFCTL_PAGES_DATA);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  auto org = std::move(*loaded);
  // load() merges the base and drops "extends", so data() shows one complete organisation, with
  // the users taken unchanged from the demo.
  EXPECT_FALSE(org.data().contains("extends"));
  EXPECT_EQ(org.data()["users"], demo().data()["users"]);
  auto token = org.login(loginBody("demo", "Demo1234")).body["token"].get<std::string>();
  // The body travels as text inside the request and the answer as text inside the reply, so both
  // are converted here.
  auto list = [&](json body) {
    auto r = call(org, "client.CustomMethodExec", {{"realMethod", "application.list"}, {"jsonBody", body.dump()}}, token);
    EXPECT_EQ(r["error"], "");
    return json::parse(r["jsonResp"].get<std::string>());
  };
  // 25 applications at size 12 fill pages of 12, 12 and 1, so page 3 shows one. Several tag ids
  // widen the result: tag 4 matches 5, and adding tag 6 brings 3 more for 8. A name narrows it: 4
  // names match, 2 of them with tag 4. An unknown tag matches nothing instead of being ignored.
  // Property 1 selects the favourites.
  const struct {
    json body;
    int total;
    std::size_t shown;
  } rows[] = {
      {{{"page", 1}, {"size", 12}}, 25, 12},
      {{{"page", 3}, {"size", 12}}, 25, 1},
      {{{"page", 1}, {"size", 12}, {"property", 1}}, 3, 3},
      {{{"page", 1}, {"size", 12}, {"tagIds", {4}}}, 5, 5},       // 财务
      {{{"page", 1}, {"size", 12}, {"tagIds", {4, 6}}}, 8, 8},  // 财务 or 通讯
      {{{"page", 1}, {"size", 12}, {"tagIds", {99}}}, 0, 0},
      {{{"page", 1}, {"size", 12}, {"name", "管理"}}, 4, 4},
      {{{"page", 1}, {"size", 12}, {"name", "管理"}, {"tagIds", {4}}}, 2, 2},
  };
  for (const auto& r : rows) {
    auto got = list(r.body);
    EXPECT_EQ(got["total"], r.total) << r.body;
    EXPECT_EQ(got["applications"].size(), r.shown) << r.body;
  }

  auto tags = call(org, "client.CustomMethodExec", {{"realMethod", "tag.list"}, {"jsonBody", "{}"}}, token);
  EXPECT_EQ(json::parse(tags["jsonResp"].get<std::string>())["Tags"][3], (json{{"Id", 4}, {"Name", "财务"}}));

  // A favourite changes at the controller and the favourites list follows it.
  auto like = [&](json body) {
    return call(org, "client.CustomMethodExec", {{"realMethod", "MyLikeOpt"}, {"jsonBody", body.dump()}}, token)["error"];
  };
  // The favourites go from 3 to 4 and back to 3, so application 5 must not be a favourite in the
  // data file and application 1 must be one.
  EXPECT_EQ(like({{"appID", 5}, {"isLike", true}}), "");
  EXPECT_EQ(list({{"page", 1}, {"size", 12}, {"property", 1}})["total"], 4);
  EXPECT_EQ(like({{"appID", 1}, {"isLike", false}}), "");
  EXPECT_EQ(list({{"page", 1}, {"size", 12}, {"property", 1}})["total"], 3);
  EXPECT_EQ(like({{"appID", 404}, {"isLike", true}}), "application not found");
  EXPECT_EQ(like({{"appID", 5}}), "appID and isLike are required");
}

TEST(RefctlData, ExtendsRefusesLoopsAndMissingBases) {
  // The process id keeps test runs that share the temporary directory apart.
  auto dir = std::filesystem::temp_directory_path() / ("refctl-extends-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before load() opens the file.
  auto write = [&](const char* name, const json& j) { std::ofstream(dir / name) << j.dump(); };
  write("a.json", {{"extends", "b.json"}});
  write("b.json", {{"extends", "a.json"}});
  write("c.json", {{"extends", "missing.json"}});
  write("d.json", {{"extends", 7}});
  // a.json leads to b.json and back, c.json names an absent base, and d.json gives a number for
  // the path. EXPECT lets the loop finish, so the directory is still removed after a failure.
  for (const char* f : {"a.json", "c.json", "d.json"}) EXPECT_FALSE(Organisation::load((dir / f).string()).ok()) << f;
  std::filesystem::remove_all(dir);
}

TEST(RefctlMethods, TerminalVerdicts) {
  auto org = demo();
  auto token = org.login(loginBody("demo", "Demo1234")).body["token"].get<std::string>();
  EXPECT_EQ(call(org, "terminal.check", {}, token)["check"], true);
  // The verdict applies to later checks with the same token; no new login is needed.
  ASSERT_FALSE(org.setVerdict("location"));
  EXPECT_EQ(call(org, "terminal.check", {}, token), (json{{"errCode", 4505}, {"error", "非常用地点登录，禁止登录"}}));
  ASSERT_FALSE(org.setVerdict("notice"));
  EXPECT_EQ(call(org, "terminal.check", {}, token)["notice"], "终端检查未通过");
  // An unknown name is reported as an error, so here true is the expected outcome.
  EXPECT_TRUE(org.setVerdict("nope"));
}

TEST(RefctlData, RefusesBrokenOrganisations) {
  EXPECT_FALSE(Organisation::fromJson(json::array()).ok());
  // The nested braces build an array holding one object. These rows are a user without an account,
  // an account used twice and a gateway with only a name; the empty object passes, so no section
  // is required.
  EXPECT_FALSE(Organisation::fromJson({{"users", {{{"password", "x"}}}}}).ok());
  EXPECT_FALSE(Organisation::fromJson({{"users", {{{"account", "a"}}, {{"account", "a"}}}}}).ok());
  EXPECT_FALSE(Organisation::fromJson({{"gateways", {{{"name", "g"}}}}}).ok());
  EXPECT_TRUE(Organisation::fromJson(json::object()).ok());
}

// A gateway that names its tunnel texts by file serves the files' texts; the
// paths are read relative to the organisation file, and a file that is not
// there fails the load with its name.
TEST(RefctlData, GatewayTextsFromFiles) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("refctl-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "keys");
  // Binary mode stops newline translation, since the texts are compared byte for byte.
  auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
  const std::string config = "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nAllowedIPs = 10.0.0.0/24[ProtectServer]\nEndpoint = 10.9.0.2:51820\n";
  const std::string vless = R"({"inbounds":[{"port":0}],"outbounds":[{"protocol":"vless"}]})";
  write(dir / "keys" / "wg.conf", config);
  write(dir / "v2ray-client.json", vless);
  // One path is relative to org.json and the other absolute, so both forms are covered. The user's
  // gateway number 3 refers to the gateway's id.
  json data = {{"users", {{{"account", "u"}, {"password", "p"}, {"gateway", 3}}}},
               {"gateways", {{{"id", 3}, {"name", "g"}, {"ip", "10.9.0.2"}, {"online", true},
                              {"configFile", "keys/wg.conf"}, {"vlessCfgFile", (dir / "v2ray-client.json").string()},
                              {"endPoint", "Endpoint = 10.9.0.2:51820"}}}}};
  write(dir / "org.json", data.dump());
  auto org = Organisation::load((dir / "org.json").string());
  ASSERT_TRUE(org.ok()) << org.error().message();
  auto login = org->login({{"account", "u"}, {"password", "p"}, {"method", 1}, {"sn", "SN-1"}, {"appVersion", "9.9.9"}}).body;
  ASSERT_EQ(login["code"], 0);
  EXPECT_EQ(login["gateway"]["config"], config);
  EXPECT_EQ(login["gateway"]["vlessCfg"], vless);
  auto set = call(*org, "gateway.set", {{"ip", "10.9.0.2"}}, login["token"].get<std::string>());
  // The data has no "info", yet the reply carries it as an empty string.
  EXPECT_EQ(set, (json{{"config", config}, {"vlessCfg", vless}, {"info", ""}, {"endPoint", "Endpoint = 10.9.0.2:51820"}}));

  // Only the file name is changed, so the failed load can be traced to the text file and not to
  // the organisation's own JSON.
  data["gateways"][0]["configFile"] = "keys/missing.conf";
  write(dir / "org.json", data.dump());
  auto broken = Organisation::load((dir / "org.json").string());
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message().find("missing.conf: cannot open"), std::string::npos) << broken.error().message();
  std::filesystem::remove_all(dir);
}

TEST(RefctlRecorder, MasksSecretsAtAnyDepth) {
  // "Old" checks that names match in any letter case, the empty token that an empty value stays
  // visible, and "env" that an ordinary member is left alone.
  json body = {{"account", "demo"}, {"password", "pw"}, {"token", ""}, {"code", "123456"},
               {"nested", {{"secret", "s"}, {"Old", "o"}}}, {"env", "{}"}, {"doubleAuthKey", "k"}};
  EXPECT_EQ(maskSecrets(body), (json{{"account", "demo"}, {"password", "***"}, {"token", ""}, {"code", "***"},
                                     {"nested", {{"secret", "***"}, {"Old", "***"}}}, {"env", "{}"}, {"doubleAuthKey", "***"}}));
}

}  // namespace
}  // namespace tavrel::refctl
