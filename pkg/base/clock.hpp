#pragma once
// Time is a dependency. Everything that reads the wall clock (knock
// timestamps, TOTP, certificate validity) or waits (reply waits, retries,
// pollers, periodic tasks) goes through the process clock, so tests can pin
// the date and shrink long waits without changing the schedules themselves.

#include <chrono>

namespace tavrel::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // The real time to wait for a nominal wait of `d` (identity in production).
  virtual std::chrono::steady_clock::duration waitFor(std::chrono::steady_clock::duration d) const = 0;
};

// The clock in force; the system clock unless a test installed another.
const Clock& clock() noexcept;

// Installs `c` as the process clock (nullptr restores the system clock).
// Tests only; `c` must outlive its installation.
void setClock(const Clock* c) noexcept;

// A clock for tests: a fixed or advancing wall time and waits divided by `shrink`.
class TestClock final : public Clock {
 public:
  explicit TestClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now(),
                     int shrink = 1)
      : offset_(start - std::chrono::system_clock::now()), shrink_(shrink) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now() + offset_;
  }
  std::chrono::steady_clock::duration waitFor(std::chrono::steady_clock::duration d) const override {
    return d / shrink_;
  }

 private:
  std::chrono::system_clock::duration offset_;
  int shrink_;
};

// Installs a clock for the lifetime of a scope.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& c) noexcept { setClock(&c); }
  ~ScopedClock() { setClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace tavrel::base
