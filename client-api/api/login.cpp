#include "client-api/api/login.hpp"

#include <array>
#include <mutex>
#include <string_view>

#include "client-api/api/applications.hpp"
#include "client-api/internal/clients/requests.hpp"
#include "client-api/internal/clients/requests_apps.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/host_info.hpp"

namespace tavrel::api {
namespace {

struct LoginState {
  std::mutex accountLock;  // guards userAccount
  std::string userAccount;
};

LoginState& state() {
  static LoginState s;
  return s;
}

void setUserAccount(std::string account) {
  std::lock_guard lock(state().accountLock);
  state().userAccount = std::move(account);
}

// The login failures the user gets a text of their own for. The first row
// whose text occurs in the login's error decides; code 0 keeps the login's
// own code.
struct LoginErrorRow {
  std::string_view contains;
  std::string_view userText;
  int errCode;
};
constexpr std::array<LoginErrorRow, 9> kLoginErrorRows{{
    // No connection to the controller even after knocking again: the network
    // failed, the session did not, so the user is not told to log in anew
    // (the code the other requests give a network time-out).
    {"control pool dial", "网络超时", 5599},
    {"user is banned", "this account is baned,please contact the administrator.", 4999},
    {"read timeout", "登录超时", 0},
    {"invalid otp", "invalid otp", 0},
    {"账号或密码错误", "账号或密码错误", 4011},
    {"circuit breaker is open", "登录频繁，请稍后再试", 0},
    {"LDAP认证源已禁用", "LDAP认证源已禁用，认证失败，请联系管理员", 0},
    {"当前用户不属于LDAP或AD账号源", "当前用户不属于LDAP或AD账号源，无法使用", 0},
    {"LDAP认证失败: 账户或密码错误", "LDAP认证失败: 账户或密码错误", 0},
}};

struct LoginInputs {
  std::string account, password, code, appVersion, appPlat, sn;
  int method = 0;
  // A fresh body each time: the request layer adds to the map it is given.
  clients::Map body() const {
    return clients::Map{{"account", account},       {"password", password}, {"code", code},
                        {"method", method},         {"sn", sn},             {"appVersion", appVersion},
                        {"appPlat", appPlat}};
  }
};

// Logins after a successful one whose snapshot failed: the same body again,
// then the snapshot again, at most three times.
constexpr int kSnapshotRetries = 3;

asio::awaitable<UserLoginResult> userLogin(const LoginInputs& in) {
  auto login = co_await clients::Login(in.body());
  glog::Glog.Debug("call clients.Login 1 done");

  if (login.error) {
    glog::Glog.Error("call clients.Login 1 error:{}", login.error->message());
    for (const auto& row : kLoginErrorRows) {
      if (login.error->contains(row.contains)) {
        co_return UserLoginResult{-1, row.errCode != 0 ? row.errCode : login.errCode,
                                  errs::Error(std::string(row.userText)), login.error};
      }
    }
  }
  if (login.result < 0 || login.result == 2 || login.result == 5)
    co_return UserLoginResult{login.result, login.errCode, login.error, std::nullopt};
  if (login.result > 0) co_return UserLoginResult{login.result, login.errCode, std::nullopt, std::nullopt};

  auto snapshot = co_await detail::initApplicationInfo();
  if (!snapshot.user) co_return UserLoginResult{0, login.errCode, std::nullopt, std::nullopt};

  errs::MaybeError pending = errs::Error("init application info failed : " + snapshot.user->message());
  int result = login.result;
  int code = login.errCode;
  for (int attempt = 0; attempt < kSnapshotRetries; ++attempt) {
    glog::Glog.Debug("call clients.Login 2");
    auto again = co_await clients::Login(in.body());
    glog::Glog.Debug("call clients.Login 2 done");
    result = again.result;
    code = again.errCode;
    if (again.error) {
      glog::Glog.Error("call clients.Login 2 error:{}", again.error->message());
      co_return UserLoginResult{result, code, again.error, pending};
    }
    auto retried = co_await detail::initApplicationInfo();
    glog::FnLog2errRetrun([&] { return retried; });
    if (!retried.user) co_return UserLoginResult{result, code, std::nullopt, std::nullopt};
    pending = retried.user;
  }
  // The login stands; the applications keep the snapshot they had.
  co_return UserLoginResult{result, code, std::nullopt, std::nullopt};
}

}  // namespace

asio::awaitable<UserLoginResult> UserLogin(std::string account, std::string password, std::string code,
                                           std::string appVersion, std::string appPlat, int method) {
  try {
    if (method > 2) {
      const auto text = "get method:" + std::to_string(method);
      co_return UserLoginResult{1, 4012, errs::Error(text), errs::Error(text)};
    }
    auto device = utils::GetDeviceInfo();
    if (device.error || !device.info) {
      auto failure = device.error ? *device.error : errs::Error("no host information");
      co_return UserLoginResult{-1, 5597, errs::wrap("get host info failed", failure), failure};
    }
    setUserAccount(account);

    if (method == 0) method = 1;
    if (method == 2) {
      auto methods = co_await clients::LoginMethods();
      if (methods.error) co_return UserLoginResult{-1, 4999, errs::Error("获取LDAP登录信息失败，请联系管理员"), methods.error};
      if (!methods.record || !methods.record->LDAP)
        co_return UserLoginResult{-1, 4013, errs::Error("LDAP认证源已禁用，认证失败，请联系管理员"), std::nullopt};
    }

    LoginInputs in{std::move(account), std::move(password), std::move(code), std::move(appVersion),
                   std::move(appPlat),  device.info->HostID, method};
    glog::Glog.Debug("call clients.Login 1");
    co_return co_await userLogin(in);
  } catch (const std::exception& fault) {
    glog::Glog.Error("recover: {}", fault.what());
    co_return UserLoginResult{-1, 5598, errs::Error("服务错误，请稍后重试"), errs::Error(fault.what())};
  }
}

std::string UserAccount() {
  std::lock_guard lock(state().accountLock);
  return state().userAccount;
}

}  // namespace tavrel::api
