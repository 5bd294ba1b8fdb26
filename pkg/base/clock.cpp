/*
 * Holds the process-wide clock as one atomic pointer, which starts at the system clock and which
 * setClock swaps.
 */
#include "pkg/base/clock.hpp"

#include <atomic>

namespace tavrel::base {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::duration waitFor(std::chrono::steady_clock::duration d) const override { return d; }
};

const SystemClock systemClock;
std::atomic<const Clock*> current{&systemClock};

}  // namespace

// The acquire load pairs with setClock's release store, so a reader sees the installed clock fully
// built.
const Clock& clock() noexcept { return *current.load(std::memory_order_acquire); }

void setClock(const Clock* c) noexcept { current.store(c ? c : &systemClock, std::memory_order_release); }

}  // namespace tavrel::base
