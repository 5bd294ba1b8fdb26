#include "client-api/utils/host_info.hpp"

#include <mutex>

#include "client-api/utils/net.hpp"

namespace tavrel::utils {
namespace {

// The package's host caches, each under a lock of its own. Two callers that
// find a cache empty may both compute it; the later store wins.
struct HostCaches {
  std::mutex infoLock;  // guards info
  std::optional<HostInfo> info;
  std::mutex lanIpLock;  // guards lanIp
  std::optional<asio::ip::address> lanIp;
};

HostCaches& caches() {
  static HostCaches c;
  return c;
}

}  // namespace

namespace detail {

errs::Result<std::string> getMachineId() {
  auto id = platform::current().machineId();
  if (!id) return id.error();
  std::string_view v = *id;
  if (!v.empty() && v.front() == '{') v.remove_prefix(1);
  if (!v.empty() && v.back() == '}') v.remove_suffix(1);
  return std::string(v);
}

void resetHostCachesForTest() {
  auto& c = caches();
  {
    std::lock_guard lock(c.infoLock);
    c.info.reset();
  }
  std::lock_guard lock(c.lanIpLock);
  c.lanIp.reset();
}

}  // namespace detail

HostInfoResult GetDeviceInfo() {
  auto& c = caches();
  {
    std::lock_guard lock(c.infoLock);
    if (c.info) return {c.info, std::nullopt};
  }
  auto facts = platform::current().hostFacts();
  if (!facts) return {std::nullopt, facts.error()};
  HostInfo info{facts->hostname, facts->os, facts->platform, {}};
  // The record is cached even without a serial: later calls return it with no
  // error, as the controller only ever sees one serial per run.
  errs::MaybeError error;
  if (auto id = detail::getMachineId()) {
    info.HostID = *id;
  } else {
    info.HostID = "UNKNOWN";
    error = id.error();
  }
  std::lock_guard lock(c.infoLock);
  c.info = info;
  return {info, error};
}

std::optional<asio::ip::address> GetIpFromAddr(const platform::InterfaceAddress& addr) {
  using Kind = platform::InterfaceAddress::Kind;
  if (addr.kind != Kind::IPNet && addr.kind != Kind::IPAddr) return std::nullopt;
  asio::ip::address ip = addr.ip;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (!ip.is_v4() || ip.is_loopback()) return std::nullopt;
  return ip;
}

errs::Result<asio::ip::address> GetLANIP() {
  auto& c = caches();
  {
    std::lock_guard lock(c.lanIpLock);
    if (c.lanIp) return *c.lanIp;
  }
  const auto& sys = platform::current();
  auto ifaces = sys.interfaces();
  if (!ifaces) return ifaces.error();
  std::optional<asio::ip::address> found;
  for (const auto& iface : *ifaces) {
    if (!iface.up || iface.loopback) continue;
    auto addrs = sys.addresses(iface);
    if (!addrs) return addrs.error();
    for (const auto& a : *addrs) {
      auto ip = GetIpFromAddr(a);
      // Virtual adapters of VMware carry host-only networks the controller cannot see.
      if (ip && iface.name.find("VMware") == std::string::npos) found = ip;
    }
  }
  if (!found) return errs::Error("connected to the network");
  std::lock_guard lock(c.lanIpLock);
  c.lanIp = found;
  return *found;
}

errs::MaybeError SetAndroidEnv(std::string_view text) {
  Env env;
  if (auto err = decodeRecordText(text, env)) return err;
  const auto ip = parseIp(env.Ip);
  auto& c = caches();
  {
    std::lock_guard lock(c.lanIpLock);
    c.lanIp = ip;
  }
  if (!ip) return errs::Error("invalid ip");
  std::lock_guard lock(c.infoLock);
  c.info = HostInfo{env.HostName, env.Os, "", env.HostId};
  return std::nullopt;
}

}  // namespace tavrel::utils
