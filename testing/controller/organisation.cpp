/*
 * Answers a client's login and method calls from one JSON document, data_, which load or fromJson
 * passes through the checks of replace. login tests the account and issues either a full token or
 * a temporary one; where a further step is due it may add a key, which user.sendCode and then
 * user.checkCode take to reach a full token. Other calls enter through method: tokenError maps the
 * token to an account, then answer picks the reply by name. Edits such as a new password change
 * data_ in memory, so later calls on the same object see them.
 */
#include "testing/controller/organisation.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "client-api/utils/otp/otp.hpp"

namespace tavrel::refctl {
namespace {

// These three texts are the refusals of tokenError. The expired one also answers a temporary token
// used for a method outside kTemporaryMethods.
const std::string kInvalidToken = "invalid token provided";
const std::string kExpiredToken = "expired token";
const std::string kLeakedToken = "leaked token provided";

// Methods a caller reaches without a session (the sidecar's own sets).
const std::set<std::string> kNoTokenMethods = {
    "user.checkOTP", "user.sendCode", "user.checkCode", "config.doubleAuth",
    "config.loginMethods", "app.versionCheck", "client.CustomMethodExecNoToken"};
// Methods a temporary token (password change, second factor pending) reaches.
const std::set<std::string> kTemporaryMethods = {"user.editPassword", "user.info"};

// Each byte becomes two digits, high half first, so 16 bytes give a token of 32 characters and 12
// bytes a key of 24.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string randomDigits(int n) {
  std::string out;
  while (static_cast<int>(out.size()) < n) {
    unsigned char c = 0;
    RAND_bytes(&c, 1);
    // Bytes 250 to 255 are drawn again: 250 is 25 times 10, so the values kept spread evenly over
    // the ten digits. With all 256 values, 0 to 5 would come up more often than 6 to 9.
    if (c < 250) out.push_back(static_cast<char>('0' + c % 10));
  }
  return out;
}

// A missing or null member reads as empty text, so callers test one case for both. Other types
// come back as their JSON text: the number 42 reads as "42".
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Accepts a number or a text that starts with one. Anything else gives 0, so a caller cannot tell
// a missing member from a zero.
std::int64_t num(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number()) return it->get<std::int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// Only a JSON true counts; the text "true" and the number 1 are both false here.
bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Dotted versions compared part by part as numbers ("1.10" > "1.9").
int compareVersions(const std::string& a, const std::string& b) {
  std::istringstream sa(a), sb(b);
  std::string pa, pb;
  for (;;) {
    bool ha = static_cast<bool>(std::getline(sa, pa, '.'));
    bool hb = static_cast<bool>(std::getline(sb, pb, '.'));
    if (!ha && !hb) return 0;
    // A part that is missing or does not start with a number counts as 0, so "1.2" equals "1.2.0"
    // and an empty version equals "0".
    long va = 0, vb = 0;
    try { va = ha ? std::stol(pa) : 0; } catch (...) {}
    try { vb = hb ? std::stol(pb) : 0; } catch (...) {}
    if (va != vb) return va < vb ? -1 : 1;
  }
}

json error(const std::string& text) { return json{{"error", text}}; }

// The strength level a new password fails under the policy, 0 when it passes.
int weakness(const std::string& pw, int level, int minLength) {
  // The levels add up: level 3 tests length first, then the mix of letters and digits. With level
  // 3 and a minimum of 8, "abc" returns 2 and "abcdefgh" returns 3. Levels 0 and 1 refuse nothing
  // but an empty password.
  if (pw.empty()) return 1;
  if (level >= 2 && static_cast<int>(pw.size()) < minLength) return 2;
  // The cast matters because the ctype functions take values in the range of unsigned char; a
  // negative char, as in non-ASCII text, would be undefined behaviour.
  auto has = [&](auto pred) { return std::any_of(pw.begin(), pw.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); }); };
  if (level >= 3 && !(has(::islower) && has(::isupper) && has(::isdigit))) return 3;
  if (level >= 4 && !has([](unsigned char c) { return std::string_view("!@#$%^&*").find(static_cast<char>(c)) != std::string_view::npos; })) return 4;
  return 0;
}

