#pragma once
// The Linux implementation of the platform interface, used for development
// and tests of the sidecar on Linux.

#include <filesystem>
#include <istream>

#include "client-api/utils/platform/platform.hpp"

namespace tavrel::platform {

class LinuxPlatform final : public Platform {
 public:
  // `systemId` is the system's own machine id; `keptId` is where a generated
  // stand-in is kept when the system has none (default: the working directory).
  explicit LinuxPlatform(std::filesystem::path systemId = "/etc/machine-id",
                         std::filesystem::path keptId = "machine-id")
      : systemId_(std::move(systemId)), keptId_(std::move(keptId)) {}

  errs::Result<HostFacts> hostFacts() const override;
  // Stands in for the Windows SQM machine id: the system's machine id, else a
  // random GUID in braces generated once and kept in `keptId`.
  errs::Result<std::string> machineId() const override;
  errs::Result<std::vector<NetInterface>> interfaces() const override;
  errs::Result<std::vector<InterfaceAddress>> addresses(const NetInterface& iface) const override;
  // Asks the kernel's socket diagnostics (sock_diag) for the one socket with
  // exactly this address pair; a socket in TIME_WAIT or LISTEN state does not
  // count, as its owner says nothing about who is connecting.
  errs::Result<unsigned> loopbackPeerOwner(const asio::ip::tcp::endpoint& peer,
                                           const asio::ip::tcp::endpoint& local) const override;
  unsigned ownAccount() const override;

 private:
  std::filesystem::path systemId_;
  std::filesystem::path keptId_;
};

namespace detail {
// The owner of the connected socket whose own end is `peer` and far end
// `local`, read from a socket table in the layout of /proc/net/tcp or tcp6
// (the fallback where the kernel has no TCP socket diagnostics).
errs::Result<unsigned> ownerInSocketTable(std::istream& table, const asio::ip::tcp::endpoint& peer,
                                          const asio::ip::tcp::endpoint& local);
}  // namespace detail

}  // namespace tavrel::platform
