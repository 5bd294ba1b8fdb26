// The gateway operations against the reference controller: marking and
// order of the lists, the probes, and the tunnel configuration after a choice.

#include "client-api/api/gateways.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "client-api/internal/clients/requests_gateway.hpp"
#include "client-api/internal/clients/requests_test_fixture.hpp"
#include "client-api/internal/gateway/gateway.hpp"
#include "client-api/internal/wireguard/wireguard.hpp"
#include "client-api/utils/test_support.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using clients::reqtest::json;
using clients::reqtest::run;
using clients::reqtest::text;
using maps::Map;

// Gateway addresses of these tests; nothing else on the machine uses them.
constexpr const char* kReachable = "127.0.0.141";
// Nothing listens on the probe port here, so a gateway marked online at this address loses every
// probe.
constexpr const char* kUnreachable = "127.0.0.142";
constexpr const char* kOffline = "127.0.0.143";

json gatewayData(std::int64_t id, const std::string& ip, bool online, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"ip", ip},
          {"online", online},
          {"config", "[Peer]\nAllowedIPs = 10.70." + std::to_string(id) + ".0/24[ProtectServer]\n"},
          {"vlessCfg", "{\"outbounds\":[{\"protocol\":\"vless\",\"id\":" + std::to_string(id) + "}]}"},
          {"info", name + " info"},
          {"endPoint", "Endpoint = " + ip + ":51820"}};
}

// Starts each test from a clean gateway state, since the table, the gateway in use and the
// protected addresses belong to the process and outlive a fixture.
class GatewayOperations : public clients::reqtest::RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    // Past every list time stamp an earlier test of this process left behind.
    static std::chrono::seconds epoch{0};
    // The clock is new in each test but the list time stamp is not, so the offset grows: 100 days
    // in the first test, 200 in the second.
    epoch += std::chrono::hours(24 * 100);
    clock.advance(epoch);
    gateway::Close();
    gateway::SetGateway(std::nullopt);
    wireguard::SetProtectedServer({});
    loginOk("demo");
  }

  // Replaces the controller's gateways.
  void setGateways(const json& gateways) {
    // The whole data set is read and written back with one key changed, so users and applications
    // stay as they were.
    json data = ctl->data();
    data["gateways"] = gateways;
    ASSERT_FALSE(ctl->setData(data));
  }
  // Lets the next list go to the controller (past the one-second cache).
  void pastCache() { clock.advance(2s); }

  static std::vector<std::int64_t> ids(const std::vector<Map>& list) {
    std::vector<std::int64_t> out;
    for (const auto& e : list) out.push_back(e.GetInt64("id"));
    return out;
  }
  // "state" of each entry, "-" where it has none.
  static std::vector<std::string> states(const std::vector<Map>& list) {
    std::vector<std::string> out;
    // The dash keeps a missing key apart from a stored number; an online gateway that is not in
    // use has no "state" at all.
    for (const auto& e : list) out.push_back(e.Has("state") ? std::to_string(e.GetInt("state")) : "-");
    return out;
  }

  clients::reqtest::SteppingClock clock;
  // Declared after the clock it refers to, so it is destroyed first.
  base::ScopedClock scoped{clock};
};

TEST_F(GatewayOperations, ListIsMarkedAndSorted) {
  setGateways({gatewayData(5, "127.0.0.145", true, "E"), gatewayData(2, kOffline, false, "B"),
               gatewayData(3, "127.0.0.144", true, "C"), gatewayData(4, "127.0.0.146", false, "D"),
               gatewayData(1, kReachable, true, "A")});
  pastCache();
  // Fills the gateway table, without which GatewaySet would refuse id 3 as unknown.
  ASSERT_TRUE(run(clients::GatewayList()).ok());
  ASSERT_FALSE(run(GatewaySet(3)).error);

  pastCache();
  auto fresh = run(GatewayList());
  ASSERT_FALSE(fresh.error) << text(fresh.error);
  EXPECT_FALSE(fresh.detail);
  // Gateway 3 leads with state 1. Then come 1 and 5, whose missing state ranks as 0, and last the
  // offline 2 and 4, each group by id.
  EXPECT_EQ(ids(fresh.list), (std::vector<std::int64_t>{3, 1, 5, 2, 4}));
  EXPECT_EQ(states(fresh.list), (std::vector<std::string>{"1", "-", "-", "-1", "-1"}));
  for (const auto& e : fresh.list) {
    EXPECT_FALSE(e.Has("isOnline"));
    EXPECT_TRUE(e.Has("name") && e.Has("ip"));
  }

  // Within a second the entries are the table's: the same marks and order,
  // and nothing but id, name, ip and state.
  auto cached = run(GatewayList());
  ASSERT_FALSE(cached.error);
  EXPECT_EQ(ids(cached.list), ids(fresh.list));
  EXPECT_EQ(states(cached.list), states(fresh.list));
  for (const auto& e : cached.list) EXPECT_EQ(e.Len(), e.Has("state") ? 4u : 3u);
  // One request from the call that filled the table and one from the fresh list; the cached list
  // added none.
  EXPECT_EQ(requests("gateway.list").size(), 2u);
}