// A gateway may name its tunnel texts by file ("configFile", "vlessCfgFile",
// relative to the organisation file) instead of holding them: a test or a
// demo then keeps the WireGuard keys it made in files of its own, readable
// by the owner only, and the organisation file carries no key.
errs::MaybeError readGatewayFiles(json& data, const std::filesystem::path& base) {
  // A list of the wrong type is no error here, and neither is an entry that is not an object:
  // replace runs afterwards and refuses both.
  if (!data.contains("gateways") || !data["gateways"].is_array()) return std::nullopt;
  for (auto& g : data["gateways"]) {
    if (!g.is_object()) continue;
    for (const auto& [fileKey, textKey] : {std::pair{"configFile", "config"}, std::pair{"vlessCfgFile", "vlessCfg"}}) {
      if (!g.contains(fileKey)) continue;
      if (!g[fileKey].is_string()) return errs::Error(std::string("gateway ") + fileKey + " must be a text");
      std::filesystem::path file(g[fileKey].get<std::string>());
      if (file.is_relative()) file = base / file;
      std::ifstream in(file, std::ios::binary);
      if (!in) return errs::Error(std::string("gateway ") + fileKey + " " + file.string() + ": cannot open");
      std::ostringstream text;
      text << in.rdbuf();
      // The file's text wins over a text the gateway already holds under the same key. The file
      // name is then dropped, so data_ holds the text alone.
      g[textKey] = text.str();
      g.erase(fileKey);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> totp(const std::string& secret, std::chrono::system_clock::time_point at) {
  // Read the way the sidecar reads a secret: blanks dropped, letters of either case.
  std::string upper;
  for (char c : secret)
    if (c != ' ') upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  auto key = otp::detail::base32Decode(upper);
  if (!key.ok() || key->empty()) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  char text[8];
  // The zero padding keeps the code at six characters, 1234 becoming "001234". login compares
  // codes as text, so a lost leading zero would refuse a correct code.
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(otp::detail::codeAt(*key, seconds)));
  return std::string(text);
}

// Starts from an empty organisation and calls replace, so a first load and a later replacement go
// through the same checks.
errs::Result<Organisation> Organisation::fromJson(const json& data) {
  Organisation org;
  if (auto e = org.replace(data)) return *e;
  return org;
}

namespace {

// A data file may name a base file ("extends", relative to itself) and hold
// only what differs from it, as a JSON merge patch: members replace the
// base's, objects merge, lists are replaced whole and null removes a member.
errs::Result<json> readData(const std::filesystem::path& path, int depth = 0) {
  // The first file has depth 0, so a chain of up to nine files is read. A file that extends
  // itself, directly or through others, ends in this error and not in endless recursion.
  if (depth > 8) return errs::Error("organisation data " + path.string() + ": \"extends\" goes too deep");
  std::ifstream in(path);
  if (!in) return errs::Error("organisation data " + path.string() + ": cannot open");
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into an error naming the file.
  json data = json::parse(in, nullptr, false);
  if (data.is_discarded()) return errs::Error("organisation data " + path.string() + ": not valid JSON");
  if (!data.is_object() || !data.contains("extends")) return data;
  if (!data["extends"].is_string()) return errs::Error("organisation data " + path.string() + ": \"extends\" must be a file name");
  auto base = readData(path.parent_path() / data["extends"].get<std::string>(), depth + 1);
  if (!base.ok()) return base.error();
  // Removed before the merge, or the name of the base file would end up as a member of the
  // organisation data.
  data.erase("extends");
  json merged = std::move(*base);
  merged.merge_patch(data);
  return merged;
}

}  // namespace

errs::Result<Organisation> Organisation::load(const std::string& path) {
  auto data = readData(path);
  if (!data.ok()) return data.error();
  // Runs after the merge, so a relative gateway file named in a base file is looked up beside the
  // file given to load, not beside that base. It must come before fromJson, which stores the
  // document as it then stands.
  if (auto e = readGatewayFiles(*data, std::filesystem::path(path).parent_path()))
    return errs::wrap("organisation data " + path, *e);
  auto org = fromJson(*data);
  if (!org.ok()) return errs::wrap("organisation data " + path, org.error());
  return org;
}

// Every check comes before data_ is assigned, so a refused document leaves the former one in
// force. Tokens, pending keys and the verdict set by setVerdict are not touched by a replacement.
errs::MaybeError Organisation::replace(const json& data) {
  if (!data.is_object()) return errs::Error("not a JSON object");
  for (const char* list : {"users", "gateways", "applications"}) {
    if (data.contains(list) && !data[list].is_array()) return errs::Error(std::string(list) + " must be a list");
  }
  std::set<std::string> accounts;
  for (const auto& u : data.value("users", json::array())) {
    if (!u.is_object() || !u.contains("account") || !u["account"].is_string())
      return errs::Error("every user needs a text \"account\"");
    // findUser returns the first match, so a second user with the same account could never be
    // reached.
    if (!accounts.insert(u["account"].get<std::string>()).second)
      return errs::Error("user " + u["account"].get<std::string>() + " appears twice");
    // An empty secret is allowed and means that login asks this user for no code.
    if (u.contains("otpSecret") && !u["otpSecret"].get<std::string>().empty() && !totp(u["otpSecret"], {}))
      return errs::Error("user " + u["account"].get<std::string>() + ": otpSecret is not Base32");
  }
  for (const auto& g : data.value("gateways", json::array())) {
    // gatewayObject and gateway.list read "id" without testing for it and rely on this check.
    if (!g.is_object() || !g.contains("id") || !g["id"].is_number_integer() || !g.contains("ip"))
      return errs::Error("every gateway needs an integer \"id\" and an \"ip\"");
  }
  if (data.contains("terminalVerdict") && !data.value("terminalVerdicts", json::object()).contains(data["terminalVerdict"]))
    return errs::Error("terminalVerdict names no entry of terminalVerdicts");
  data_ = data;
  return std::nullopt;
}

// An empty name lifts the override, and terminal.check goes back to the document's own
// terminalVerdict. An unknown name is refused and the former verdict stays.
errs::MaybeError Organisation::setVerdict(const std::string& name) {
  if (!name.empty() && !data_.value("terminalVerdicts", json::object()).contains(name))
    return errs::Error("no terminal verdict named " + name);
  verdict_ = name;
  return std::nullopt;
}

// Gives the last code sent for each account. An entry stays after the code is used or its key
// expires, until the next code for that account overwrites it.
json Organisation::codes() const {
  json out = json::object();
  for (const auto& [account, code] : codes_) out[account] = code;
  return out;
}

// Describes each issued token by account, kind and device, without the token text itself.
json Organisation::tokens() const {
  json out = json::array();
  for (const auto& [text, t] : tokens_) out.push_back({{"account", t.account}, {"temporary", t.temporary}, {"sn", t.sn}});
  return out;
}

// The pointer leads into data_, and answer edits users through it. It must not be kept across a
// call to replace, which puts another document in its place.
json* Organisation::findUser(const std::string& account) {
  if (!data_.contains("users")) return nullptr;
  for (auto& u : data_["users"])
    if (u.value("account", "") == account) return &u;
  return nullptr;
}

// Where gateways share an address, the first in the list is taken.
const json* Organisation::findGateway(const std::string& ip) const {
  if (!data_.contains("gateways")) return nullptr;
  for (const auto& g : data_["gateways"])
    if (g.value("ip", "") == ip) return &g;
  return nullptr;
}

// Adds a token without removing earlier ones, so an account can hold several sessions at once. The
// sn is stored for the device test in tokenError.
std::string Organisation::issueToken(const std::string& account, const std::string& sn, bool temporary) {
  auto token = randomHex(16);
  tokens_[token] = Token{account, sn, temporary};
  return token;
}

std::string Organisation::issueKey(const std::string& account) {
  auto key = randomHex(12);
  auto seconds = data_.value("doubleAuth", json::object()).value("keySeconds", 300);
  pending_[key] = Pending{account, std::chrono::system_clock::now() + std::chrono::seconds(seconds), ""};
  return key;
}

json Organisation::gatewayObject(const json& user) const {
  if (!user.contains("gateway")) return nullptr;
  for (const auto& g : data_.value("gateways", json::array())) {
    // JSON values are compared, so a user's gateway must be the number 3, not the text "3", to
    // match id 3. Without a match the result is null and the callers leave "gateway" out of their
    // reply.
    if (g["id"] == user["gateway"])
      return {{"id", g["id"]}, {"config", str(g, "config")}, {"vlessCfg", str(g, "vlessCfg")},
              {"info", str(g, "info")}, {"endPoint", str(g, "endPoint")}};
  }
  return nullptr;
}

// The order of tests decides which reply a user with several conditions gets: password, forced
// loginCode, one-time code, client version, password change, second factor. The full token comes
// last, when none of them has ended the login.
Reply Organisation::login(const json& request) {
  Reply r{1, json::object()};
  auto fail = [&](const std::string& message) {
    r.body = {{"code", -1}, {"message", message}};
    return r;
  };
  const std::string account = str(request, "account");
  const std::string password = str(request, "password");
  const std::string sn = str(request, "sn");
  const auto method = num(request, "method");
  json* user = findUser(account);
  if (!user) return fail("账号或密码错误");
  if (flag(*user, "disabled")) return fail("user is banned");
  // This way in needs both the organisation's switch and the user's own flag. A missing method
  // reads as 0 and takes the plain password branch.
  if (method == 2) {
    if (!flag(data_.value("loginMethods", json::object()), "ldap")) return fail("LDAP认证源已禁用");
    if (!flag(*user, "ldap")) return fail("当前用户不属于LDAP或AD账号源");
    if (password != str(*user, "password")) return fail("LDAP认证失败: 账户或密码错误");
  } else if (password != str(*user, "password")) {
    return fail("账号或密码错误");
  }

  // The token is temporary and opens just the methods in kTemporaryMethods. The key belongs to
  // user.sendCode and user.checkCode, and the latter trades it for a full token.
  auto withKey = [&](int code) {
    r.body = {{"code", code}, {"token", issueToken(account, sn, true)}, {"doubleAuthKey", issueKey(account)}};
    return r;
  };
  // Forces a login result from the data once the password is right, skipping every later test.
  // Codes 7, 10 and 6 carry the same members as when the tests below produce them.
  if (user->contains("loginCode")) {
    auto code = num(*user, "loginCode");
    if (code == 7 || code == 10) return withKey(static_cast<int>(code));
    if (code == 6) {
      r.body = {{"code", 6}, {"token", issueToken(account, sn, true)}};
      return r;
    }
    // Codes 2 and 5 carry their text in doubleAuthKey; the others carry nothing.
    r.body = {{"code", code}, {"doubleAuthKey", str(*user, "loginText")}};
    return r;
  }
  auto secret = str(*user, "otpSecret");
  if (!secret.empty()) {
    // The current and the previous step, so a code typed at a step's end still counts.
    auto now = std::chrono::system_clock::now();
    // A missing code reads as empty text and matches neither step. A secret that does not decode
    // refuses every code, as a text never equals an empty optional.
    auto code = str(request, "code");
    if (code != totp(secret, now) && code != totp(secret, now - std::chrono::seconds(30))) return fail("invalid otp");
  }
  auto minVersion = data_.value("clientVersion", json::object()).value("minAppVersion", "");
  // A client that sends no version counts as 0. With a minimum of "2.1", "2.0.9" gets code 10,
  // because the second parts, 0 and 1, decide.
  if (!minVersion.empty() && compareVersions(str(request, "appVersion"), minVersion) < 0) return withKey(10);
  // The temporary token lets the user call user.editPassword, which clears this flag. It does not
  // turn into a full token, so the user has to log in again.
  if (flag(*user, "mustChangePassword")) {
    r.body = {{"code", 6}, {"token", issueToken(account, sn, true)}};
    return r;
  }
  // Any other value, or none, means no second factor.
  auto factor = str(*user, "secondFactor");
  if (factor == "sms" || factor == "mail") return withKey(7);
  r.body = {{"code", 0}, {"token", issueToken(account, sn, false)}};
  if (auto g = gatewayObject(*user); !g.is_null()) r.body["gateway"] = g;
  return r;
}

void Organisation::logout(const json& request) { tokens_.erase(str(request, "token")); }

// Returns empty text when the call may go on. The account is filled in only when a token was
// accepted; for the methods in kNoTokenMethods it stays as the caller passed it.
std::string Organisation::tokenError(const json& request, const std::string& method, std::string* account) {
  if (kNoTokenMethods.count(method)) return "";
  auto token = str(request, "token");
  auto it = tokens_.find(token);
  if (token.empty() || it == tokens_.end()) return kInvalidToken;
  // One switch for all tokens: they stay in tokens_ and are refused while it is set.
  if (tokensExpired_) return kExpiredToken;
  // A token presented by another device than the one it was issued to.
  if (!it->second.sn.empty() && str(request, "sn") != it->second.sn) return kLeakedToken;
  // Reported as expired although the token still exists and keeps working for the temporary
  // methods.
  if (it->second.temporary && !kTemporaryMethods.count(method)) return kExpiredToken;
  *account = it->second.account;
  return "";
}

// A refusal from tokenError is sent as an ordinary reply with an "error" member, and answer is not
// called. Otherwise answer acts for the token's account, not for one named in the request.
Reply Organisation::method(const json& request) {
  const std::string name = str(request, "method");
  std::string account;
  if (auto e = tokenError(request, name, &account); !e.empty()) return Reply{255, error(e)};
  return Reply{255, answer(name, request, account)};
}

json Organisation::answer(const std::string& name, const json& req, const std::string& account) {
  if (name == "terminal.check") {
    auto verdicts = data_.value("terminalVerdicts", json::object());
    // The verdict from setVerdict goes before the document's, and "allow" is the last resort. If
    // the chosen name has no entry, the next line replies with errCode 0 and check true.
    auto which = verdict_.empty() ? data_.value("terminalVerdict", std::string("allow")) : verdict_;
    return verdicts.value(which, json{{"errCode", 0}, {"check", true}});
  }
  if (name == "gateway.list") {
    json list = json::array();
    // Lists names and states only; a gateway's configuration texts are handed out by gateway.set
    // or with a finished login.
    for (const auto& g : data_.value("gateways", json::array()))
      list.push_back({{"id", g["id"]}, {"name", str(g, "name")}, {"ip", str(g, "ip")}, {"isOnline", g.value("online", false)}});
    return {{"gateways", list}};
  }
  if (name == "gateway.set") {
    const json* g = findGateway(str(req, "ip"));
    if (!g) return error("gateway not found");
    // A gateway without an "online" member counts as offline and is refused.
    if (!g->value("online", false)) return error("当前网关被禁用");
    return {{"config", str(*g, "config")}, {"vlessCfg", str(*g, "vlessCfg")}, {"info", str(*g, "info")},
            {"endPoint", str(*g, "endPoint")}};
  }
  if (name == "application.protectIps") return {{"ips", data_.value("protectIps", json::array())}};
  if (name == "user.info") {
    json* u = findUser(account);
    if (!u) return error("user not found");
    return {{"info", {{"header", str(*u, "header")}, {"Name", str(*u, "name")}, {"Account", account},
                      {"Phone", str(*u, "mobile")}, {"Emil", str(*u, "email")},
                      {"LastLoginTime", num(*u, "lastLoginTime")}, {"Score", num(*u, "score")}}}};
  }
  if (name == "user.editPassword") {
    json* u = findUser(account);
    if (!u) return error("user not found");
    if (str(req, "old") != str(*u, "password")) return error("原密码错误");
    auto policy = data_.value("passwordPolicy", json::object());
    int minLength = policy.value("minLength", 8);
    // A weak password is answered with the failed level and the minimum length, not with an error:
    // level 2 and minimum 8 turn "abc" into level 2, long 8. Without a policy the level is 0 and
    // just an empty password fails.
    if (int level = weakness(str(req, "new"), policy.value("level", 0), minLength); level > 0)
      return {{"level", level}, {"long", minLength}};
    (*u)["password"] = str(req, "new");
    // Without this the next login would answer code 6 again.
    u->erase("mustChangePassword");
    return json::object();
  }
  if (name == "user.edit") {
    json* u = findUser(account);
    if (!u) return error("user not found");
    (*u)["name"] = str(req, "name");
    (*u)["mobile"] = str(req, "mobile");
    (*u)["email"] = str(req, "email");
    return json::object();
  }
  if (name == "user.checkOTP") {
    // This method needs no session, so the account comes from the request. An unknown account gets
    // the same answer as one without a secret.
    json* u = findUser(str(req, "account"));
    return {{"enable", u != nullptr && !str(*u, "otpSecret").empty()}};
  }
  if (name == "user.updateOTP") {
    json* u = findUser(account);
    if (!u) return error("user not found");
    // A missing "enable" counts as false and removes the secret, after which login asks for no
    // code.
    if (!req.value("enable", false)) {
      u->erase("otpSecret");
      return json::object();
    }
    auto secret = str(req, "secret");
    // 32 Base32 characters of 5 bits make 160 bits, a key of 20 bytes. The length is taken before
    // blanks are dropped, so a secret written in spaced groups does not fit.
    if (secret.size() != 32 || !totp(secret, {})) return error("invalid secret");
    (*u)["otpSecret"] = secret;
    return json::object();
  }
  if (name == "user.sendCode" || name == "user.checkCode") {
    // Both methods find the user through the key from login, as they run without a session.
    auto it = pending_.find(str(req, "key"));
    if (it == pending_.end()) return error("invalid key");
    if (std::chrono::system_clock::now() > it->second.expires) {
      // An expired key is removed when it is first met, so a second try with it gets "invalid
      // key".
      pending_.erase(it);
      return error("expire key");
    }
    json* u = findUser(it->second.account);
    if (!u) return error("invalid key");
    auto cfg = data_.value("doubleAuth", json::object());
    if (name == "user.sendCode") {
      if (num(req, "type") == 0) {
        if (!flag(cfg, "sms")) return error("请联系管理员开启二次验证短信验证");
        // The setting counts as configured unless the data says false, so a data file needs it
        // only to provoke this refusal.
        if (!cfg.value("smsConfigured", true)) return error("请联系管理员配置二次验证短信验证配置参数");
        if (str(*u, "mobile").empty()) return error("请联系管理员配置您的联系电话");
      } else {
        if (!flag(cfg, "mail")) return error("请联系管理员开启二次验证电子邮箱验证");
        if (!cfg.value("mailConfigured", true)) return error("请联系管理员配置二次验证电子邮箱配置参数");
        if (str(*u, "email").empty()) return error("请联系管理员配置您的邮箱地址");
      }
      // A new code replaces the one before, so only the last one sent is accepted. The key's
      // expiry does not move.
      it->second.code = randomDigits(6);
      codes_[it->second.account] = it->second.code;
      return json::object();
    }
    // The test for an empty code keeps a request without a code from matching a key for which
    // nothing was sent yet. A wrong code leaves the key in place for another try.
    if (it->second.code.empty() || str(req, "code") != it->second.code) return {{"auth", false}};
    json reply = {{"auth", true}, {"token", issueToken(it->second.account, str(req, "sn"), false)}};
    if (auto g = gatewayObject(*u); !g.is_null()) reply["gateway"] = g;
    // Removed last because the reply above still reads the entry through the iterator. After this
    // the key cannot be used again.
    pending_.erase(it);
    return reply;
  }
  if (name == "config.doubleAuth") {
    auto cfg = data_.value("doubleAuth", json::object());
    return {{"sms", flag(cfg, "sms")}, {"mail", flag(cfg, "mail")}};
  }
  if (name == "config.loginMethods") return {{"methods", data_.value("loginMethods", json::object())}};
  if (name == "app.versionCheck") {
    auto v = data_.value("clientVersion", json::object());
    auto newest = v.value("appVersion", "");
    // A client newer than the published version also counts as latest, and so does every client
    // when the data names no version.
    return {{"updateInfo", {{"latest", compareVersions(str(req, "version"), newest) >= 0}, {"appVersion", newest},
                            {"appPlat", v.value("appPlat", "")}, {"link", v.value("link", "")}, {"desc", v.value("desc", "")}}}};
  }
  if (name == "client.CustomMethodExec" || name == "client.CustomMethodExecNoToken") {
    auto real = str(req, "realMethod");
    if (real == "echo") return {{"error", ""}, {"jsonResp", str(req, "jsonBody")}};
    if (real == "application.list") {
      // The application page's list: the same pages as the method of that
      // name, asked for with the page's body.
      auto body = json::parse(str(req, "jsonBody"), nullptr, false);
      // A body that does not parse becomes an empty object, which means no filters and size 0: the
      // total is still given, with an empty page.
      if (!body.is_object()) body = json::object();
      // The inner member is taken out, so the text holds "total" and "applications" directly,
      // without the outer wrapper of the plain method.
      return {{"error", ""}, {"jsonResp", answer("application.list", body, account)["applications"].dump()}};
    }
    // An entry here goes before the built-in MyLikeOpt and tag.list, but not before echo and
    // application.list, which have returned above.
    auto methods = data_.value("customMethods", json::object());
    if (!methods.contains(real)) {
      // Methods the organisation answers from its own data unless the data
      // file fixes an answer for them.
      if (real == "MyLikeOpt") return likeApplication(str(req, "jsonBody"));
      if (real == "tag.list" && data_.contains("tags")) return {{"error", ""}, {"jsonResp", tagList().dump()}};
      return {{"error", "method not found: " + real}, {"jsonResp", ""}};
    }
    const auto& m = methods[real];
    auto resp = m.value("jsonResp", json());
    // A text in the data is passed on as it stands, any other value is written out as JSON, and a
    // missing or null one becomes empty text.
    return {{"error", str(m, "error")}, {"jsonResp", resp.is_string() ? resp.get<std::string>() : (resp.is_null() ? "" : resp.dump())}};
  }
  if (name == "application.list") {
    auto filter = str(req, "name");
    // The page's filters: favourites only (property 1) and any of the chosen tags.
    const bool favourites = num(req, "property") == 1;
    std::set<std::string> tagNames;
    // An empty list of tags means no tag filter. A list whose ids are all unknown is still a
    // filter, and as no name is collected, no application passes.
    const bool byTag = req.contains("tagIds") && req["tagIds"].is_array() && !req["tagIds"].empty();
    if (byTag) {
      // Requests name tags by id while applications hold tag names, so the ids are turned into
      // names first.
      for (const auto& id : req["tagIds"])
        for (const auto& t : data_.value("tags", json::array()))
          if (id.is_number_integer() && t.value("id", json()) == id) tagNames.insert(str(t, "name"));
    }
    auto tagged = [&](const json& a) {
      for (const auto& t : a.value("tags", json::array()))
        if (t.is_string() && tagNames.count(t.get<std::string>())) return true;
      return false;
    };
    json all = json::array();
    for (const auto& a : data_.value("applications", json::array())) {
      if (!filter.empty() && str(a, "name").find(filter) == std::string::npos) continue;
      if (favourites && !flag(a, "isLike")) continue;
      if (byTag && !tagged(a)) continue;
      all.push_back(a);
    }
    auto size = std::max<std::int64_t>(0, num(req, "size"));
    auto page = std::max<std::int64_t>(1, num(req, "page"));
    json list = json::array();
    // The total counts all matches before paging. With 25 matches, size 10 and page 3, the loop
    // takes indexes 20 to 24 and the total stays 25. A page past the end gives an empty list.
    for (std::int64_t i = (page - 1) * size; i < static_cast<std::int64_t>(all.size()) && i < page * size; ++i) list.push_back(all[i]);
    return {{"applications", {{"total", all.size()}, {"applications", list}}}};
  }
  if (name == "application.option") {
    json list = json::array();
    for (const auto& a : data_.value("applications", json::array())) list.push_back({{"id", a["id"]}, {"name", str(a, "name")}});
    return {{"applications", {{"applications", list}}}};
  }
  return error("method not support: " + name);
}

json Organisation::tagList() const {
  json tags = json::array();
  for (const auto& t : data_.value("tags", json::array())) tags.push_back({{"Id", t.value("id", 0)}, {"Name", str(t, "name")}});
  return {{"Tags", tags}};
}

// The change goes into data_, so the favourites filter of application.list follows it. The result
// has the "error" and "jsonResp" shape of the other custom methods.
json Organisation::likeApplication(const std::string& jsonBody) {
  auto body = json::parse(jsonBody, nullptr, false);
  if (!body.is_object() || !body.contains("appID") || !body.contains("isLike") || !body["isLike"].is_boolean())
    return {{"error", "appID and isLike are required"}, {"jsonResp", ""}};
  if (!data_.contains("applications")) return {{"error", "application not found"}, {"jsonResp", ""}};
  for (auto& a : data_["applications"]) {
    // The id must match in type as well: the text "7" does not find application 7.
    if (a.is_object() && a.value("id", json()) == body["appID"]) {
      a["isLike"] = body["isLike"];
      return {{"error", ""}, {"jsonResp", "{}"}};
    }
  }
  return {{"error", "application not found"}, {"jsonResp", ""}};
}

}  // namespace tavrel::refctl
