#pragma once
// Controller requests for the published applications, the login
// configuration, the newest client version, and the two generic requests
// through which the user interface reaches any other controller method by
// name. The application requests and LoginMethods follow the shared request
// pattern; the version check and the custom methods send through
// detail::sendCustomMessageBasic and read the reply themselves.

#include <optional>
#include <string>
#include <tuple>

#include "client-api/internal/clients/requests.hpp"
#include "client-api/utils/record.hpp"

namespace tavrel::clients {

// Which login methods the controller offers.
struct LoginMethodsResp {
  bool BuiltIn = false;
  bool LDAP = false;
  bool AD = false;
  bool WeChat = false;
  bool DingDing = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(utils::field("builtIn", &LoginMethodsResp::BuiltIn),
                           utils::field("ldap", &LoginMethodsResp::LDAP), utils::field("ad", &LoginMethodsResp::AD),
                           utils::field("weChat", &LoginMethodsResp::WeChat),
                           utils::field("dingDing", &LoginMethodsResp::DingDing));
  }
};

// The newest client version.
struct PolicyAppVersionResp {
  bool Latest = false;     // the version asked about is the newest
  std::string AppVersion;  // newest version
  std::string AppPlat;
  std::string Link;  // download address of the installer
  std::string Desc;  // description of the newest version
  static constexpr auto jsonFields() {
    return std::make_tuple(utils::field("latest", &PolicyAppVersionResp::Latest),
                           utils::field("appVersion", &PolicyAppVersionResp::AppVersion),
                           utils::field("appPlat", &PolicyAppVersionResp::AppPlat),
                           utils::field("link", &PolicyAppVersionResp::Link),
                           utils::field("desc", &PolicyAppVersionResp::Desc));
  }
};

// A record read from a reply object. No record and no error when the object
// is missing; a member of another JSON type gives the record with the other
// members filled and the decoding error.
template <class R>
struct Converted {
  std::optional<R> record;
  errs::MaybeError error;
};

// One page of applications: the "applications" object of the reply (holding
// "total" and the list "applications"); null when absent. Two errors.
asio::awaitable<Reply2<Map>> ApplicationList(const std::string& name, int size, int page);

// Every application as {id, name}: the reply's "applications" object.
asio::awaitable<errs::Result<Map>> ApplicationOption();

asio::awaitable<Converted<LoginMethodsResp>> LoginMethods();

// The newest client version for this `version`, platform and account. The
// reply's "error" is not read; a sending failure is wrapped with
// "send custom[app.versionCheck] message".
asio::awaitable<Converted<PolicyAppVersionResp>> AppVersionCheck(const std::string& version, const std::string& plat,
                                                                 const std::string& account);

// What a custom method gives: the controller's answer text and error text
// (results, not errors: no token mapping), and the failure to reach it.
struct CustomMethodResult {
  std::string jsonResp;
  std::string errStrInMap;
  errs::MaybeError sendErr;
};

// Runs controller method `methodName` with `jsonBody` (a JSON text passed on
// unchanged) under the session token.
asio::awaitable<CustomMethodResult> CustomMethodExec(const std::string& methodName, const std::string& jsonBody);
// The same for methods that need no session.
asio::awaitable<CustomMethodResult> CustomMethodExecNoToken(const std::string& methodName,
                                                            const std::string& jsonBody);

}  // namespace tavrel::clients