TEST_F(GatewayOperations, MarksWithoutAGatewayInUse) {
  const struct {
    const char* name;
    json gateways;
    std::vector<std::int64_t> ids;
    std::vector<std::string> states;
  } cases[] = {
      {"empty list", json::array(), {}, {}},
      // With none in use the id to match is 0.
      {"online id 0", json::array({gatewayData(1, kReachable, true, "A"), gatewayData(0, "127.0.0.144", true, "Z"),
                                   gatewayData(2, kOffline, false, "B")}),
       {0, 1, 2},
       {"1", "-", "-1"}},
      {"offline id 0", json::array({gatewayData(0, kOffline, false, "Z"), gatewayData(1, kReachable, true, "A")}),
       {1, 0},
       {"-", "-1"}},
  };
  for (const auto& c : cases) {
    setGateways(c.gateways);
    pastCache();
    auto listed = run(GatewayList());
    ASSERT_FALSE(listed.error) << c.name << ": " << text(listed.error);
    // An offline gateway with id 0 matches the id in use as well, but being offline is decided
    // first, so it gets -1 and goes behind id 1.
    EXPECT_EQ(ids(listed.list), c.ids) << c.name;
    EXPECT_EQ(states(listed.list), c.states) << c.name;

    pastCache();
    auto pinged = run(GatewayPing());
    ASSERT_FALSE(pinged.error) << c.name;
    // Only the size is compared: the ping order also depends on loss and time, which the cases do
    // not give.
    EXPECT_EQ(pinged.list.size(), c.ids.size()) << c.name;
  }
}

TEST_F(GatewayOperations, ListFailureIsReturnedUnchanged) {
  pastCache();
  patchReply("gateway.list", {{"error", "gateway service down"}});
  // Both return before any marking or probing. The clock stands still between them, so the second
  // also shows that a failed fetch does not start the one-second cache.
  for (auto* op : {&GatewayList, &GatewayPing}) {
    auto r = run(op());
    EXPECT_EQ(text(r.error), "gateway service down");
    EXPECT_FALSE(r.detail);
    EXPECT_TRUE(r.list.empty());
  }
}

// A gateway's probe port that takes every connect.
class ProbeListener {
 public:
  explicit ProbeListener(const char* address) : acceptor_(io_) {
    // 30200 is the port GatewayPing connects to on every gateway.
    const asio::ip::tcp::endpoint at(asio::ip::make_address(address), 30200);
    acceptor_.open(at.protocol());
    // Must come before bind to have an effect; it lets a later run take the port while old
    // connections are still winding down.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen(64);  // connects complete in the backlog
  }
  // Takes the finished connections off the backlog, so it never fills.
  void drain() {
    // Non-blocking, so that accept fails once the backlog is empty and ends the loop; a blocking
    // accept would wait there for the next connect.
    acceptor_.non_blocking(true);
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
    }
  }

 private:
  // Declared before the acceptor, which needs it for its whole life. It is never run, as all calls
  // on the acceptor are synchronous.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

