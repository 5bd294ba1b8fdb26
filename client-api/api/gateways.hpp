#pragma once
// Gateway operations for the gateway page and the tunnel connect of the user
// interface: list the controller's gateways marked for display, probe them,
// choose one, and read the tunnel configuration of the gateway in use.
//
// Each operation runs on the task of one websocket request, any number at
// once. The gateway table and the gateway in use are internal/gateway's, the
// configuration texts internal/wireguard's; these operations take no lock of
// their own, so the lock order (gateway lock before the tunnel-configuration
// lock) is the one those packages keep.
//
// A fault inside an operation is caught at its boundary and logged; the
// operation then returns empty results and no error.

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/wirelace/utils/maps/maps.hpp"

namespace tavrel::api {

// Gateway entries with the user-facing error and the technical detail.
struct GatewayEntries {
  std::vector<maps::Map> list;
  errs::MaybeError error;
  errs::MaybeError detail;
};

// The tunnel configuration of the gateway in use: the WireGuard text with the
// protected addresses filled in, the V2Ray configuration, the controller's
// message about the gateway and the endpoint line.
struct TunnelTexts {
  std::string config;
  std::string vlessCfg;
  std::string info;
  std::string endPoint;
  errs::MaybeError error;
  errs::MaybeError detail;
};

// The controller's gateways (or the table's, within a second of the last
// rebuild). Each entry loses "isOnline" and gets "state" 1 when it is the
// online gateway in use, -1 when offline; sorted by "state" descending, then
// "id" ascending. The detail is always empty.
asio::awaitable<GatewayEntries> GatewayList();

// As GatewayList, and every online gateway is probed at once (five connects
// to its port 30200 each): "loss", "max", "min", "avg" (duration texts) and
// "max_micro", "min_micro", "avg_micro" (whole microseconds). An offline
// gateway gets "loss" 100 only. Sorted by "state" descending, "loss"
// ascending, mean connect time ascending, "id" ascending. Takes about as long
// as the slowest probe.
asio::awaitable<GatewayEntries> GatewayPing();

// Chooses gateway `id` at the controller (it becomes the gateway in use),
// refreshes the protected addresses and returns the tunnel configuration.
asio::awaitable<TunnelTexts> GatewaySet(std::int64_t id);

// Refreshes the protected addresses and returns the tunnel configuration of
// the gateway in use ("please set gateway" when there is none).
asio::awaitable<TunnelTexts> ServerConfig();

namespace detail {
// The display orders of the two list operations, applied to marked entries.
void sortListed(std::vector<maps::Map>& list);
void sortPinged(std::vector<maps::Map>& list);
}  // namespace detail

}  // namespace tavrel::api
