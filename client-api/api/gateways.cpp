#include "client-api/api/gateways.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/parallel_group.hpp>

#include "client-api/internal/clients/requests_gateway.hpp"
#include "client-api/internal/gateway/gateway.hpp"
#include "client-api/internal/wireguard/wireguard.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/ping.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/strand.hpp"

namespace tavrel::api {
namespace {

using maps::Map;
using types::Any;

// Runs `op`; a fault is logged as "<guardText><fault>" and gives `T{}`: empty
// results and no error, so one broken request never takes the service down.
template <class T>
asio::awaitable<T> guarded(std::string_view guardText, asio::awaitable<T> op) {
  std::string fault;
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  glog::Glog.Error("{}{}", guardText, fault);
  co_return T{};
}

// Marks one entry for display against the gateway in use (0: none).
void mark(Map& entry, std::int64_t inUse) {
  if (entry.GetBool("isOnline")) {
    if (entry.GetInt64("id") == inUse) entry.Set("state", 1);
  } else {
    entry.Set("state", -1);
  }
  entry.Delete("isOnline");
}

void markAll(std::vector<Map>& list) {
  // One reading of the gateway in use for the whole list, so a choice made
  // meanwhile never marks two entries.
  const std::int64_t inUse = gateway::UseGatewayId();
  for (auto& entry : list) mark(entry, inUse);
}

// Writes the probe's figures into the entry; the entry is this task's alone.
asio::awaitable<void> probe(Map entry) {
  const utils::PingInfo info = co_await utils::CheckPingTCP(entry.GetString("ip"));
  const auto micros = [](std::chrono::nanoseconds d) {
    return Any::int64(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  entry.Set("loss", info.Loss);
  entry.Set("max", base::formatDuration(info.MaxRtt));
  entry.Set("min", base::formatDuration(info.MinRtt));
  entry.Set("avg", base::formatDuration(info.AvgRtt));
  entry.Set("max_micro", micros(info.MaxRtt));
  entry.Set("min_micro", micros(info.MinRtt));
  entry.Set("avg_micro", micros(info.AvgRtt));
}

// Every entry is probed at once and the request waits for all of them, so
// the whole takes as long as the slowest probe.
asio::awaitable<void> probeAll(std::vector<Map> entries) {
  if (entries.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  std::vector<decltype(asio::co_spawn(ex, probe(Map{}), asio::deferred))> probes;
  for (auto& entry : entries) probes.push_back(asio::co_spawn(ex, probe(entry), asio::deferred));
  auto [order, faults] = co_await asio::experimental::make_parallel_group(std::move(probes))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const auto& fault : faults)
    if (fault) std::rethrow_exception(fault);
}

asio::awaitable<GatewayEntries> gatewayList() {
  auto got = co_await clients::GatewayList();
  if (!got.ok()) co_return GatewayEntries{{}, got.error(), std::nullopt};
  std::vector<Map> list = std::move(got.value());
  markAll(list);
  detail::sortListed(list);
  co_return GatewayEntries{std::move(list), std::nullopt, std::nullopt};
}

asio::awaitable<GatewayEntries> gatewayPing() {
  auto got = co_await clients::GatewayList();
  if (!got.ok()) co_return GatewayEntries{{}, got.error(), std::nullopt};
  std::vector<Map> list = std::move(got.value());
  markAll(list);

  std::vector<Map> online;
  for (auto& entry : list) {
    if (entry.GetInt("state") == -1) {
      entry.Set("loss", 100);
      continue;
    }
    online.push_back(entry);  // the same entry: the probe writes into the list
  }
  // The probes only wait on connects and timers: they share one strand (see
  // strand.hpp), so the group that joins them never sees two finish at once.
  co_await base::onOwnStrand(probeAll(std::move(online)));

  detail::sortPinged(list);
  co_return GatewayEntries{std::move(list), std::nullopt, std::nullopt};
}

TunnelTexts fromConfig(wireguard::Config c) {
  return TunnelTexts{std::move(c.config), std::move(c.vlessCfg), std::move(c.info), std::move(c.endPoint),
                     std::move(c.error), std::nullopt};
}

// The protected addresses are refreshed before every read, so the text the
// user interface writes for the tunnel helper carries the latest list.
asio::awaitable<TunnelTexts> currentConfig() {
  auto synced = co_await clients::SyncProtectServer();
  if (synced.user || synced.detail) co_return TunnelTexts{{}, {}, {}, {}, synced.user, synced.detail};
  co_return fromConfig(wireguard::GetConfig());
}

asio::awaitable<TunnelTexts> gatewaySet(std::int64_t id) {
  if (auto e = co_await clients::GatewaySet(id)) co_return TunnelTexts{{}, {}, {}, {}, std::move(e), std::nullopt};
  co_return co_await currentConfig();
}

}  // namespace

namespace detail {

void sortListed(std::vector<Map>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Map& a, const Map& b) {
    const auto sa = a.GetInt("state"), sb = b.GetInt("state");
    if (sa != sb) return sa > sb;
    return a.GetInt64("id") < b.GetInt64("id");
  });
}

void sortPinged(std::vector<Map>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Map& a, const Map& b) {
    const auto sa = a.GetInt("state"), sb = b.GetInt("state");
    if (sa != sb) return sa > sb;
    const auto la = a.GetInt("loss"), lb = b.GetInt("loss");
    if (la != lb) return la < lb;
    const auto ta = a.GetInt64("avg_micro"), tb = b.GetInt64("avg_micro");
    if (ta != tb) return ta < tb;
    return a.GetInt64("id") < b.GetInt64("id");
  });
}

}  // namespace detail

asio::awaitable<GatewayEntries> GatewayList() { return guarded("recover GatewayList: ", gatewayList()); }

asio::awaitable<GatewayEntries> GatewayPing() { return guarded("recover : ", gatewayPing()); }

asio::awaitable<TunnelTexts> GatewaySet(std::int64_t id) { return guarded("recover : ", gatewaySet(id)); }

asio::awaitable<TunnelTexts> ServerConfig() { return guarded("recover: ", currentConfig()); }

}  // namespace tavrel::api