TEST_F(GatewayOperations, PingProbesOnlineGatewaysAndSorts) {
  // Has to listen before the ping starts, or gateway 1 would lose its probes too.
  ProbeListener listener(kReachable);
  setGateways({gatewayData(2, kOffline, false, "Offline"), gatewayData(3, kUnreachable, true, "Unreachable"),
               gatewayData(1, kReachable, true, "Reachable")});
  pastCache();
  auto r = run(GatewayPing());
  ASSERT_FALSE(r.error) << text(r.error);
  EXPECT_FALSE(r.detail);
  // Gateways 3 and 2 both end with loss 100; state decides, so the offline one comes last although
  // the controller listed it first.
  ASSERT_EQ(ids(r.list), (std::vector<std::int64_t>{1, 3, 2}));

  // One or more numbers, each with its unit: "152.3µs" matches, "152.3" does not. "0s" matches
  // too, hence the separate check against it below.
  const std::regex duration(R"(([0-9]+(\.[0-9]+)?(ns|µs|ms|s))+)");
  const Map& reachable = r.list[0];
  EXPECT_EQ(reachable.GetInt("loss"), 0);
  for (const char* key : {"max", "min", "avg"}) {
    EXPECT_TRUE(std::regex_match(reachable.GetString(key), duration)) << key << "=" << reachable.GetString(key);
    EXPECT_NE(reachable.GetString(key), "0s");
  }
  EXPECT_LE(reachable.GetInt64("min_micro"), reachable.GetInt64("avg_micro"));
  EXPECT_LE(reachable.GetInt64("avg_micro"), reachable.GetInt64("max_micro"));
  EXPECT_FALSE(reachable.Has("state"));
  EXPECT_FALSE(reachable.Has("isOnline"));

  const Map& unreachable = r.list[1];
  EXPECT_EQ(unreachable.GetInt("loss"), 100);
  for (const char* key : {"max", "min", "avg"}) EXPECT_EQ(unreachable.GetString(key), "0s") << key;
  for (const char* key : {"max_micro", "min_micro", "avg_micro"}) {
    // Tells a stored zero from a key that was never written.
    EXPECT_TRUE(unreachable.Has(key)) << key;
    EXPECT_EQ(unreachable.GetInt64(key), 0) << key;
  }

  // Not probed: "loss" only, as an integer.
  const Map& offline = r.list[2];
  // The 100 of an offline gateway is set as a plain int by GatewayPing itself, not taken from a
  // probe's figures.
  EXPECT_EQ(offline.Get("loss").kind(), types::Kind::Int32);
  EXPECT_EQ(offline.GetInt("loss"), 100);
  EXPECT_EQ(offline.GetInt("state"), -1);
  // The exact text also shows that "isOnline" is gone and that no duration keys were added.
  EXPECT_EQ(offline.AsJSON(), R"({"id":2,"ip":"127.0.0.143","loss":100,"name":"Offline","state":-1})");
}

// The probes of every online gateway at once on a pool of four threads, as
// the sidecar runs them: the same figures every time. TAVREL_SOAK=1: 200 rounds.
TEST_F(GatewayOperations, PingOnAThreadPoolGivesTheSameFiguresEveryTime) {
  // Addresses of this test alone: the tests beside it listen on theirs.
  ProbeListener listener("127.0.0.171");
  setGateways({gatewayData(2, "127.0.0.174", false, "Offline"), gatewayData(4, "127.0.0.173", true, "Refusing"),
               gatewayData(3, "127.0.0.172", true, "Unreachable"), gatewayData(1, "127.0.0.171", true, "Reachable")});
  const int rounds = std::getenv("TAVREL_SOAK") ? 200 : 20;
  for (int round = 0; round < rounds; ++round) {
    // Each round leaves five connections waiting, so without this the backlog of 64 would be
    // exceeded in round 13 (65).
    listener.drain();
    pastCache();
    auto r = testsupport::runOnPool(4, GatewayPing());
    ASSERT_FALSE(r.error) << "round " << round << ": " << text(r.error);
    // Gateways 3 and 4 tie on loss 100 and mean time 0, so the id settles their order, whichever
    // probe ends first.
    ASSERT_EQ(ids(r.list), (std::vector<std::int64_t>{1, 3, 4, 2})) << "round " << round;
    EXPECT_EQ(r.list[0].GetInt("loss"), 0) << "round " << round;
    EXPECT_NE(r.list[0].GetString("min"), "0s") << "round " << round;
    // These are positions in the sorted list, not gateway ids: all but the first have lost
    // everything.
    for (std::size_t i : {1u, 2u, 3u}) EXPECT_EQ(r.list[i].GetInt("loss"), 100) << "round " << round << ", " << i;
  }
}

// Builds an entry as it looks after marking and probing. Without a state the key is left out, as
// for an online gateway that is not in use.
Map entry(std::int64_t id, std::optional<int> state, int loss, std::int64_t avgMicro) {
  Map m{{"id", id}, {"loss", static_cast<double>(loss)}, {"avg_micro", types::Any::int64(avgMicro)}};
  if (state) m.Set("state", *state);
  return m;
}

TEST(GatewayOrder, PingOrderDecidesKeyByKey) {
  std::vector<Map> list{
      entry(9, -1, 100, 0),     // offline last
      entry(4, std::nullopt, 20, 300),
      entry(3, std::nullopt, 0, 900),
      entry(8, std::nullopt, 0, 200),   // equal loss: faster first
      entry(2, std::nullopt, 0, 200),   // equal time: lower id first
      entry(7, 1, 100, 0),              // the gateway in use first, whatever its loss
      entry(5, std::nullopt, 100, 0),
  };
  detail::sortPinged(list);
  std::vector<std::int64_t> got;
  for (const auto& e : list) got.push_back(e.GetInt64("id"));
  // State puts 7 first and 9 last. Among the rest, loss 0 comes before 20 and 100; within loss 0,
  // time 200 comes before 900, and 2 and 8 tie at 200, so the lower id wins.
  EXPECT_EQ(got, (std::vector<std::int64_t>{7, 2, 8, 3, 4, 5, 9}));

  // The list order ignores the probe figures.
  detail::sortListed(list);
  got.clear();
  for (const auto& e : list) got.push_back(e.GetInt64("id"));
  // Only state and id count now, so 8 drops behind 3, 4 and 5 despite its fast probe.
  EXPECT_EQ(got, (std::vector<std::int64_t>{7, 2, 3, 4, 5, 8, 9}));
}

