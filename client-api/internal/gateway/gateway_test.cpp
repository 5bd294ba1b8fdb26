/*
 * Drives the gateway table and the gateway in use through their public functions, then reads the
 * outcome back from the table, the id in use and the tunnel configuration. All of these are
 * process-wide state that no fixture resets. The tests therefore begin by setting what they rely
 * on, except the first, which needs a process where no list has been stored yet.
 */
#include "client-api/internal/gateway/gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "client-api/internal/wireguard/wireguard.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::gateway {
namespace {

using namespace std::chrono_literals;

// Values follow the declaration order of Gateway's members, so reordering that struct changes what
// they mean here.
Gateway inUse(std::int64_t id) {
  return Gateway{id, "gw", "192.0.2.7", true, "[Interface]\n[ProtectServer]", "vless", "note", "192.0.2.7:51820"};
}

// Sorted because the table has no defined order and could not be compared directly.
std::vector<std::int64_t> tableIds() {
  std::vector<std::int64_t> ids;
  for (const auto& m : GetGatewayMaps()) ids.push_back(m.GetInt64("id"));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Declared first: gtest runs a binary's tests in order, and ctest runs each
// in a fresh process, so this sees the state of a fresh start.
TEST(GatewayTable, FirstRefreshCheckIsTrueThenCachedForOneSecond) {
  EXPECT_TRUE(CheckUpgradeTime());
  SetGatewayMaps({});
  EXPECT_FALSE(CheckUpgradeTime());
  // Moves the clock instead of sleeping. The stamp T was taken just before, so the check compares
  // T + 1s with at least T + 2s.
  base::TestClock later(std::chrono::system_clock::now() + 2s);
  base::ScopedClock scoped(later);
  EXPECT_TRUE(CheckUpgradeTime());
}

TEST(GatewayTable, ListReadsLenientMembers) {
  SetGatewayMaps({
      Map{{"id", 3.0}, {"name", "A"}, {"ip", "192.0.2.1"}, {"isOnline", true}},
      Map{{"id", "4"}, {"name", "B"}, {"isOnline", 1}},  // id as text, ip missing
      Map{{"name", "no id"}},                            // stored under id 0
      Map{{"id", 3.0}, {"name", "A2"}, {"ip", "192.0.2.9"}, {"isOnline", false}},  // later one wins
  });
  EXPECT_EQ(tableIds(), (std::vector<std::int64_t>{0, 3, 4}));
  const auto a = GetGateway(3);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "A2");
  EXPECT_EQ(a->Ip, "192.0.2.9");
  EXPECT_FALSE(a->IsOneline);
  const auto b = GetGateway(4);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Ip, "");
  EXPECT_TRUE(b->IsOneline);
  EXPECT_EQ(b->Config, "");  // tunnel texts only come with gateway.set
  EXPECT_EQ(GetGateway(0)->Name, "no id");
  EXPECT_FALSE(GetGateway(99));
  // The list sent ids as a floating number and as text, and isOnline once as 1; the typed table
  // gives them back in one kind each.
  for (const auto& m : GetGatewayMaps()) {
    EXPECT_EQ(m.Get("id").kind(), types::Kind::Int64);
    EXPECT_EQ(m.Get("isOnline").kind(), types::Kind::Bool);
    EXPECT_EQ(m.Get("name").kind(), types::Kind::Text);
    EXPECT_EQ(m.Get("ip").kind(), types::Kind::Text);
  }
}

TEST(GatewayTable, ListStillHoldingGatewayInUseKeepsItsTexts) {
  SetGateway(inUse(7));
  // List elements carry no tunnel texts. The gateway in use is a separate copy, so rebuilding the
  // table leaves its texts alone.
  SetGatewayMaps({Map{{"id", 7}, {"name", "fresh"}}, Map{{"id", 8}}});
  EXPECT_EQ(UseGatewayId(), 7);
  const auto c = wireguard::GetConfig();
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.config, "[Interface]\n");
  EXPECT_EQ(c.endPoint, "192.0.2.7:51820");
  EXPECT_EQ(GetGateway(7)->Config, "");  // the table holds the fresh record
}

TEST(GatewayTable, ListWithoutGatewayInUseDropsItAndClearsTunnel) {
  // One list holds only another id, the other holds nothing. The gateway is set again in each
  // round because the previous round dropped it.
  for (const auto& list : {std::vector<Map>{Map{{"id", 8}}}, std::vector<Map>{}}) {
    SetGateway(inUse(7));
    SetGatewayMaps(list);
    EXPECT_EQ(UseGatewayId(), 0);
    const auto c = wireguard::GetConfig();
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->message(), "please set gateway");
    EXPECT_EQ(c.vlessCfg, "");
  }
  EXPECT_TRUE(GetGatewayMaps().empty());
}

TEST(GatewayTable, CloseForgetsTableAndGatewayButNotTunnelTexts) {
  SetGateway(inUse(7));
  // The list must hold id 7: without it the rebuild itself would clear the tunnel texts that the
  // last checks expect to find.
  SetGatewayMaps({Map{{"id", 7}}});
  Close();
  EXPECT_TRUE(GetGatewayMaps().empty());
  EXPECT_EQ(UseGatewayId(), 0);
  const auto c = wireguard::GetConfig();
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.vlessCfg, "vless");
}

}  // namespace
}  // namespace tavrel::gateway
