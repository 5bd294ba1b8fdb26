#include "client-api/utils/ping.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client-api/utils/controller_endpoints.hpp"
#include "client-api/utils/test_support.hpp"

namespace tavrel::utils {
namespace {

using std::chrono::nanoseconds;

TEST(CheckPingTCP, AllProbesConnectToALoopbackListener) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  const auto ip = testsupport::bindLoopback(acceptor, asio::ip::tcp::v4(), kGatewayProbePort, 71);
  acceptor.listen(64);  // connects complete in the backlog; nothing needs to be accepted

  const auto info = testsupport::run(CheckPingTCP(ip));
  EXPECT_EQ(info.Loss, 0);
  EXPECT_GT(info.MinRtt, nanoseconds(0));
  EXPECT_LE(info.MinRtt, info.AvgRtt);
  EXPECT_LE(info.AvgRtt, info.MaxRtt);
}

TEST(CheckPingTCP, ClosedPortAndIPv6AddressLoseEverything) {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  // Binding proves nothing listens there; closing leaves the port refusing connects.
  const auto closed = testsupport::bindLoopback(probe, asio::ip::tcp::v4(), kGatewayProbePort, 111);
  probe.close();
  for (const std::string& address : {closed, std::string("::1")}) {
    const auto info = testsupport::run(CheckPingTCP(address));
    EXPECT_EQ(info.Loss, 100) << address;
    EXPECT_EQ(info.MaxRtt, nanoseconds(0));
    EXPECT_EQ(info.MinRtt, nanoseconds(0));
    EXPECT_EQ(info.AvgRtt, nanoseconds(0));
  }
}

// Takes every finished connection off the listener's queue.
void drain(asio::ip::tcp::acceptor& acceptor) {
  acceptor.non_blocking(true);
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket s(acceptor.get_executor());
    acceptor.accept(s, ec);
    if (ec) return;
  }
}

asio::awaitable<void> probeInto(PingInfo& slot, std::string target) { slot = co_await CheckPingTCP(std::move(target)); }

// Several probes at once on a pool of four threads, as the gateway page runs
// them: every figure comes out right, every time. TAVREL_SOAK=1: 200 rounds.
TEST(CheckPingTCP, ProbesAtOnceOnAThreadPool) {
  asio::io_context io;
  asio::ip::tcp::acceptor open(io), closed(io);
  const auto reachable = testsupport::bindLoopback(open, asio::ip::tcp::v4(), kGatewayProbePort, 71);
  open.listen(asio::socket_base::max_listen_connections);
  const auto refused = testsupport::bindLoopback(closed, asio::ip::tcp::v4(), kGatewayProbePort, 111);
  closed.close();

  const int rounds = std::getenv("TAVREL_SOAK") ? 200 : 20;
  for (int round = 0; round < rounds; ++round) {
    drain(open);
    // Four probes started side by side on the pool; each writes its own slot.
    std::vector<PingInfo> infos(4);
    testsupport::runOnPool(4, [&]() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      for (std::size_t i = 0; i < infos.size(); ++i) {
        asio::co_spawn(ex, probeInto(infos[i], i % 2 ? refused : reachable), asio::detached);
      }
      co_return 0;
    }());
    for (std::size_t i = 0; i < infos.size(); ++i) {
      EXPECT_EQ(infos[i].Loss, i % 2 ? 100 : 0) << "round " << round << ", probe " << i;
      EXPECT_EQ(infos[i].MinRtt > nanoseconds(0), i % 2 == 0) << "round " << round << ", probe " << i;
    }
  }
}

TEST(CheckPingTCP, FiguresOverTheProbesThatConnected) {
  using P = std::optional<nanoseconds>;
  const struct {
    std::vector<P> probes;
    double loss;
    long long max, min, avg;
  } cases[] = {
      {{P(100), P(200), P(400), P(), P()}, 40, 400, 100, 233},  // three of five; average in whole nanoseconds
      {{P(50), P(), P(), P(), P()}, 80, 50, 50, 50},
      {{P(1), P(2), P(3), P(4), P(5)}, 0, 5, 1, 3},
      {{P(), P(), P(), P(), P()}, 100, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto info = detail::summarizeProbes(c.probes);
    EXPECT_EQ(info.Loss, c.loss);
    EXPECT_EQ(info.MaxRtt.count(), c.max);
    EXPECT_EQ(info.MinRtt.count(), c.min);
    EXPECT_EQ(info.AvgRtt.count(), c.avg);
  }
}

}  // namespace
}  // namespace tavrel::utils
