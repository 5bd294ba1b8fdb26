#pragma once
// What the sidecar takes from the operating system, behind one interface so
// the rest of the code never asks Windows (or Linux) directly. The
// implementation is picked once, in platform.cpp; tests install a fake with
// ScopedPlatform.

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::platform {

// The host facts the system reports about itself.
struct HostFacts {
  std::string hostname;
  std::string os;        // operating-system family ("windows" on the target)
  std::string platform;  // the operating system's product name
};

// One address of a network interface, with the kind the system reported it as.
struct InterfaceAddress {
  enum class Kind { IPNet, IPAddr, Other };
  Kind kind = Kind::Other;
  asio::ip::address ip;
};

struct NetInterface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Host name, OS family and product name. Fails when the system will not say.
  virtual errs::Result<HostFacts> hostFacts() const = 0;

  // The device serial exactly as the system stores it. On Windows this is the
  // text value "MachineId" of HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\SQMClient,
  // a GUID in braces; callers strip the braces.
  virtual errs::Result<std::string> machineId() const = 0;

  // The network interfaces, in the system's order.
  virtual errs::Result<std::vector<NetInterface>> interfaces() const = 0;
  // The addresses of one interface.
  virtual errs::Result<std::vector<InterfaceAddress>> addresses(const NetInterface& iface) const = 0;

  // The account that owns the TCP socket at `peer` whose other end is
  // `local` on this machine: who is on the far side of a loopback
  // connection this process accepted. Fails when the system cannot say, so
  // the default (a system without such a lookup) fails for every peer, and
  // when no process holds that socket in a state that can still read an
  // answer (its program closed it, say): such a socket has no owner.
  virtual errs::Result<unsigned> loopbackPeerOwner(const asio::ip::tcp::endpoint& peer,
                                                   const asio::ip::tcp::endpoint& local) const;
  // The account this process runs as.
  virtual unsigned ownAccount() const;
};

// The implementation in force: the system's own unless a test installed another.
const Platform& current() noexcept;

// Installs `p` for the lifetime of a scope (tests only; not thread-safe
// against concurrent users of current()).
class ScopedPlatform {
 public:
  explicit ScopedPlatform(const Platform& p) noexcept;
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  const Platform* previous_;
};

}  // namespace tavrel::platform
