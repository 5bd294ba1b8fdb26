#pragma once
// Operations on the logged-in user: the profile (also the user interface's
// ten-second test that the login still stands), password and profile edits,
// the one-time-password enrolment, the second factor that completes a login,
// and the logout. Each wraps one controller request, adds its own checks and
// texts, and runs on the task of one websocket request.
//
// A fault inside an operation is caught at its boundary and logged; the
// operation then gives empty results and no error (UserInfo: two errors
// "get error:<fault>").
//
// Shared state: the pending TOTP secret (otp package) and the account of the
// last login (login operation), each replaced and read as one value under its
// owner's lock.

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::api {

// The user's profile as the user interface shows it.
struct UserInfoResp {
  std::string Header;
  std::string Name;
  std::string Account;
  std::string Mobile;
  std::string Email;
  std::string DeviceName;  // this machine's host name
  std::int64_t LastLoginTime = 0;
  std::int64_t Score = 0;
};

struct UserInfoResult {
  std::optional<UserInfoResp> info;
  errs::MaybeError error;   // user-facing
  errs::MaybeError detail;  // the controller's own text after a token error
};

// The profile. A failed request comes back wrapped with "get user info error"
// (its detail unchanged); a reply without a profile gives two errors
// "UserInfo(): resp == nil".
asio::awaitable<UserInfoResult> UserInfo();

// Changes the password. A controller text holding "密码错误" becomes exactly
// "密码错误"; a new password the controller finds too weak gives the strength
// notice of its level with the minimum length filled in.
asio::awaitable<errs::MaybeError> UserEditPassword(std::string oldPassword, std::string newPassword);

// Changes the profile. A non-empty mobile number or mail address of the wrong
// form is refused before anything is sent ("手机号校验失败", "邮箱效验失败 ").
asio::awaitable<errs::MaybeError> UserEditInfo(std::string name, std::string mobile, std::string email);

// Whether one-time passwords are on for `account`.
asio::awaitable<errs::Result<bool>> CheckAccountOTP(std::string account);

// Starts an enrolment: a fresh secret becomes the pending one (replacing any
// earlier) and the enrolment URI for the last login's account comes back.
errs::Result<std::string> EnableUserOTP();

// Finishes the enrolment: `code` must be the pending secret's current code
// ("code invalid" otherwise); then one-time passwords are switched on at the
// controller with that secret. The pending secret stays.
asio::awaitable<errs::MaybeError> OpenUserOTP(std::string code);

// Switches one-time passwords off at the controller.
asio::awaitable<errs::MaybeError> CloseUserOTP();

// Asks the controller to send the pending second factor's code: type 0 by
// SMS, 1 by e-mail.
asio::awaitable<errs::MaybeError> SendDoubleAuthCode(int type);

// Checks a second-factor code. Any failure reads "验证码错误" for the user,
// with the controller's text (or the exchange's failure) as the detail.
asio::awaitable<errs::Errors2> CheckDoubleAuthCode(std::string code);

// Forgets the gateways and ends the session at the controller. The caller
// ends the process afterwards.
asio::awaitable<errs::MaybeError> UserLogout();

namespace detail {
// The notice for a refused new password: the text of `level` (empty for a
// level without one) with the first "{LONG}" replaced by `length`.
std::string editPasswordNotice(std::int64_t level, std::int64_t length);
}  // namespace detail

}  // namespace tavrel::api
