#pragma once
// The tunnel texts of the gateway in use and the controller's protected
// addresses, from which the WireGuard configuration handed to the user
// interface is built. The sidecar starts no tunnel itself.
//
// Lock order: the gateway lock (internal/gateway) may be held while the
// tunnel-configuration lock here is taken, never the reverse; nothing in this
// package takes the gateway lock.

#include <string>
#include <vector>

#include "pkg/base/errors.hpp"
#include "pkg/wirelace/utils/types/any.hpp"

namespace tavrel::wireguard {

// What GetConfig gives: the built configuration and the texts passed through.
struct Config {
  std::string config;
  std::string vlessCfg;
  std::string info;
  std::string endPoint;
  errs::MaybeError error;  // "please set gateway" when no template is held
};

// Stores the four texts of the gateway in use; empty texts clear them.
void SetConfig(std::string cfg, std::string vless, std::string info, std::string endPoint);

// Rebuilds the protected addresses from the "ips" member of the controller's
// reply. Each element is a text, possibly several addresses joined by ",";
// IPv4 addresses (also IPv4-mapped) get "/32", anything else "/128". An element
// that is not a text makes the reply malformed: reading stops there and the
// entries built so far are kept.
void SetProtectedServer(const std::vector<types::Any>& ips);

// The configuration text: the template with its first "[ProtectServer]" slot
// replaced by "," and the protected entries (or by nothing when there are none).
Config GetConfig();

}  // namespace tavrel::wireguard
