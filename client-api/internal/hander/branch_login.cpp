// Branches: login, terminal check, posture and device.
#include "client-api/api/forwarding.hpp"
#include "client-api/api/login.hpp"
#include "client-api/internal/hander/branches.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/host_info.hpp"

namespace tavrel::hander::branches {
namespace {

// The strings are taken by move in UserLoginV2, so a decoded record serves one login call and is
// spent afterwards.
struct UserLoginReq {
  std::string account;
  std::string password;
  std::string code;  // the one-time code, may be empty
  std::string appVersion;
  std::string appPlat;
  int method = 0;

  static constexpr std::string_view recordName = "UserLoginReq";
  // Pairs each JSON key with its member for decodeBody. A member added above must be listed here
  // as well before the body can fill it.
  static constexpr auto fields() {
    return std::tuple{field("account", &UserLoginReq::account),       field("password", &UserLoginReq::password),
                      field("code", &UserLoginReq::code),             field("appVersion", &UserLoginReq::appVersion),
                      field("appPlat", &UserLoginReq::appPlat),       field("method", &UserLoginReq::method)};
  }
};

// The body rule: a body that does not decode answers "JSON 解析异常" with the
// decoder's message, and the operation is not called.
void bodyFailure(Resp& resp, const errs::Error& e) {
  resp.Error = "JSON 解析异常";
  resp.SystemMsg = e.message();
}

}  // namespace

asio::awaitable<void> LoginMethods(const WssReqMsg&, Resp& resp) {
  auto methods = co_await api::LoginMethods();
  if (methods.error) {
    resp.Error = methods.error->message();
    co_return;
  }
  if (!methods.record) co_return;  // the controller names no methods: data stays null
  const auto& m = *methods.record;
  resp.Data = Json{{"builtIn", m.BuiltIn}, {"ldap", m.LDAP}, {"ad", m.AD}, {"weChat", m.WeChat},
                   {"dingDing", m.DingDing}};
}

// Once the body has decoded, nothing returns early: the two errors are copied independently of
// each other, and the login's data and code follow on every outcome. One reply can therefore carry
// err1 in Error, err2 in SystemMsg and a Code together.
asio::awaitable<void> UserLoginV2(const WssReqMsg& req, Resp& resp) {
  glog::Glog.Debug("into switch case block: UserLoginV2");
  auto body = decodeBody<UserLoginReq>(req.Body);
  if (!body) {
    bodyFailure(resp, body.error());
    co_return;
  }
  glog::Glog.Debug("into switch case block: call api.UserLogin");
  auto& in = *body;
  // The five strings are moved out of body through the reference, so they must not be read or
  // logged after this call.
  auto login = co_await api::UserLogin(std::move(in.account), std::move(in.password), std::move(in.code),
                                       std::move(in.appVersion), std::move(in.appPlat), in.method);
  glog::Glog.Debug("into switch case block: call api.UserLogin done");
  if (login.err1) {
    glog::Glog.Error("call api.UserLogin err1: {}", login.err1->message());
    resp.Error = login.err1->message();
  }
  if (login.err2) {
    glog::Glog.Error("call api.UserLogin err2: {}", login.err2->message());
    resp.SystemMsg = login.err2->message();
  }
  // Set even when err1 is present, so a failed login still passes on whatever data and code came
  // with it.
  resp.Data = login.data;
  resp.Code = login.errCode;
}

// Success leaves resp untouched. Only a failure is written, and terminalCheckFailure gets just the
// message text to work from.
asio::awaitable<void> TerminalCheck(const WssReqMsg&, Resp& resp) {
  auto check = co_await api::TerminalCheck();
  if (check.error) terminalCheckFailure(resp, check.error->message());
}

// The body is handed over as it came, without decodeBody, so any refusal of its content is the
// call's own error. The call is not awaited and holds its thread until it returns, which is why
// the route has to stay a task.
asio::awaitable<void> SyncSystemEnvironment(const WssReqMsg& req, Resp& resp) {
  if (auto e = api::SyncSystemEnvironment(req.Body)) {
    resp.Error = e->message();
    co_return;
  }
  resp.Data = "Done";
}

asio::awaitable<void> SetAndroidEnv(const WssReqMsg& req, Resp& resp) {
  if (auto e = api::SetAndroidEnv(req.Body)) {
    resp.Error = e->message();
    co_return;
  }
  resp.Data = "Done";
}

// Reads the device data with a plain call, so the thread is held until it returns.
asio::awaitable<void> DeviceInfo(const WssReqMsg&, Resp& resp) {
  auto device = utils::GetDeviceInfo();
  // A result with neither error nor info must stop here too, because info is dereferenced below.
  // SystemMsg is then empty, as there is no message to pass on.
  if (device.error || !device.info) {
    resp.Error = "获取设备信息失败";
    resp.SystemMsg = device.error ? device.error->message() : std::string();
    co_return;
  }
  resp.Data = Json{{"sn", device.info->HostID}, {"os", device.info->OS}, {"platform", device.info->Platform}};
  co_return;
}

}  // namespace tavrel::hander::branches
