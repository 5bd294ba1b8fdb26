#pragma once
// What the sidecar knows of the controller's gateways: the table from the last
// list reply, the gateway in use with its tunnel texts, and the time of the
// last table rebuild (a one-second cache for the gateway list). Whenever the
// gateway in use changes, its tunnel texts go to internal/wireguard.
//
// Lock order: the gateway lock is taken before the tunnel-configuration lock
// of internal/wireguard (SetGateway calls wireguard::SetConfig while holding
// it), never the other way round.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/wirelace/utils/maps/maps.hpp"

namespace tavrel::gateway {

using maps::Map;

struct Gateway {
  std::int64_t Id = 0;
  std::string Name;
  std::string Ip;
  bool IsOneline = false;
  std::string Config;    // WireGuard template with its "[ProtectServer]" slot
  std::string VlessCfg;  // V2Ray configuration for the TCP transport
  std::string Info;      // the controller's message about this gateway
  std::string EndPoint;  // endpoint line of the tunnel
};

// Makes `g` the gateway in use (none: no gateway) and hands its tunnel texts
// (four empty texts for none) to the tunnel configuration.
void SetGateway(const std::optional<Gateway>& g);

// True when more than one second has passed since the last table rebuild
// (always true before the first one).
bool CheckUpgradeTime();

// Rebuilds the table from the elements of a "gateway.list" reply. Drops the
// gateway in use (and clears the tunnel configuration) when the new list no
// longer holds its id.
void SetGatewayMaps(const std::vector<Map>& list);

// The table as maps {"id", "name", "ip", "isOnline"}, in no defined order.
std::vector<Map> GetGatewayMaps();

std::optional<Gateway> GetGateway(std::int64_t id);

// Id of the gateway in use, 0 when none.
std::int64_t UseGatewayId();

// Forgets the gateway in use and empties the table; the tunnel configuration
// keeps its texts.
void Close();

}  // namespace tavrel::gateway
