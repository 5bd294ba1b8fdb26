#pragma once
// Reachability of a gateway: five plain TCP connects at once to its probe port.

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "pkg/base/asio.hpp"

namespace tavrel::utils {

struct PingInfo {
  double Loss = 0;  // percentage of probes that failed: 0, 20, …, 100
  std::chrono::nanoseconds MaxRtt{0};
  std::chrono::nanoseconds MinRtt{0};
  std::chrono::nanoseconds AvgRtt{0};  // whole nanoseconds
};

// Connects five times at once to `address` + ":30200" (no brackets are added,
// so an IPv6 address never connects), each with a 6-second time-out, and
// closes each connection at once. Never fails: an unreachable gateway has
// Loss 100 and zero times. Cancelling the caller cancels the probes.
asio::awaitable<PingInfo> CheckPingTCP(std::string address);

namespace detail {
// The figures over the connect times of the probes that connected.
PingInfo summarizeProbes(std::span<const std::optional<std::chrono::nanoseconds>> probes);
}  // namespace detail

}  // namespace tavrel::utils
