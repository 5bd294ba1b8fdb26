#include "client-api/internal/gateway/gateway.hpp"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "client-api/internal/wireguard/wireguard.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::gateway {
namespace {

using namespace std::chrono_literals;

struct State {
  // The gateway lock (use_gateway_locker). Taken before the
  // tunnel-configuration lock of internal/wireguard, never after it.
  std::mutex use_gateway_locker;
  std::unordered_map<std::int64_t, Gateway> gateway_maps;
  std::optional<Gateway> use_gateway;
  std::chrono::system_clock::time_point upgradeTime{};  // zero: the first list goes to the controller
};

State& state() {
  static State s;
  return s;
}

void setGatewayLocked(State& s, const std::optional<Gateway>& g) {
  s.use_gateway = g;
  if (g) {
    wireguard::SetConfig(g->Config, g->VlessCfg, g->Info, g->EndPoint);
  } else {
    wireguard::SetConfig("", "", "", "");
  }
}

}  // namespace

void SetGateway(const std::optional<Gateway>& g) {
  auto& s = state();
  std::lock_guard lock(s.use_gateway_locker);
  setGatewayLocked(s, g);
}

bool CheckUpgradeTime() {
  auto& s = state();
  std::lock_guard lock(s.use_gateway_locker);
  return s.upgradeTime + 1s < base::clock().now();
}

void SetGatewayMaps(const std::vector<Map>& list) {
  auto& s = state();
  // The check whether the gateway in use is still listed and the drop that
  // follows happen under one hold of the lock: a choice made in between
  // would otherwise be dropped although the new list holds it.
  std::lock_guard lock(s.use_gateway_locker);
  s.upgradeTime = base::clock().now();
  s.gateway_maps.clear();
  const std::int64_t inUse = s.use_gateway ? s.use_gateway->Id : 0;
  bool inUseListed = false;
  for (const auto& element : list) {
    Gateway g;
    g.Id = element.GetInt64("id");
    g.Name = element.GetString("name");
    g.Ip = element.GetString("ip");
    g.IsOneline = element.GetBool("isOnline");
    if (g.Id == inUse) inUseListed = true;
    s.gateway_maps.insert_or_assign(g.Id, std::move(g));
  }
  if (!inUseListed) setGatewayLocked(s, std::nullopt);
}

std::vector<Map> GetGatewayMaps() {
  auto& s = state();
  std::lock_guard lock(s.use_gateway_locker);
  std::vector<Map> out;
  out.reserve(s.gateway_maps.size());
  for (const auto& [id, g] : s.gateway_maps) {
    out.push_back(Map{{"id", types::Any::int64(g.Id)}, {"name", g.Name}, {"ip", g.Ip}, {"isOnline", g.IsOneline}});
  }
  return out;
}

std::optional<Gateway> GetGateway(std::int64_t id) {
  auto& s = state();
  std::lock_guard lock(s.use_gateway_locker);
  const auto it = s.gateway_maps.find(id);
  if (it == s.gateway_maps.end()) return std::nullopt;
  return it->second;
}

std::int64_t UseGatewayId() {
  auto& s = state();
  std::lock_guard lock(s.use_gateway_locker);
  return s.use_gateway ? s.use_gateway->Id : 0;
}

void Close() {
  auto& s = state();
  std::lock_guard lock(s.use_gateway_locker);
  s.use_gateway.reset();
  s.gateway_maps.clear();
}

}  // namespace tavrel::gateway