// Begins with a comma because it continues the address already on the AllowedIPs line.
const std::string kFilled = ",10.66.1.10/32,fd00:66::10/128,10.66.1.11/32,10.66.1.12/32";

TEST_F(GatewayOperations, SetReturnsTheConfigurationWithTheProtectedAddresses) {
  setGateways({gatewayData(1, kReachable, true, "A"), gatewayData(3, kUnreachable, true, "C")});
  pastCache();
  ASSERT_FALSE(run(GatewayList()).error);

  auto set = run(GatewaySet(3));
  ASSERT_FALSE(set.error) << text(set.error);
  EXPECT_FALSE(set.detail);
  EXPECT_EQ(set.config, "[Peer]\nAllowedIPs = 10.70.3.0/24" + kFilled + "\n");
  EXPECT_EQ(set.vlessCfg, R"({"outbounds":[{"protocol":"vless","id":3}]})");
  EXPECT_EQ(set.info, "C info");
  EXPECT_EQ(set.endPoint, "Endpoint = 127.0.0.142:51820");
  EXPECT_EQ(gateway::UseGatewayId(), 3);
  // GatewaySet refreshes the protected addresses once, after the choice and before it reads the
  // configuration.
  EXPECT_EQ(requests("application.protectIps").size(), 1u);

  // ServerConfig refreshes the addresses again and reads the same texts.
  auto cfg = run(ServerConfig());
  ASSERT_FALSE(cfg.error);
  EXPECT_EQ(cfg.config, set.config);
  EXPECT_EQ(cfg.vlessCfg, set.vlessCfg);
  EXPECT_EQ(cfg.info, set.info);
  EXPECT_EQ(cfg.endPoint, set.endPoint);
  EXPECT_EQ(requests("application.protectIps").size(), 2u);

  // An id that the table does not hold changes nothing.
  auto unknown = run(GatewaySet(99));
  // The refused choice returns at once, before the refresh and the read, so all the texts stay
  // empty.
  EXPECT_EQ(text(unknown.error), "invalid gateway id");
  EXPECT_EQ(unknown.config, "");
  EXPECT_EQ(unknown.info, "");
  EXPECT_EQ(run(ServerConfig()).config, set.config);
  EXPECT_EQ(gateway::UseGatewayId(), 3);
}

TEST_F(GatewayOperations, ServerConfigBeforeAnyChoice) {
  auto cfg = run(ServerConfig());
  // The refresh succeeds; the error comes from reading a configuration when no gateway was chosen.
  EXPECT_EQ(text(cfg.error), "please set gateway");
  EXPECT_FALSE(cfg.detail);
  EXPECT_EQ(cfg.config, "");
  EXPECT_EQ(cfg.endPoint, "");
  // The protected addresses were refreshed first.
  EXPECT_EQ(requests("application.protectIps").size(), 1u);
}

TEST_F(GatewayOperations, ProtectedAddressFailureGivesItsTwoErrors) {
  pastCache();
  ASSERT_FALSE(run(GatewayList()).error);
  // Made while the address request still works, so a gateway is in use and the errors below can
  // come only from the refresh.
  ASSERT_FALSE(run(GatewaySet(1)).error);
  const struct {
    const char* name;
    const char* controllerError;
    const char* error;
    const char* detail;
  } cases[] = {
      {"controller's text", "protect list unavailable", "protect list unavailable", "<none>"},
      {"token error", "expired token", "Login failed, please log in again!", "expired token"},
  };
  for (const auto& c : cases) {
    patchReply("application.protectIps", {{"error", c.controllerError}});
    // Both operations end in the same refresh and read. By way of GatewaySet the choice itself
    // succeeds, yet the failed refresh still leaves no configuration to return.
    for (bool viaSet : {true, false}) {
      auto r = viaSet ? run(GatewaySet(1)) : run(ServerConfig());
      EXPECT_EQ(text(r.error), c.error) << c.name;
      EXPECT_EQ(text(r.detail), c.detail) << c.name;
      // The joined text is empty only if each of the four is.
      EXPECT_EQ(r.config + r.vlessCfg + r.info + r.endPoint, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrel::api
