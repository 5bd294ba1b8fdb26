/*
 * Times several simultaneous TCP connects and reduces them to loss and round-trip figures.
 * CheckPingTCP builds the target, runs the probes together on one strand and passes their times to
 * summarizeProbes, which does no I/O. A probe that fails or times out travels as nullopt, so it
 * raises the loss without touching the times.
 */
#include "client-api/utils/ping.hpp"

#include <algorithm>
#include <array>

#include "client-api/utils/controller_endpoints.hpp"
#include "client-api/utils/net.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/strand.hpp"

namespace tavrel::utils {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto probeTimeout = 6s;

asio::awaitable<std::optional<std::chrono::nanoseconds>> probe(std::string target) {
  asio::steady_timer timer(co_await asio::this_coro::executor, base::clock().waitFor(probeTimeout));
  const auto start = std::chrono::steady_clock::now();
  // The first side to finish without throwing cancels the other. Index 0 means the dial ended
  // before the timer, and a value inside it counts as a failed connect.
  auto r = co_await (dialTcp(target) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0 || std::get<0>(r)) co_return std::nullopt;
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

using Rtt = std::optional<std::chrono::nanoseconds>;

// The five connects of one probe, all at once.
asio::awaitable<std::array<Rtt, 5>> probeAtOnce(std::string target) {
  auto [a, b, c, d, e] = co_await (probe(target) && probe(target) && probe(target) && probe(target) && probe(target));
  co_return std::array<Rtt, 5>{a, b, c, d, e};
}

}  // namespace

namespace detail {

PingInfo summarizeProbes(std::span<const std::optional<std::chrono::nanoseconds>> probes) {
  PingInfo info;
  std::chrono::nanoseconds sum{0};
  int count = 0;
  for (const auto& p : probes) {
    if (!p) continue;
    // The first connected probe seeds both extremes; otherwise MinRtt would stay at its initial
    // zero.
    info.MaxRtt = count == 0 ? *p : std::max(info.MaxRtt, *p);
    info.MinRtt = count == 0 ? *p : std::min(info.MinRtt, *p);
    sum += *p;
    ++count;
  }
  const auto total = static_cast<int>(probes.size());
  // An empty span also ends here, before either division by zero.
  if (count == 0) {
    info.Loss = 100;
    return info;
  }
  info.AvgRtt = sum / count;
  info.Loss = (100.0 * total - 100.0 * count) / total;
  return info;
}

}  // namespace detail

asio::awaitable<PingInfo> CheckPingTCP(std::string address) {
  const std::string target = address + ":" + std::to_string(kGatewayProbePort);
  // The five connects and their timers race on one strand (see strand.hpp).
  const auto results = co_await base::onOwnStrand(probeAtOnce(target));
  co_return detail::summarizeProbes(results);
}

}  // namespace tavrel::utils
