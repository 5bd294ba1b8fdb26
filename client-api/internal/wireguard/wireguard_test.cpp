/*
 * Combines a tunnel configuration text with a list of protected addresses and checks the text that
 * comes out. SetConfig stores the texts, SetProtectedServer supplies the list, and GetConfig
 * returns the configuration with the list written over a slot marker, or an error when the
 * configuration is empty. The stored state outlasts a single test, so whatever an earlier test set
 * stays in force until it is set again.
 */
#include "client-api/internal/wireguard/wireguard.hpp"

#include <gtest/gtest.h>

namespace tavrel::wireguard {
namespace {

using Any = types::Any;

// The slot follows the range with no comma between, because each inserted entry brings its own; an
// empty list then leaves no dangling comma.
constexpr const char* kTemplate =
    "[Interface]\nAddress = 10.8.0.2/32\n[Peer]\nAllowedIPs = 10.8.0.0/24[ProtectServer]\n";

std::string built(const std::vector<Any>& ips, const std::string& tmpl = kTemplate) {
  SetConfig(tmpl, "vless", "info", "endpoint");
  SetProtectedServer(ips);
  const auto c = GetConfig();
  EXPECT_FALSE(c.error.has_value());
  return c.config;
}

TEST(TunnelConfig, ProtectedAddressesFillTheSlot) {
  const struct {
    const char* name;
    std::vector<Any> ips;
    std::string allowed;  // what replaces the slot
  } cases[] = {
      {"empty list removes the slot", {}, ""},
      {"ipv4", {"1.2.3.4"}, ",1.2.3.4/32"},
      {"ipv4-mapped ipv6 counts as ipv4", {"::ffff:1.2.3.4"}, ",::ffff:1.2.3.4/32"},
      {"ipv6", {"2001:db8::1"}, ",2001:db8::1/128"},
      {"no address at all", {"10.0.0.0/24"}, ",10.0.0.0/24/128"},
      {"comma splits one element", {"1.2.3.4,5.6.7.8"}, ",1.2.3.4/32,5.6.7.8/32"},
      {"trailing comma adds a bare /128", {"1.2.3.4,"}, ",1.2.3.4/32,/128"},
      {"pieces are not trimmed", {"1.2.3.4, 5.6.7.8"}, ",1.2.3.4/32, 5.6.7.8/128"},
      {"empty element skipped, order kept", {"9.9.9.9", "", "::1"}, ",9.9.9.9/32,::1/128"},
      {"non-text element stops reading", {"1.1.1.1", 5, "2.2.2.2"}, ",1.1.1.1/32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(built(c.ips),
              "[Interface]\nAddress = 10.8.0.2/32\n[Peer]\nAllowedIPs = 10.8.0.0/24" + c.allowed + "\n")
        << c.name;
  }
}

TEST(TunnelConfig, OnlyTheFirstSlotIsReplaced) {
  EXPECT_EQ(built({"1.2.3.4"}, "a[ProtectServer]b[ProtectServer]"), "a,1.2.3.4/32b[ProtectServer]");
  EXPECT_EQ(built({"1.2.3.4"}, "no slot here"), "no slot here");
}

TEST(TunnelConfig, ListIsRebuiltOnEveryCall) {
  built({"1.2.3.4", "5.6.7.8"});
  SetProtectedServer({});  // a reply without "ips"
  EXPECT_EQ(GetConfig().config, "[Interface]\nAddress = 10.8.0.2/32\n[Peer]\nAllowedIPs = 10.8.0.0/24\n");
}

TEST(TunnelConfig, TextsPassThroughAndClearing) {
  // This text has no slot, so addresses left by an earlier test cannot change it.
  SetConfig("cfg", "vless-json", "hello", "1.2.3.4:51820");
  auto c = GetConfig();
  EXPECT_EQ(c.config, "cfg");
  EXPECT_EQ(c.vlessCfg, "vless-json");
  EXPECT_EQ(c.info, "hello");
  EXPECT_EQ(c.endPoint, "1.2.3.4:51820");

  // With an empty configuration the endpoint is withheld too, though one was given; the other two
  // texts still come back.
  SetConfig("", "vless-json", "hello", "1.2.3.4:51820");
  c = GetConfig();
  ASSERT_TRUE(c.error.has_value());
  EXPECT_EQ(c.error->message(), "please set gateway");
  EXPECT_EQ(c.config, "");
  EXPECT_EQ(c.vlessCfg, "vless-json");
  EXPECT_EQ(c.info, "hello");
  EXPECT_EQ(c.endPoint, "");

  SetConfig("", "", "", "");
  c = GetConfig();
  ASSERT_TRUE(c.error.has_value());
  EXPECT_EQ(c.error->message(), "please set gateway");
}

}  // namespace
}  // namespace tavrel::wireguard
