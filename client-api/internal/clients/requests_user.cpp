/*
 * Each function builds a map whose "method" entry names the controller method, awaits
 * detail::request and turns the reply into the caller's type, passing a failed request on as an
 * error. The second-factor pair shares the pending key that a login reply stored through
 * session_frames, so it needs such a login first. A correct code ends in acceptLoginReply, the
 * same step that a login with reply code 0 takes.
 */
#include "client-api/internal/clients/requests_user.hpp"

#include "client-api/internal/clients/control_channel.hpp"
#include "client-api/internal/clients/session_frames.hpp"
#include "client-api/utils/glog/glog.hpp"

namespace tavrel::clients {

asio::awaitable<PasswordStrength> UserEditPassword(const std::string& oldPassword, const std::string& newPassword) {
  Map req{{"method", "user.editPassword"}, {"old", oldPassword}, {"new", newPassword}};
  auto out = co_await detail::request(std::move(req));
  if (!out.ok()) co_return PasswordStrength{0, 0, out.error};
  // Numbers sent as text are read as well: "4" and "12" give 4 and 12. A null reads as 0, so level
  // 2 with a null "long" is no complete pair.
  const auto level = out.reply.GetInt("level");
  const auto length = out.reply.GetInt("long");
  // Only a complete pair is a refusal; anything else means the change was taken.
  if (level != 0 && length != 0) co_return PasswordStrength{level, length, std::nullopt};
  co_return PasswordStrength{};
}

asio::awaitable<Reply2<Map>> UserInfo() {
  try {
    Map req{{"method", "user.info"}};
    auto out = co_await detail::request(std::move(req));
    if (!out.ok()) co_return Reply2<Map>{Map(), out.errors()};
    co_return Reply2<Map>{out.reply.GetMap("info"), {}};
  } catch (const std::exception& fault) {
    glog::Glog.Error("recover: {}", fault.what());
  }
  co_return Reply2<Map>{};
}

asio::awaitable<errs::Result<bool>> CheckAccountOTP(const std::string& account) {
  Map req{{"method", "user.checkOTP"}, {"account", account}};
  auto out = co_await detail::request(std::move(req));
  // The log line takes the cause of the error, so it relies on Send failures being wrapped around
  // the underlying one. The caller gets the wrapped error below.
  if (out.stage == detail::Stage::Send) {
    glog::Glog.Error("call clients.CheckAccountOTP=>SendCustomMessage error: {}", out.error->cause()->message());
  }
  if (!out.ok()) co_return *out.error;
  co_return out.reply.GetBool("enable");
}

asio::awaitable<errs::MaybeError> UserEditInfo(const std::string& name, const std::string& mobile,
                                               const std::string& email) {
  // All three fields go out on each call, even when empty, so a caller changing one must pass the
  // present values of the others.
  Map req{{"method", "user.edit"}, {"name", name}, {"mobile", mobile}, {"email", email}};
  auto out = co_await detail::request(std::move(req));
  co_return out.error;
}

asio::awaitable<errs::MaybeError> CloseUserOTP() {
  Map req{{"method", "user.updateOTP"}, {"enable", false}};
  auto out = co_await detail::request(std::move(req));
  co_return out.error;
}

asio::awaitable<errs::MaybeError> OpenUserOTP(const std::string& secret) {
  Map req{{"method", "user.updateOTP"}, {"enable", true}, {"secret", secret}};
  auto out = co_await detail::request(std::move(req));
  co_return out.error;
}

asio::awaitable<errs::MaybeError> SendDoubleAuthCode(int type) {
  const auto key = GetDoubleAuthCodeKey();
  if (key.empty()) co_return errs::Error("please login first");
  Map req{{"method", "user.sendCode"}, {"key", key}, {"type", type}};
  auto out = co_await detail::request(std::move(req));
  co_return out.error;
}

asio::awaitable<errs::MaybeError> CheckDoubleAuthCode(const std::string& code) {
  // The key is a copy taken before the request suspends; an empty one stands for nothing pending.
  const auto key = GetDoubleAuthCodeKey();
  if (key.empty()) co_return errs::Error("please login first");
  Map req{{"method", "user.checkCode"}, {"key", key}, {"code", code}};
  auto out = co_await detail::request(std::move(req));
  if (!out.ok()) co_return out.error;
  // A wrong code keeps the key, so the user may type another one.
  if (!out.reply.GetBool("auth")) co_return errs::Error("验证码错误");

  // The key goes only after the controller has accepted the code. From here on another send or
  // check needs a new login.
  SetDoubleAuthCodeKey("");
  // An empty token is refused by the store, which keeps the one it holds.
  acceptLoginReply(out.reply);
  co_return std::nullopt;
}

asio::awaitable<errs::Result<DoubleAuthChannels>> DoubleAuthConfig() {
  Map req{{"method", "config.doubleAuth"}};
  auto out = co_await detail::request(std::move(req));
  if (!out.ok()) co_return *out.error;
  co_return DoubleAuthChannels{out.reply.GetBool("sms"), out.reply.GetBool("mail")};
}

}  // namespace tavrel::clients
