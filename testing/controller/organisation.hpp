#pragma once
// The test controller's organisation and its answers to the sidecar's frames:
// users and their login flows, tokens, second-factor codes, gateways,
// protected addresses, applications, login methods, the client version and
// terminal-check verdicts. Pure logic over JSON, no network, so each answer
// can be tested on its own. Not thread-safe: the controller holds its lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/base/errors.hpp"

namespace tavrel::refctl {

using nlohmann::json;

// One answer frame: its type and JSON body.
struct Reply {
  std::uint8_t type = 255;
  json body = json::object();
};

class Organisation {
 public:
  // Reads and checks the data file's JSON; the error names the problem.
  static errs::Result<Organisation> fromJson(const json& data);
  // Reads the data file. A gateway's "configFile" and "vlessCfgFile" (paths
  // relative to the data file) are read here into its "config" and
  // "vlessCfg"; a file that cannot be read fails the load.
  static errs::Result<Organisation> load(const std::string& path);

  // The data as it stands (passwords, secrets and edits included).
  const json& data() const { return data_; }
  // Replaces the data; tokens and pending second factors are kept.
  errs::MaybeError replace(const json& data);

  // A login frame (type 0): a login reply (type 1) with a reply code.
  Reply login(const json& request);
  // A method frame (type 255): its reply (type 255).
  Reply method(const json& request);
  // A logout frame (type 7): the token stops working.
  void logout(const json& request);

  // Every token answers "expired token" while set.
  void setTokensExpired(bool expired) { tokensExpired_ = expired; }
  // Picks the terminal-check verdict by name ("" is the data's default).
  errs::MaybeError setVerdict(const std::string& name);
  // Second-factor codes sent so far, by account (the latest one each).
  json codes() const;
  // Live tokens: account and whether temporary (token texts are not shown).
  json tokens() const;

 private:
  struct Token {
    std::string account;
    std::string sn;
    bool temporary = false;
  };
  struct Pending {  // a second factor waiting for its code
    std::string account;
    std::chrono::system_clock::time_point expires;
    std::string code;  // empty until user.sendCode
  };

  json* findUser(const std::string& account);
  const json* findGateway(const std::string& ip) const;
  std::string issueToken(const std::string& account, const std::string& sn, bool temporary);
  std::string issueKey(const std::string& account);
  // "" when the request's token may call `method`, else the token error text.
  std::string tokenError(const json& request, const std::string& method, std::string* account);
  json gatewayObject(const json& user) const;
  json answer(const std::string& method, const json& request, const std::string& account);
  // The tag table as the page's tag list reads it.
  json tagList() const;
  // Marks or unmarks a favourite from the page's body {appID, isLike}.
  json likeApplication(const std::string& jsonBody);

  json data_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::string> codes_;
  bool tokensExpired_ = false;
  std::string verdict_;
};

// The six-digit one-time code of a Base32 secret at `at`, as the sidecar's
// TOTP computes it; nullopt when the secret does not decode.
std::optional<std::string> totp(const std::string& secret, std::chrono::system_clock::time_point at);

}  // namespace tavrel::refctl
