#pragma once
// Controller requests that act on the user: profile, password, the account's
// one-time-password setting and the second factor that completes a login.
// They follow the shared request pattern (requests.hpp).

#include <cstdint>
#include <string>

#include "client-api/internal/clients/requests.hpp"

namespace tavrel::clients {

// A refused password change: the strength level (1 to 4) and the minimum
// length the user's notice names; both 0 when the password was taken.
struct PasswordStrength {
  std::int64_t level = 0;
  std::int64_t length = 0;
  errs::MaybeError error;
};
asio::awaitable<PasswordStrength> UserEditPassword(const std::string& oldPassword, const std::string& newPassword);

// The user's profile object ("info"; null when absent). Two errors.
asio::awaitable<Reply2<Map>> UserInfo();

// Whether one-time passwords are on for `account`.
asio::awaitable<errs::Result<bool>> CheckAccountOTP(const std::string& account);

asio::awaitable<errs::MaybeError> UserEditInfo(const std::string& name, const std::string& mobile,
                                               const std::string& email);

// Switches one-time passwords off, or on with the 32-letter TOTP `secret`.
asio::awaitable<errs::MaybeError> CloseUserOTP();
asio::awaitable<errs::MaybeError> OpenUserOTP(const std::string& secret);

// Second-factor channel of SendDoubleAuthCode.
inline constexpr int kDoubleAuthSms = 0;
inline constexpr int kDoubleAuthMail = 1;

// Asks the controller to send the pending second factor's code by `type`.
// "please login first", without dialling, when no second factor is pending.
asio::awaitable<errs::MaybeError> SendDoubleAuthCode(int type);

// Checks the typed second-factor `code`. On success the pending key is
// cleared, the reply's token becomes the session token and its gateway (if
// any) the gateway in use. A wrong code fails with "验证码错误" and keeps the
// key. "please login first", without dialling, when nothing is pending.
asio::awaitable<errs::MaybeError> CheckDoubleAuthCode(const std::string& code);

// Which second-factor channels the controller offers.
struct DoubleAuthChannels {
  bool sms = false;
  bool mail = false;
};
asio::awaitable<errs::Result<DoubleAuthChannels>> DoubleAuthConfig();

}  // namespace tavrel::clients
