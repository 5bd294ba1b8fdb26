/*
 * Carries out the account operations by passing each request to the clients layer and turning its
 * outcome into the texts the user interface shows. Input checks come before the request, so
 * refused input costs no exchange with the controller. Errors from the clients layer mostly get a
 * prefix naming the operation, while a few are replaced by a fixed text. The enrolment spans two
 * calls: EnableUserOTP leaves a pending secret in the otp package, and OpenUserOTP reads it back
 * to check the code. Each operation catches standard exceptions itself, so none of them reaches
 * its caller.
 */
#include "client-api/api/account.hpp"

#include <map>

#include "client-api/api/login.hpp"
#include "client-api/internal/clients/requests.hpp"
#include "client-api/internal/clients/requests_user.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/host_info.hpp"
#include "client-api/utils/otp/otp.hpp"
#include "client-api/utils/text.hpp"

namespace tavrel::api {
namespace {

using glog::Glog;

void recovered(const std::exception& fault) { Glog.Error("recover: {}", fault.what()); }

// Strength notices for a refused new password, by the controller's level.
// "{LONG}" stands for the minimum length.
const std::map<std::int64_t, std::string>& editPasswordNotices() {
  // Built once, on the first call, and shared from then on; callers copy a text before they change
  // it.
  static const std::map<std::int64_t, std::string> notices{
      {1, "您的密码强度过低，密码不能为空"},
      {2, "您的密码强度过低，密码不能为空，密码长度不得低于{LONG}个字符"},
      {3, "您的密码强度过低，密码不能为空，密码长度不得低于{LONG}个字符，必须包含小写字母 (a-z) 、大写字母 (A-Z) "
          "以及数 (0-9)"},
      {4, "您的密码强度过低，密码不能为空，密码长度不得低于{LONG}个字符，必须包含小写字母 (a-z) 、大写字母 (A-Z) "
          "以及数 (0-9)，包含特殊字符(!@#$%^&*)"},
  };
  return notices;
}

// DeviceName stays empty here because it does not come from the controller; UserInfo fills it in
// afterwards.
UserInfoResp profileFrom(const clients::Map& info) {
  UserInfoResp r;
  r.Header = info.GetString("header");
  r.Name = info.GetString("Name");
  r.Account = info.GetString("Account");
  r.Mobile = info.GetString("Phone");
  r.Email = info.GetString("Emil");  // the controller's spelling
  r.LastLoginTime = info.GetInt64("LastLoginTime");
  r.Score = info.GetInt64("Score");
  return r;
}

}  // namespace

namespace detail {

std::string editPasswordNotice(std::int64_t level, std::int64_t length) {
  const auto& notices = editPasswordNotices();
  const auto it = notices.find(level);
  std::string text = it == notices.end() ? std::string() : it->second;
  static constexpr std::string_view placeholder = "{LONG}";
  // Level 2 with length 8 gives "密码长度不得低于8个字符" in its second half. Level 1 has no placeholder, so
  // its text stays as it is whatever the length.
  if (const auto at = text.find(placeholder); at != std::string::npos)
    text.replace(at, placeholder.size(), std::to_string(length));
  return text;
}

}  // namespace detail

asio::awaitable<UserInfoResult> UserInfo() {
  try {
    auto reply = co_await clients::UserInfo();
    if (reply.errors.user) {
      co_return UserInfoResult{std::nullopt, errs::wrap("get user info error", *reply.errors.user),
                               reply.errors.detail};
    }
    // No profile at all is an error, unlike a profile whose members are missing, which still
    // succeeds with empty texts and zeros.
    if (reply.value.IsNull()) {
      const errs::Error none("UserInfo(): resp == nil");
      co_return UserInfoResult{std::nullopt, none, none};
    }
    auto profile = profileFrom(reply.value);
    // The host name is shown also when the device serial could not be read.
    auto device = utils::GetDeviceInfo();
    // Error and info are looked at separately, since a device result may carry both; a failure
    // here is logged and does not fail the profile.
    if (device.error) Glog.Error("utils.GetDeviceInfo(): {}", device.error->message());
    if (device.info) profile.DeviceName = device.info->Hostname;
    co_return UserInfoResult{std::move(profile), std::nullopt, std::nullopt};
  } catch (const std::exception& fault) {
    recovered(fault);
    const errs::Error e(std::string("get error:") + fault.what());
    co_return UserInfoResult{std::nullopt, e, e};
  }
}

// The passwords are taken by value, so the coroutine owns them while it is suspended. The same
// holds for the text parameters of the operations below.
asio::awaitable<errs::MaybeError> UserEditPassword(std::string oldPassword, std::string newPassword) {
  try {
    auto changed = co_await clients::UserEditPassword(oldPassword, newPassword);
    if (changed.error) {
      // A match anywhere in the text is enough; whatever surrounds it is dropped.
      if (changed.error->contains("密码错误")) co_return errs::Error("密码错误");
      co_return errs::wrap("edit user password error", *changed.error);
    }
    // Level and length both zero mean that the controller accepted the password. Any other pair is
    // a refusal, such as level 2 with length 8.
    if (changed.level == 0 && changed.length == 0) co_return std::nullopt;
    co_return errs::Error(detail::editPasswordNotice(changed.level, changed.length));
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return std::nullopt;
}

asio::awaitable<errs::MaybeError> UserEditInfo(std::string name, std::string mobile, std::string email) {
  try {
    // Converted first, so that the checks below and the controller see the same decoded text.
    name = utils::Unicode2utf8(name);
    mobile = utils::Unicode2utf8(mobile);
    email = utils::Unicode2utf8(email);
    // An empty value skips its check. The number is tested first: "12345" together with
    // "not-a-mail" reports only the number.
    if (!mobile.empty() && !utils::CheckMobile(mobile)) co_return errs::Error("手机号校验失败");
    if (!email.empty() && !utils::CheckMail(email)) co_return errs::Error("邮箱效验失败 ");
    if (auto e = co_await clients::UserEditInfo(name, mobile, email)) co_return errs::wrap("edit user info error", *e);
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return std::nullopt;
}

asio::awaitable<errs::Result<bool>> CheckAccountOTP(std::string account) {
  try {
    auto enabled = co_await clients::CheckAccountOTP(account);
    // A failed query is an error for the caller, not an answer of false.
    if (!enabled) {
      Glog.Error("call clients.CheckAccountOTP error: {}", enabled.error().message());
      co_return errs::wrap("check account otp error", enabled.error());
    }
    co_return *enabled;
  } catch (const std::exception& fault) {
    Glog.Error("recover CheckAccountOTP: {}", fault.what());
  }
  co_return false;
}

// Not a coroutine: it only works on local state, and the controller hears of the secret later, in
// OpenUserOTP.
errs::Result<std::string> EnableUserOTP() {
  try {
    auto secret = otp::CreateSecret();
    otp::SetSecret(secret);
    return otp::Create(UserAccount(), secret);
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  return std::string();
}

asio::awaitable<errs::MaybeError> OpenUserOTP(std::string code) {
  try {
    // Read once and used for both the check and the request, so the controller gets the very
    // secret the code was checked against, even if another enrolment starts meanwhile.
    auto secret = otp::GetSecret();
    if (!secret) co_return secret.error();
    // A pending secret always decodes; a check that cannot be made is no proof.
    auto valid = otp::Check(*secret, code);
    if (!valid || !*valid) co_return errs::Error("code invalid");
    if (auto e = co_await clients::OpenUserOTP(*secret)) co_return errs::wrap("edit user info error", *e);
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return std::nullopt;
}

asio::awaitable<errs::MaybeError> CloseUserOTP() {
  try {
    if (auto e = co_await clients::CloseUserOTP()) co_return errs::wrap("edit user info error", *e);
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return std::nullopt;
}

asio::awaitable<errs::MaybeError> SendDoubleAuthCode(int type) {
  try {
    if (auto e = co_await clients::SendDoubleAuthCode(type)) co_return errs::wrap("send double auth code error", *e);
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return std::nullopt;
}

asio::awaitable<errs::Errors2> CheckDoubleAuthCode(std::string code) {
  try {
    // The second error stays without a prefix: the tests expect the controller's text word for
    // word as systemMsg, for example "expire key".
    if (auto e = co_await clients::CheckDoubleAuthCode(code)) co_return errs::Errors2{errs::Error("验证码错误"), *e};
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return errs::Errors2{};
}

asio::awaitable<errs::MaybeError> UserLogout() {
  try {
    // The result is handed on as it is, without a prefix.
    co_return co_await clients::Logout();
  } catch (const std::exception& fault) {
    recovered(fault);
  }
  co_return std::nullopt;
}

}  // namespace tavrel::api
