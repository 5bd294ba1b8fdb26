// Branches of the gateway family: list and probe the controller's gateways,
// choose one, and hand the tunnel configuration to the user interface.

#include <cstdint>
#include <string_view>

#include "client-api/api/gateways.hpp"
#include "client-api/internal/hander/branches.hpp"

namespace tavrel::hander::branches {
namespace {

struct GatewaySetReq {
  std::int64_t id = 0;

  static constexpr std::string_view recordName = "GatewaySetReq";
  static constexpr auto fields() { return std::tuple{field("id", &GatewaySetReq::id)}; }
};

// The entries as the user interface reads them: one object per gateway, keys
// in ascending order.
Json entriesJson(const std::vector<maps::Map>& list) {
  Json out = Json::array();
  for (const auto& entry : list) {
    // An entry with no JSON form (AsJSON gives nothing) shows as null.
    Json j = Json::parse(entry.AsJSON(), nullptr, false);
    out.push_back(j.is_discarded() ? Json() : std::move(j));
  }
  return out;
}

void entriesReply(Resp& resp, const api::GatewayEntries& r) {
  if (r.error) resp.Error = r.error->message();
  if (r.detail) resp.SystemMsg = r.detail->message();
  if (!r.error) resp.Data = entriesJson(r.list);
}

// The controller's message about the gateway travels as the technical
// detail on every outcome, with the second error's text behind it.
void tunnelTexts(Resp& resp, const api::TunnelTexts& r) {
  resp.SystemMsg = r.info;
  if (r.detail) resp.SystemMsg += r.detail->message();
  if (r.error) resp.Error = r.error->message();
}

}  // namespace

asio::awaitable<void> GatewayList(const WssReqMsg&, Resp& resp) {
  entriesReply(resp, co_await api::GatewayList());
}

asio::awaitable<void> GatewayPing(const WssReqMsg&, Resp& resp) {
  entriesReply(resp, co_await api::GatewayPing());
}

asio::awaitable<void> GatewaySet(const WssReqMsg& req, Resp& resp) {
  auto body = decodeBody<GatewaySetReq>(req.Body);
  if (!body.ok()) {
    resp.Error = "JSON 解析异常";
    resp.SystemMsg = body.error().message();
    co_return;
  }
  tunnelTexts(resp, co_await api::GatewaySet(body->id));
  // The user interface fetches the configuration itself with ServerConfig.
  resp.Data = "-";
}

asio::awaitable<void> ServerConfig(const WssReqMsg&, Resp& resp) {
  const auto r = co_await api::ServerConfig();
  tunnelTexts(resp, r);
  if (r.error) co_return;
  Json data = Json::object();
  data["config"] = r.config;
  data["v2rayCfg"] = r.vlessCfg;
  data["endPoint"] = r.endPoint;
  resp.Data = std::move(data);
}

}  // namespace tavrel::hander::branches
