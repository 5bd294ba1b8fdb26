#pragma once
// Operations that hand one request of the user interface to one function of
// the sidecar core and return its results unchanged, each behind the fault
// guard every operation has (a fault is logged as "recover: …" and gives
// empty results without an error). Two do a little more: the posture text is
// cut after its last "}", and a version check that cannot be made reports the
// installed version as the newest.

#include <cstdint>
#include <string>

#include "client-api/internal/clients/requests.hpp"
#include "client-api/internal/clients/requests_apps.hpp"
#include "client-api/internal/clients/requests_user.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::api {

// The controller's verdict on this terminal: its code (passed on also with an
// error) and the refusal text.
asio::awaitable<clients::CodeResult> TerminalCheck();

// Which login methods the controller offers; no record and no error when it
// names none.
asio::awaitable<clients::Converted<clients::LoginMethodsResp>> LoginMethods();

// Which second-factor channels the controller offers.
asio::awaitable<errs::Result<clients::DoubleAuthChannels>> DoubleAuthConfig();

// Stores the device posture sent by the user interface. An empty text stores
// nothing and succeeds; otherwise everything after the last "}" is dropped.
errs::MaybeError SyncSystemEnvironment(const std::string& params);

// Host facts given by a mobile user interface.
errs::MaybeError SetAndroidEnv(const std::string& env);

struct VersionCheckResult {
  bool latest = true;  // also when the check could not be made
  std::string appVersion;
  std::string appPlat;
  std::string link;
  std::string desc;
  errs::MaybeError error;
};

// Whether `version` is the newest client for `plat` and `account`, and what
// the newest is.
asio::awaitable<VersionCheckResult> AppVersionCheck(std::string version, std::string plat, std::string account);

// Any controller method by name, with and without the session token: the
// controller's reply text, its error text, and the failure to reach it.
asio::awaitable<clients::CustomMethodResult> CustomMethodAPI(std::string methodName, std::string jsonBody);
asio::awaitable<clients::CustomMethodResult> CustomMethodNoTokenAPI(std::string methodName, std::string jsonBody);

}  // namespace tavrel::api
