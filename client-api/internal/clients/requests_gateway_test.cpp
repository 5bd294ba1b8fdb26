/*
 * Runs the gateway requests against the fixture's controller and reads the effects back through
 * the gateway table, the gateway in use and the tunnel configuration. A list has to be fetched
 * before a gateway can be set, because the set looks its id up in the table that the list fills.
 * Tests then patch single members of a reply, or make it fail, and compare the state before and
 * after. The controller's record of requests tells a call that was answered locally from one that
 * was sent.
 */
#include "client-api/internal/clients/requests_gateway.hpp"

#include <gtest/gtest.h>

#include "client-api/internal/clients/requests_test_fixture.hpp"
#include "client-api/internal/gateway/gateway.hpp"
#include "client-api/internal/wireguard/wireguard.hpp"

namespace tavrel::clients {
namespace {

using namespace std::chrono_literals;
using reqtest::json;
using reqtest::run;
using reqtest::text;

class GatewayRequests : public reqtest::RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    // Members are built before SetUp runs, so this login already happens under the stepping clock.
    loginOk("demo");
  }
  // A list that goes to the controller (past the one-second cache).
  errs::Result<std::vector<Map>> freshList() {
    // Two seconds exceed the one-second limit that GatewayList checks, so the request goes out
    // even straight after a rebuild.
    clock.advance(2s);
    return run(GatewayList());
  }
  // Has to stay declared before scoped, which is constructed from it; members are destroyed in
  // reverse order, so scoped ends while the clock still exists.
  reqtest::SteppingClock clock;
  base::ScopedClock scoped{clock};
};

TEST_F(GatewayRequests, ListKeepsEveryMemberAndFillsTheTable) {
  auto list = freshList();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].GetInt64("id"), 1);
  EXPECT_EQ((*list)[0].Get("id").kind(), types::Kind::Float64);  // a JSON number, as sent
  EXPECT_EQ((*list)[0].GetString("ip"), "127.0.0.21");
  const auto g = gateway::GetGateway(2);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name, "Offline gateway");
  EXPECT_FALSE(g->IsOneline);
  EXPECT_EQ(requests("gateway.list").size(), 1u);
}

TEST_F(GatewayRequests, ListWithinOneSecondComesFromTheTable) {
  ASSERT_TRUE(freshList().ok());
  // No advance lies between the two calls, so this one falls within the second that follows the
  // rebuild.
  auto cached = run(GatewayList());
  ASSERT_TRUE(cached.ok());
  ASSERT_EQ(cached->size(), 2u);
  for (const auto& entry : *cached) {
    EXPECT_EQ(entry.Len(), 4u);  // id, name, ip, isOnline only
    // The kind of id depends on the source: Float64 in a list from the controller, Int64 in one
    // from the table. A caller must not rely on the kind.
    EXPECT_EQ(entry.Get("id").kind(), types::Kind::Int64);
    EXPECT_EQ(entry.Get("isOnline").kind(), types::Kind::Bool);
  }
  EXPECT_EQ(requests("gateway.list").size(), 1u);
  ASSERT_TRUE(freshList().ok());
  EXPECT_EQ(requests("gateway.list").size(), 2u);
}

TEST_F(GatewayRequests, ListMembersAreReadLeniently) {
  // The conversion happens only on the way into the table: id "7" is found as 7, name 7 becomes
  // "7" and isOnline "1" counts as true. The returned list keeps the original kinds.
  patchReply("gateway.list", json::parse(R"({"gateways": [{"id": "7", "name": 7, "ip": "127.0.0.27",
                                                            "isOnline": "1", "extra": "kept"}]})"));
  auto list = freshList();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].GetString("id"), "7");  // returned as sent
  EXPECT_EQ((*list)[0].GetString("extra"), "kept");
  const auto g = gateway::GetGateway(7);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name, "7");
  EXPECT_TRUE(g->IsOneline);
}

TEST_F(GatewayRequests, FailedListLeavesTheTableAndAsksAgainNextTime) {
  ASSERT_TRUE(freshList().ok());
  const struct {
    const char* name;
    json patch;
    const char* error;
  } cases[] = {
      {"element not an object", json::parse(R"({"gateways": [{"id": 3}, "not an object"]})"),
       "malformed gateway list: an element of \"gateways\" is not an object"},
      {"controller's text", {{"error", "list refused"}}, "list refused"},
  };
  // One advance serves both cases. If a failed list counted as a rebuild, the second case would be
  // answered from the table and its request count would not rise.
  clock.advance(2s);
  for (const auto& c : cases) {
    patchReply("gateway.list", c.patch);
    const auto before = requests("gateway.list").size();
    // Goes to the controller each time: a failed list does not count as a rebuild.
    auto list = run(GatewayList());
    ASSERT_FALSE(list.ok()) << c.name;
    EXPECT_EQ(list.error().message(), c.error);
    EXPECT_EQ(requests("gateway.list").size(), before + 1) << c.name;
    EXPECT_TRUE(gateway::GetGateway(1)) << c.name;
    // Element {"id": 3} is well formed, but the element after it fails the request before the
    // table is touched, so no part of a bad list gets in.
    EXPECT_FALSE(gateway::GetGateway(3)) << c.name;
  }
}

