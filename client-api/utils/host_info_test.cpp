/*
 * Checks the host facts and the LAN address lookup against a fake platform whose answers each test
 * sets up and whose query counters tell a cached answer from a fresh one. The caches under test
 * live as long as the process, so the fixture empties them around each of its tests. A test has to
 * fill the fake before the first lookup that succeeds, because later changes to it are hidden by
 * the cached value.
 */
#include "client-api/utils/host_info.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tavrel::utils {
namespace {

using platform::InterfaceAddress;
using platform::NetInterface;
using Kind = InterfaceAddress::Kind;

// Answers from plain fields that a test may change between calls; an optional left empty turns the
// matching query into an error.
class FakePlatform final : public platform::Platform {
 public:
  std::optional<platform::HostFacts> facts = platform::HostFacts{"pc-1", "windows", "Microsoft Windows 10 Pro"};
  std::optional<std::string> serial = "{6F1A6D2C-0B5E-4F7A-9D0C-2B7E5A1C3D4E}";
  std::vector<NetInterface> ifaces;
  std::map<std::string, std::vector<InterfaceAddress>> addrs;
  // Only the interface of this name fails its address listing, so a failure can be placed after an
  // interface that answered.
  std::string failAddressesOf;
  // Mutable because the overrides are const. The count rises before the outcome is known, so
  // failed queries are counted too.
  mutable int factQueries = 0;
  mutable int interfaceQueries = 0;

  errs::Result<platform::HostFacts> hostFacts() const override {
    ++factQueries;
    if (!facts) return errs::Error("host facts unavailable");
    return *facts;
  }
  errs::Result<std::string> machineId() const override {
    if (!serial) return errs::Error("The system cannot find the file specified.");
    return *serial;
  }
  errs::Result<std::vector<NetInterface>> interfaces() const override {
    ++interfaceQueries;
    return ifaces;
  }
  errs::Result<std::vector<InterfaceAddress>> addresses(const NetInterface& iface) const override {
    if (iface.name == failAddressesOf) return errs::Error("addresses of " + iface.name);
    auto it = addrs.find(iface.name);
    // An interface without an entry has no addresses, which is not an error.
    return it == addrs.end() ? std::vector<InterfaceAddress>{} : it->second;
  }

  // Numbers interfaces from 1 in the order added, which is also the order the lookup walks them.
  // Addresses are filed by name, so a repeated name would add to the same list.
  void addInterface(const std::string& name, bool up, bool loopback, std::vector<std::string> ips) {
    ifaces.push_back(NetInterface{static_cast<int>(ifaces.size() + 1), name, up, loopback});
    for (const auto& ip : ips) addrs[name].push_back({Kind::IPNet, asio::ip::make_address(ip)});
  }
};

class HostInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::resetHostCachesForTest(); }
  void TearDown() override { detail::resetHostCachesForTest(); }
  // Must stay declared before `scoped`: members are built in order and destroyed in reverse, so
  // the fake exists for as long as the object that refers to it.
  FakePlatform fake;
  platform::ScopedPlatform scoped{fake};
};

TEST_F(HostInfoTest, DeviceInfoStripsTheBracesOfTheSerialAndIsCached) {
  auto r = GetDeviceInfo();
  ASSERT_FALSE(r.error);
  ASSERT_TRUE(r.info);
  EXPECT_EQ(r.info->HostID, "6F1A6D2C-0B5E-4F7A-9D0C-2B7E5A1C3D4E");
  EXPECT_EQ(r.info->Hostname, "pc-1");
  EXPECT_EQ(r.info->OS, "windows");
  EXPECT_EQ(r.info->Platform, "Microsoft Windows 10 Pro");
  // This repeat must be served from the cache, leaving the count at 1.
  GetDeviceInfo();
  EXPECT_EQ(fake.factQueries, 1);
}

TEST_F(HostInfoTest, SerialWithoutBracesComesBackUnchanged) {
  fake.serial = "0123456789abcdef0123456789abcdef";
  auto id = detail::getMachineId();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "0123456789abcdef0123456789abcdef");
}

TEST_F(HostInfoTest, MissingSerialGivesUnknownWithTheErrorOnceThenNoError) {
  fake.serial.reset();
  auto first = GetDeviceInfo();
  ASSERT_TRUE(first.info);
  EXPECT_EQ(first.info->HostID, "UNKNOWN");
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->message(), "The system cannot find the file specified.");
  // The first call stored the "UNKNOWN" record before returning its error, so this one finds it in
  // the cache and has no error to report.
  auto second = GetDeviceInfo();
  ASSERT_TRUE(second.info);
  EXPECT_EQ(second.info->HostID, "UNKNOWN");
  EXPECT_FALSE(second.error);
}

