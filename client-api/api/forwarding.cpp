/*
 * Each operation calls its namesake in clients, model or utils inside a try block and hands back
 * what it gets. A std::exception goes to recovered(), and control then leaves the handler for the
 * last return, which builds an empty result. Nothing is kept between calls.
 */
#include "client-api/api/forwarding.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "client-api/internal/model/system_environment.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/host_info.hpp"

namespace tavrel::api {
namespace {

void recovered(const std::exception& fault) { glog::Glog.Error("recover: {}", fault.what()); }

}  // namespace

asio::awaitable<clients::CodeResult> TerminalCheck() {
  try {
    // The co_await has to stay inside the try, because the inner coroutine raises its faults only
    // while it is awaited. Without the qualifier the name would find this function itself and
    // recurse.
    co_return co_await clients::TerminalCheck();
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return clients::CodeResult{};
}

asio::awaitable<clients::Converted<clients::LoginMethodsResp>> LoginMethods() {
  try {
    co_return co_await clients::LoginMethods();
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return clients::Converted<clients::LoginMethodsResp>{};
}

asio::awaitable<errs::Result<clients::DoubleAuthChannels>> DoubleAuthConfig() {
  try {
    co_return co_await clients::DoubleAuthConfig();
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  // An empty value converts to a successful Result, so after a fault the caller sees no channels
  // and no error.
  co_return clients::DoubleAuthChannels{};
}

errs::MaybeError SyncSystemEnvironment(const std::string& params) {
  try {
    if (params.empty()) return std::nullopt;
    // The user interface's text may carry stray characters after the record.
    const auto end = params.rfind('}');
    // With {"a":1}xx the last brace is at index 6, so the first 7 characters stay. A text without
    // a brace becomes empty but, unlike empty params, is still passed on.
    const std::string record = end == std::string::npos ? std::string() : params.substr(0, end + 1);
    return model::SyncSystemEnvironment(record);
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  return std::nullopt;
}

errs::MaybeError SetAndroidEnv(const std::string& env) {
  try {
    return utils::SetAndroidEnv(env);
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  return std::nullopt;
}

// The strings are taken by value so that the coroutine owns them while it is suspended.
asio::awaitable<VersionCheckResult> AppVersionCheck(std::string version, std::string plat, std::string account) {
  try {
    auto check = co_await clients::AppVersionCheck(version, plat, account);
    if (check.error) {
      glog::Glog.Error(" AppVersionCheck Failed: err.Error(): {}", check.error->message());
      co_return VersionCheckResult{true, "", "", "", "", check.error};
    }
    if (check.record) {
      const auto& r = *check.record;
      glog::Glog.Debug("r: {{Latest:{} AppVersion:{} AppPlat:{} Link:{} Desc:{}}}", r.Latest, r.AppVersion, r.AppPlat,
                       r.Link, r.Desc);
      co_return VersionCheckResult{r.Latest, r.AppVersion, r.AppPlat, r.Link, r.Desc, std::nullopt};
    }
    // No error and no record: control leaves the try for the default result, whose latest is true.
    std::fputs(" AppVersionCheck Failed: resp is nil\n", stdout);
    std::fflush(stdout);
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return VersionCheckResult{};
}

asio::awaitable<clients::CustomMethodResult> CustomMethodAPI(std::string methodName, std::string jsonBody) {
  try {
    co_return co_await clients::CustomMethodExec(methodName, jsonBody);
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return clients::CustomMethodResult{};
}

asio::awaitable<clients::CustomMethodResult> CustomMethodNoTokenAPI(std::string methodName, std::string jsonBody) {
  try {
    co_return co_await clients::CustomMethodExecNoToken(methodName, jsonBody);
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return clients::CustomMethodResult{};
}

}  // namespace tavrel::api
