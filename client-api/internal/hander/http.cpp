#include "client-api/internal/hander/http.hpp"

#include "client-api/internal/hander/envelope.hpp"
#include "client-api/utils/aes/aes.hpp"
#include "client-api/utils/glog/glog.hpp"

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

asio::awaitable<void> GetClientTicker(middleware::Context& c) {
  // The account and device-serial operations are not part of this build yet;
  // until they are, the ticker answers its failure form.
  const TvHttpResponse answer = Err500("Not Supported");
  auto& res = c.response();
  res.result(beast::http::status::internal_server_error);
  res.set(beast::http::field::content_type, "application/json; charset=utf-8");
  res.body() = toJson(answer).dump(-1, ' ', false, Json::error_handler_t::replace);
  co_return;
}

}  // namespace tavrel::hander