TEST_F(HostInfoTest, FailedFactsQueryIsNotCached) {
  fake.facts.reset();
  auto r = GetDeviceInfo();
  EXPECT_FALSE(r.info);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "host facts unavailable");
  // The failed query returned before anything was stored, so the next call asks again and sees
  // these new facts.
  fake.facts = platform::HostFacts{"pc-2", "windows", "x"};
  auto again = GetDeviceInfo();
  ASSERT_TRUE(again.info);
  EXPECT_EQ(again.info->Hostname, "pc-2");
}

TEST(GetIpFromAddr, OnlyNonLoopbackIPv4OfTheAddressKinds) {
  const struct {
    Kind kind;
    const char* ip;
    const char* want;  // empty: none
  } cases[] = {
      {Kind::IPNet, "192.168.1.20", "192.168.1.20"},
      {Kind::IPAddr, "10.1.2.3", "10.1.2.3"},
      {Kind::IPNet, "::ffff:192.168.1.21", "192.168.1.21"},
      {Kind::IPNet, "127.0.0.1", ""},
      {Kind::IPNet, "::ffff:127.0.0.1", ""},
      {Kind::IPNet, "fe80::1", ""},
      {Kind::IPNet, "2001:db8::1", ""},
      {Kind::Other, "192.168.1.22", ""},
  };
  for (const auto& c : cases) {
    auto ip = GetIpFromAddr({c.kind, asio::ip::make_address(c.ip)});
    if (*c.want) {
      ASSERT_TRUE(ip) << c.ip;
      EXPECT_TRUE(ip->is_v4()) << c.ip;
      EXPECT_EQ(ip->to_string(), c.want);
    } else {
      EXPECT_FALSE(ip) << c.ip;
    }
  }
}

TEST_F(HostInfoTest, LanAddressIsTheLastQualifyingOneAndIsCached) {
  fake.addInterface("lo", true, true, {"127.0.0.1"});
  fake.addInterface("eth0", true, false, {"192.168.1.10", "fe80::1", "192.168.1.11"});
  fake.addInterface("eth1", false, false, {"10.9.9.9"});  // down
  fake.addInterface("wlan0", true, false, {"172.16.0.5"});
  fake.addInterface("VMware Network Adapter VMnet8", true, false, {"192.168.200.1"});
  auto ip = GetLANIP();
  ASSERT_TRUE(ip.ok()) << ip.error().message();
  EXPECT_EQ(ip->to_string(), "172.16.0.5");
  ASSERT_TRUE(GetLANIP().ok());
  EXPECT_EQ(fake.interfaceQueries, 1);
}

TEST_F(HostInfoTest, OnlyAVMwareInterfaceMeansNoNetwork) {
  fake.addInterface("VMware Network Adapter VMnet1", true, false, {"192.168.56.1"});
  auto ip = GetLANIP();
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error().message(), "connected to the network");
}

TEST_F(HostInfoTest, AddressListingFailureIsReturnedAtOnce) {
  fake.addInterface("eth0", true, false, {"192.168.1.10"});
  fake.addInterface("eth1", true, false, {"192.168.1.11"});
  // eth0 has already supplied an address by then, yet the error discards it instead of returning a
  // partial answer.
  fake.failAddressesOf = "eth1";
  auto ip = GetLANIP();
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error().message(), "addresses of eth1");
}

TEST_F(HostInfoTest, AndroidEnvSetsTheFactsAndTheLanAddress) {
  // The keys differ in case from the declared "ip", "hostId" and "hostName", so this also covers
  // matching without regard to case.
  ASSERT_FALSE(SetAndroidEnv(R"({"IP":"10.0.5.6","hostid":"dev-9","HostName":"phone","os":"android"})"));
  auto ip = GetLANIP();
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(ip->to_string(), "10.0.5.6");
  EXPECT_EQ(fake.interfaceQueries, 0);
  auto info = GetDeviceInfo();
  ASSERT_TRUE(info.info);
  EXPECT_EQ(info.info->HostID, "dev-9");
  EXPECT_EQ(info.info->Hostname, "phone");
  EXPECT_EQ(info.info->OS, "android");
  EXPECT_EQ(info.info->Platform, "");
  EXPECT_EQ(fake.factQueries, 0);
}

TEST_F(HostInfoTest, AndroidEnvWithABadAddressEmptiesTheLanCache) {
  // Stores a good address first, so the test can show that a bad one clears it rather than leaving
  // it in place.
  ASSERT_FALSE(SetAndroidEnv(R"({"ip":"10.0.5.6"})"));
  for (const char* bad : {R"({"ip":"10.0.5.x"})", R"({"ip":"10.0.5.6\n"})", R"({"ip":"fe80::1%eth0"})"}) {
    auto err = SetAndroidEnv(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err->message(), "invalid ip");
  }
  fake.addInterface("eth0", true, false, {"192.168.1.10"});
  auto ip = GetLANIP();
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(ip->to_string(), "192.168.1.10");

  auto decode = SetAndroidEnv(R"({"ip":5})");
  ASSERT_TRUE(decode);
  EXPECT_EQ(decode->message(), R"(cannot decode number 5 into field "ip" of type string)");
}

}  // namespace
}  // namespace tavrel::utils