TEST_F(GatewayRequests, EmptyListDropsTheGatewayInUse) {
  ASSERT_TRUE(freshList().ok());
  ASSERT_FALSE(run(GatewaySet(1)));
  // Makes sure a gateway is in use, so that the 0 below shows a change and not the starting state.
  ASSERT_EQ(gateway::UseGatewayId(), 1);
  patchReply("gateway.list", {{"gateways", json::array()}});
  auto list = freshList();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(gateway::UseGatewayId(), 0);
  EXPECT_TRUE(gateway::GetGatewayMaps().empty());
}

TEST_F(GatewayRequests, SetMakesTheGatewayInUseWithItsTunnelTexts) {
  ASSERT_TRUE(freshList().ok());
  ASSERT_FALSE(run(GatewaySet(1)));
  EXPECT_EQ(gateway::UseGatewayId(), 1);
  const auto sent = requests("gateway.set");
  ASSERT_EQ(sent.size(), 1u);
  // The controller is told the address that the table holds for id 1, not the id.
  EXPECT_EQ(sent[0]["body"]["ip"], "127.0.0.21");
  const auto cfg = wireguard::GetConfig();
  EXPECT_FALSE(cfg.error);
  EXPECT_NE(cfg.config.find("Endpoint = 127.0.0.21:51820"), std::string::npos);
  EXPECT_EQ(cfg.endPoint, "Endpoint = 127.0.0.21:51820");
  EXPECT_EQ(cfg.info, "Demo gateway");
  EXPECT_NE(cfg.vlessCfg.find("vless"), std::string::npos);
}

TEST_F(GatewayRequests, SetReadsTheTextsLeniently) {
  ASSERT_TRUE(freshList().ok());
  // Members that are not patched keep the controller's values. Numbers and booleans turn into
  // their text, null into an empty text.
  patchReply("gateway.set", {{"info", 42}, {"endPoint", true}, {"vlessCfg", nullptr}});
  ASSERT_FALSE(run(GatewaySet(1)));
  const auto cfg = wireguard::GetConfig();
  EXPECT_EQ(cfg.info, "42");
  EXPECT_EQ(cfg.endPoint, "true");
  EXPECT_EQ(cfg.vlessCfg, "");

  // A reply without "config" stores an empty configuration.
  patchReply("gateway.set", {{"config", nullptr}});
  // The set itself succeeds; the empty configuration shows up only when GetConfig is asked for it.
  ASSERT_FALSE(run(GatewaySet(1)));
  EXPECT_EQ(text(wireguard::GetConfig().error), "please set gateway");
}

TEST_F(GatewayRequests, FailedSetKeepsTheGatewayInUseAndItsConfiguration) {
  ASSERT_TRUE(freshList().ok());
  ASSERT_FALSE(run(GatewaySet(1)));
  const auto before = wireguard::GetConfig().config;
  const struct {
    const char* name;
    std::int64_t id;
    const char* error;
    // Tells where the failure arises: id 2 is in the table and is refused by the controller, while
    // id 99 fails in the lookup, before a gateway.set goes out.
    bool sent;
  } cases[] = {
      {"offline gateway", 2, "当前网关被禁用", true},
      {"id not in the table", 99, "invalid gateway id", false},
  };
  for (const auto& c : cases) {
    const auto sentBefore = requests("gateway.set").size();
    EXPECT_EQ(text(run(GatewaySet(c.id))), c.error) << c.name;
    EXPECT_EQ(requests("gateway.set").size(), sentBefore + (c.sent ? 1 : 0)) << c.name;
    EXPECT_EQ(gateway::UseGatewayId(), 1) << c.name;
    EXPECT_EQ(wireguard::GetConfig().config, before) << c.name;
  }
  // After a logout the table is empty.
  ASSERT_FALSE(run(Logout()));
  EXPECT_EQ(text(run(GatewaySet(1))), "invalid gateway id");
}

TEST_F(GatewayRequests, ProtectedAddressesFillTheSlotAndWaitTenSeconds) {
  ASSERT_TRUE(freshList().ok());
  ASSERT_FALSE(run(GatewaySet(1)));
  // Takes over from the fixture's clock only after the list and the set, so the first wait it
  // records belongs to SyncProtectServer.
  testpeer::ScheduleClock schedule(10);
  base::ScopedClock scopedSchedule(schedule);

  const auto ok = run(SyncProtectServer());
  EXPECT_FALSE(ok.user);
  EXPECT_FALSE(ok.detail);
  ASSERT_FALSE(schedule.waits().empty());
  EXPECT_EQ(schedule.waits().front(), 10s);
  // Each address is a route to a single host, /32 for IPv4 and /128 for IPv6, appended to the
  // gateway's own range.
  const std::string filled = ",10.66.1.10/32,fd00:66::10/128,10.66.1.11/32,10.66.1.12/32";
  EXPECT_NE(wireguard::GetConfig().config.find("AllowedIPs = 10.66.0.0/24" + filled + "\n"), std::string::npos)
      << wireguard::GetConfig().config;

  // A failure leaves the list as it was.
  patchReply("application.protectIps", {{"error", "no"}, {"ips", json::array({"10.9.9.9"})}});
  EXPECT_EQ(text(run(SyncProtectServer()).user), "no");
  EXPECT_NE(wireguard::GetConfig().config.find(filled), std::string::npos);

  // A reply without "ips" empties it.
  patchReply("application.protectIps", {{"ips", nullptr}});
  EXPECT_FALSE(run(SyncProtectServer()).user);
  // The line break is part of the test: without it the text would also match a line that still has
  // addresses after the range.
  EXPECT_NE(wireguard::GetConfig().config.find("AllowedIPs = 10.66.0.0/24\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::clients
