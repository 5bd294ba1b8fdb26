/*
 * Keeps one process-wide pointer to the platform in force, which starts at the system's own
 * object. current() reads it, and ScopedPlatform swaps it for a scope and then puts the old one
 * back.
 */
#include "client-api/utils/platform/platform.hpp"

#include <atomic>

// The one place that picks the implementation for the system we run on.
#if defined(__linux__)
#include "client-api/utils/platform/linux_platform.hpp"
namespace tavrel::platform {
namespace {
using SystemPlatform = LinuxPlatform;
}
}  // namespace tavrel::platform
#else
#error "no platform implementation for this system"
#endif

namespace tavrel::platform {
namespace {

const SystemPlatform systemPlatform;
std::atomic<const Platform*> installed{&systemPlatform};

}  // namespace

errs::Result<unsigned> Platform::loopbackPeerOwner(const asio::ip::tcp::endpoint&,
                                                   const asio::ip::tcp::endpoint&) const {
  return errs::Error("the owner of a loopback peer is not known on this system");
}

unsigned Platform::ownAccount() const { return static_cast<unsigned>(-1); }

const Platform& current() noexcept { return *installed.load(std::memory_order_acquire); }

// The exchange returns whatever was installed before, so nested scopes unwind if destroyed in
// reverse order. Only the address of `p` is kept, so `p` must outlive the scope.
ScopedPlatform::ScopedPlatform(const Platform& p) noexcept
    : previous_(installed.exchange(&p, std::memory_order_acq_rel)) {}

ScopedPlatform::~ScopedPlatform() { installed.store(previous_, std::memory_order_release); }

}  // namespace tavrel::platform
