#pragma once
// What the sidecar knows about its own machine: the host facts with the
// device serial (`HostID`, sent as "sn" with every controller request, in the
// knock and in the login) and the LAN address. Each is cached after the first
// success; a mobile user interface may set them instead (SetAndroidEnv).

#include <optional>
#include <string>
#include <string_view>

#include "client-api/utils/platform/platform.hpp"
#include "client-api/utils/record.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::utils {

struct HostInfo {
  std::string Hostname;
  std::string OS;        // operating-system family
  std::string Platform;  // the operating system's product name
  std::string HostID;    // the device serial
};

// Host facts, and the error that came with them. `info` is empty when the
// system could not be asked; it is set together with an error when only the
// device serial was missing (its `HostID` is then "UNKNOWN").
struct HostInfoResult {
  std::optional<HostInfo> info;
  errs::MaybeError error;
};

// The host facts: cached after the first successful query of the system.
HostInfoResult GetDeviceInfo();

// The LAN address: the last IPv4 address of the last interface that is up, not
// a loopback and not named "VMware…"; or the address SetAndroidEnv stored.
// Fails with "connected to the network" when there is none.
errs::Result<asio::ip::address> GetLANIP();

// The IPv4 address of an interface address (also from its IPv4-mapped IPv6
// form), or none for loopback, IPv6 and addresses of other kinds.
std::optional<asio::ip::address> GetIpFromAddr(const platform::InterfaceAddress& addr);

// Host facts given by a mobile user interface.
struct Env {
  std::string Ip;
  std::string HostId;
  std::string HostName;
  std::string Os;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("ip", &Env::Ip), field("hostId", &Env::HostId), field("hostName", &Env::HostName),
                           field("os", &Env::Os));
  }
};

// Decodes `text` as an `Env`, stores its address as the LAN address and its
// facts as the host facts. Fails with the decoding error, or with "invalid ip"
// (and an empty LAN address) when `Ip` is no address.
errs::MaybeError SetAndroidEnv(std::string_view text);

namespace detail {
// The device serial from the system, without its braces.
errs::Result<std::string> getMachineId();
// Forgets every cached host fact (tests only).
void resetHostCachesForTest();
}  // namespace detail

}  // namespace tavrel::utils
