// Branches: account, session, one-time passwords and second factor.
#include <cstdlib>

#include "client-api/api/account.hpp"
#include "client-api/api/forwarding.hpp"
#include "client-api/internal/clients/requests_user.hpp"
#include "client-api/internal/hander/branches.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/host_info.hpp"

namespace tavrel::hander::branches {
namespace {

using glog::Glog;

struct CodeReq {
  std::string code;

  static constexpr std::string_view recordName = "CodeReq";
  static constexpr auto fields() { return std::tuple{field("code", &CodeReq::code)}; }
};

struct CheckAccountOTPReq {
  std::string account;

  static constexpr std::string_view recordName = "CheckAccountOTPReq";
  static constexpr auto fields() { return std::tuple{field("account", &CheckAccountOTPReq::account)}; }
};

// A key left out of the body stays an empty text and is passed on as such, so the operation cannot
// tell "not sent" from "sent empty".
struct UserEditInfoReq {
  std::string name;
  std::string mobile;
  std::string email;

  static constexpr std::string_view recordName = "UserEditInfoReq";
  static constexpr auto fields() {
    return std::tuple{field("name", &UserEditInfoReq::name), field("mobile", &UserEditInfoReq::mobile),
                      field("email", &UserEditInfoReq::email)};
  }
};

// The keys are "old" and "new"; the members need longer names because new is a C++ keyword.
// Failures quote the key, as in UserEditPasswordReq.old.
struct UserEditPasswordReq {
  std::string oldPassword;
  std::string newPassword;

