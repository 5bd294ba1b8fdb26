#include "client-api/internal/wireguard/wireguard.hpp"

#include <arpa/inet.h>

#include <mutex>

namespace tavrel::wireguard {
namespace {

constexpr std::string_view kSlot = "[ProtectServer]";

struct State {
  // The tunnel-configuration lock. Taken alone, or while the gateway lock of
  // internal/gateway is held (gateway lock first), never the other way round.
  std::mutex locker;
  std::string clientTemplateConfig;
  std::string vlessCfg;
  std::string info;
  std::string endPoint;
  std::vector<std::string> protectServers;
};

State& state() {
  static State s;
  return s;
}

// True for a dotted IPv4 address or its IPv4-mapped IPv6 form.
bool isIPv4(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6);
}

std::string withPrefix(const std::string& address) {
  // Texts that are no address at all (an address with a prefix length already
  // attached, say) are passed on with "/128" like IPv6: the controller's list
  // is taken as given.
  return address + (isIPv4(address) ? "/32" : "/128");
}

}  // namespace

void SetConfig(std::string cfg, std::string vless, std::string info, std::string endPoint) {
  auto& s = state();
  std::lock_guard lock(s.locker);
  s.clientTemplateConfig = std::move(cfg);
  s.vlessCfg = std::move(vless);
  s.info = std::move(info);
  s.endPoint = std::move(endPoint);
}

void SetProtectedServer(const std::vector<types::Any>& ips) {
  auto& s = state();
  std::lock_guard lock(s.locker);
  s.protectServers.clear();
  for (const auto& element : ips) {
    if (element.kind() != types::Kind::Text) return;
    const auto& text = element.text();
    if (text.empty()) continue;
    std::size_t start = 0;
    while (true) {
      const auto comma = text.find(',', start);
      s.protectServers.push_back(withPrefix(text.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
}

Config GetConfig() {
  auto& s = state();
  std::lock_guard lock(s.locker);
  if (s.clientTemplateConfig.empty()) {
    return Config{{}, s.vlessCfg, s.info, {}, errs::Error("please set gateway")};
  }
  std::string addition;
  for (const auto& entry : s.protectServers) addition += "," + entry;
  std::string config = s.clientTemplateConfig;
  if (const auto at = config.find(kSlot); at != std::string::npos) config.replace(at, kSlot.size(), addition);
  return Config{std::move(config), s.vlessCfg, s.info, s.endPoint, std::nullopt};
}

}  // namespace tavrel::wireguard
