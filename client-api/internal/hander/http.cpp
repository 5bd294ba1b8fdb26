#include "client-api/internal/hander/http.hpp"

#include "client-api/api/account.hpp"
#include "client-api/internal/hander/envelope.hpp"
#include "client-api/utils/aes/aes.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/host_info.hpp"

namespace tavrel::hander {

using glog::Glog;

errs::Result<std::string> EncryptoResp(const std::optional<Json>& data) {
  // The value itself may carry the account; only its presence is logged.
  Glog.Debug("encrypto: {}", data ? "<value>" : "<nil>");
  if (!data) {
    Glog.Error("data is nil");
    return errs::Error("data is nil");
  }
  const std::string json = data->dump(-1, ' ', false, Json::error_handler_t::replace);
  auto frame = sealFrame(json, channelKeys());
  if (!frame) {
    Glog.Error("{}", frame.error().message());
    return frame.error();
  }
  return std::move(*frame);
}

TvHttpResponse ok(const std::optional<Json>& data) {
  auto bytes = EncryptoResp(data);
  if (!bytes) return Err500(bytes.error().message());
  return TvHttpResponse{0, "", aes::base64Encode(*bytes)};
}

namespace {

// What GET /ticker answers: the account of the profile and the device serial,
// encrypted; or the failure form.
asio::awaitable<TvHttpResponse> tickerAnswer() {
  auto profile = co_await api::UserInfo();
  if (profile.error) {
    co_return Err500(profile.error->message() + (profile.detail ? profile.detail->message() : std::string()));
  }
  if (!profile.info) co_return TvHttpResponse{-1, "获取用户信息失败", nullptr};
  auto device = utils::GetDeviceInfo();
  if (device.error || !device.info) co_return Err500(device.error ? device.error->message() : std::string());
  co_return ok(Json{{"account", profile.info->Account}, {"sn", device.info->HostID}});
}

}  // namespace

asio::awaitable<void> GetClientTicker(middleware::Context& c) {
  // The profile may wait on the controller and the device facts read files:
  // both run on the work pool, not on the sockets' thread.
  const TvHttpResponse answer = co_await asio::co_spawn(c.pool(), tickerAnswer(), asio::use_awaitable);
  // Status 500 on every path, success included: the user interface reads `code`.
  auto& res = c.response();
  res.result(beast::http::status::internal_server_error);
  res.set(beast::http::field::content_type, "application/json; charset=utf-8");
  res.body() = toJson(answer).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavrel::hander