  static constexpr std::string_view recordName = "UserEditPasswordReq";
  static constexpr auto fields() {
    return std::tuple{field("old", &UserEditPasswordReq::oldPassword), field("new", &UserEditPasswordReq::newPassword)};
  }
};

// The body rule: a body that does not decode answers "JSON 解析异常" with the
// decoder's message, and the operation is not called.
template <class R>
std::optional<R> decodeOrFail(const WssReqMsg& req, Resp& resp) {
  // One field of the wrong type is enough to lose the whole record. For CodeReq, {"code":12}
  // yields "json: cannot unmarshal number 12 into field CodeReq.code of type string", and an empty
  // body yields "unexpected end of JSON input". A body of null decodes to a record of empty values
  // and does reach the operation.
  auto body = decodeBody<R>(req.Body);
  if (!body) {
    resp.Error = "JSON 解析异常";
    resp.SystemMsg = body.error().message();
    return std::nullopt;
  }
  return std::move(*body);
}

// Leaves the reply untouched on success, and sets neither Code nor SystemMsg on failure.
void oneError(Resp& resp, const errs::MaybeError& e) {
  if (e) resp.Error = e->message();
}

// Json keeps insertion order, so the order of these assignments is the order of the keys.
Json toJson(const api::UserInfoResp& p) {
  Json j = Json::object();
  j["header"] = p.Header;
  j["name"] = p.Name;
  j["account"] = p.Account;
  j["mobile"] = p.Mobile;
  j["email"] = p.Email;
  j["deviceName"] = p.DeviceName;
  j["lastLoginTime"] = p.LastLoginTime;
  j["score"] = p.Score;
  return j;
}

// The request layer's own text when the controller checked the code and
// found it wrong ("auth" false, no error of its own).
constexpr std::string_view kWrongCode = "验证码错误";
// The second-factor code the user is told about for a wrong code.
constexpr int kWrongCodeResult = 5507;

}  // namespace

asio::awaitable<void> UserInfo(const WssReqMsg&, Resp& resp) {
  auto profile = co_await api::UserInfo();
  // There are two levels of failure: error ends the branch without data, while detail alone is
  // reported and the profile is still delivered.
  if (profile.error || profile.detail) {
    profileFailure(resp, errs::Errors2{profile.error, profile.detail});
    if (profile.error) co_return;
  }
  if (profile.info) resp.Data = toJson(*profile.info);
}

asio::awaitable<void> UserLogout(const WssReqMsg&, Resp&) {
  // A failed logout is only logged. The process ends in both cases, with status 0.
  if (auto e = co_await api::UserLogout()) {
    Glog.Info("try to call api.UserLogout(): {}", e->message());
  } else {
    Glog.Info("call api.UserLogout()");
  }
  // The user interface expects no reply: it starts a new sidecar for the next login.
  glog::flush();
  // _Exit runs no static destructors or exit handlers, so log lines still buffered would be lost
  // without the flush before it. The coroutine never returns to its caller.
  std::_Exit(0);
}

// Answers with the account and the host id. The profile is asked for first, so when both lookups
// would fail only the profile failure is reported.
asio::awaitable<void> ClientTicker(const WssReqMsg&, Resp& resp) {
  auto profile = co_await api::UserInfo();
  if (profile.error) {
    clientTickerProfileFailure(resp, profile.error->message(), profile.detail ? profile.detail->message() : "");
    co_return;
  }
  auto device = utils::GetDeviceInfo();
  // Device information can be missing without an error; that counts as a failure too, with an
  // empty text.
  if (device.error || !device.info) {
    clientTickerDeviceFailure(resp, device.error ? device.error->message() : std::string());
    co_return;
  }
  // A profile that is missing without an error is no failure here: the account is then an empty
  // text.
  resp.Data = Json{{"account", profile.info ? profile.info->Account : std::string()}, {"sn", device.info->HostID}};
}

asio::awaitable<void> UserEditInfo(const WssReqMsg& req, Resp& resp) {
  auto body = decodeOrFail<UserEditInfoReq>(req, resp);
  if (!body) co_return;
  oneError(resp, co_await api::UserEditInfo(std::move(body->name), std::move(body->mobile), std::move(body->email)));
}

asio::awaitable<void> UserEditPassword(const WssReqMsg& req, Resp& resp) {
  auto body = decodeOrFail<UserEditPasswordReq>(req, resp);
  if (!body) co_return;
  // Only a failure writes to the reply, so success is a reply without data.
  if (auto e = co_await api::UserEditPassword(std::move(body->oldPassword), std::move(body->newPassword)))
    userEditPasswordFailure(resp, e->message());
}

asio::awaitable<void> CheckAccountOTP(const WssReqMsg& req, Resp& resp) {
  auto body = decodeOrFail<CheckAccountOTPReq>(req, resp);
  if (!body) co_return;
  auto enabled = co_await api::CheckAccountOTP(std::move(body->account));
  // Tests whether there is an answer at all, not the flag inside it; an answer of false is a
  // success and goes out as data.
  if (!enabled) {
    resp.Error = enabled.error().message();
    co_return;
  }
  resp.Data = *enabled;
}

// The operation is an ordinary call with nothing to await; this is a coroutine only to share the
// signature of the other branches.
asio::awaitable<void> EnableUserOTP(const WssReqMsg&, Resp& resp) {
  auto uri = api::EnableUserOTP();
  if (!uri) {
    resp.Error = uri.error().message();
    co_return;
  }
  resp.Data = *uri;
}

asio::awaitable<void> OpenUserOTP(const WssReqMsg& req, Resp& resp) {
  auto body = decodeOrFail<CodeReq>(req, resp);
  if (!body) co_return;
  if (auto e = co_await api::OpenUserOTP(std::move(body->code))) openUserOTPFailure(resp, e->message());
}

asio::awaitable<void> CloseUserOTP(const WssReqMsg&, Resp& resp) { oneError(resp, co_await api::CloseUserOTP()); }

asio::awaitable<void> DoubleAuthConfig(const WssReqMsg&, Resp& resp) {
  auto channels = co_await api::DoubleAuthConfig();
  if (!channels) {
    resp.Error = channels.error().message();
    co_return;
  }
  // Keys in sorted order.
  resp.Data = Json{{"mail", channels->mail}, {"sms", channels->sms}};
}

// Differs from SendMailCode only in the channel constant.
asio::awaitable<void> SendSMSCode(const WssReqMsg&, Resp& resp) {
  oneError(resp, co_await api::SendDoubleAuthCode(clients::kDoubleAuthSms));
}

asio::awaitable<void> SendMailCode(const WssReqMsg&, Resp& resp) {
  oneError(resp, co_await api::SendDoubleAuthCode(clients::kDoubleAuthMail));
}

asio::awaitable<void> CheckCode(const WssReqMsg& req, Resp& resp) {
  auto body = decodeOrFail<CodeReq>(req, resp);
  if (!body) co_return;
  auto check = co_await api::CheckDoubleAuthCode(std::move(body->code));
  // No user error means the code was accepted, and the reply stays as it was.
  if (!check.user) co_return;
  const std::string controllerText = check.detail ? check.detail->message() : std::string();
  checkCodeFailure(resp, check.user->message(), controllerText);
  // A code the controller checked and found wrong carries none of the
  // controller's texts; left alone it would read as a service outage.
  if (resp.Code == 0 && controllerText == kWrongCode) resp.Code = kWrongCodeResult;
}

}  // namespace tavrel::hander::branches
