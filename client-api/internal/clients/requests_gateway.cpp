#include "client-api/internal/clients/requests_gateway.hpp"

#include <chrono>
#include <optional>

#include "client-api/internal/gateway/gateway.hpp"
#include "client-api/internal/wireguard/wireguard.hpp"

namespace tavrel::clients {
namespace {

constexpr Duration kProtectIpsReplyWait = std::chrono::seconds(10);

}  // namespace

asio::awaitable<errs::Result<std::vector<Map>>> GatewayList() {
  if (!gateway::CheckUpgradeTime()) co_return gateway::GetGatewayMaps();

  Map req{{"method", "gateway.list"}};
  auto out = co_await detail::request(std::move(req));
  if (!out.ok()) co_return *out.error;

  std::vector<Map> list;
  for (const auto& element : out.reply.GetSlice("gateways")) {
    if (element.kind() != types::Kind::Map || !element.object())
      co_return errs::Error("malformed gateway list: an element of \"gateways\" is not an object");
    list.emplace_back(element.object());
  }
  gateway::SetGatewayMaps(list);
  co_return list;
}

asio::awaitable<errs::MaybeError> GatewaySet(std::int64_t id) {
  std::optional<gateway::Gateway> chosen;
  // The lookup runs once the connection stands, as the dial comes first.
  detail::RequestBuilder build = [&]() -> errs::Result<Map> {
    chosen = gateway::GetGateway(id);
    if (!chosen) return errs::Error("invalid gateway id");
    return Map{{"method", "gateway.set"}, {"ip", chosen->Ip}};
  };
  auto out = co_await detail::request(std::move(build));
  if (!out.ok()) co_return out.error;

  // The table holds records by value: the chosen record, completed with its
  // tunnel texts, becomes the gateway in use in one step under the gateway
  // lock, so no reader ever sees it half-written.
  chosen->Config = out.reply.GetString("config");
  chosen->VlessCfg = out.reply.GetString("vlessCfg");
  chosen->Info = out.reply.GetString("info");
  chosen->EndPoint = out.reply.GetString("endPoint");
  gateway::SetGateway(chosen);
  co_return std::nullopt;
}

asio::awaitable<errs::Errors2> SyncProtectServer() {
  Map req{{"method", "application.protectIps"}};
  auto out = co_await detail::request(std::move(req), kProtectIpsReplyWait);
  if (!out.ok()) co_return out.errors();
  wireguard::SetProtectedServer(out.reply.GetSlice("ips"));
  co_return errs::Errors2{};
}

}  // namespace tavrel::clients
