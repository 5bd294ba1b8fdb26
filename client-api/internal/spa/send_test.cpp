/*
 * Checks detail::knockBody on its own, with no datagram sent: which fields it fills from a fake
 * machine and which missing facts make it fail. The fixture installs the machine and clears the
 * cached host facts around each test. The machine's two flags take away its serial or its network,
 * and must be set before the facts they affect have been found and cached.
 */
#include <gtest/gtest.h>

#include "client-api/internal/spa/spa.hpp"
#include "client-api/utils/host_info.hpp"
#include "client-api/utils/platform/platform.hpp"

namespace tavrel::spa {
namespace {

// The machine as the knock reports it.
class FakeMachine final : public platform::Platform {
 public:
  bool withSerial = true;
  bool withNetwork = true;
  errs::Result<platform::HostFacts> hostFacts() const override {
    return platform::HostFacts{"desk-7", "windows", "Microsoft Windows 11 Pro"};
  }
  errs::Result<std::string> machineId() const override {
    // This text has to reappear at the end of knockBody's error.
    if (!withSerial) return errs::Error("registry value not found");
    return std::string("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  }
  errs::Result<std::vector<platform::NetInterface>> interfaces() const override {
    // Having no interfaces is an empty list and not an error, so the failure arises later, when no
    // LAN address can be found.
    if (!withNetwork) return std::vector<platform::NetInterface>{};
    return std::vector<platform::NetInterface>{{1, "Ethernet", true, false}};
  }
  errs::Result<std::vector<platform::InterfaceAddress>> addresses(const platform::NetInterface&) const override {
    return std::vector<platform::InterfaceAddress>{
        {platform::InterfaceAddress::Kind::IPNet, asio::ip::make_address("192.168.31.40")}};
  }
};

class KnockBodyTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::detail::resetHostCachesForTest(); }
  void TearDown() override { utils::detail::resetHostCachesForTest(); }
  FakeMachine machine;
  platform::ScopedPlatform scoped{machine};
};

TEST_F(KnockBodyTest, FilledFromTheHostFacts) {
  auto body = detail::knockBody("198.51.100.20");
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->ClientDeviceId, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  // Both fields carry the same serial, stripped of its braces.
  EXPECT_EQ(body->Sn, body->ClientDeviceId);
  EXPECT_EQ(body->ClientPublicIP.String(), "192.168.31.40");
  EXPECT_EQ(body->ServerPublicIP.String(), "198.51.100.20");
  EXPECT_EQ(body->Name, "desk-7");
  EXPECT_EQ(body->Os, "windows");
  EXPECT_EQ(body->Version, "1.0.0");
  EXPECT_EQ(body->Port, 0);
  EXPECT_EQ(body->Info, "");
  EXPECT_EQ(body->HwInfo, "");
}

TEST_F(KnockBodyTest, AHostNameLeavesTheServerAddressEmpty) {
  auto body = detail::knockBody("ctl.example.com");
  ASSERT_TRUE(body.ok());
  // Only a host that parses as an address is recorded; a name leaves the field empty and the knock
  // can still go ahead.
  EXPECT_TRUE(body->ServerPublicIP.empty());
}

TEST_F(KnockBodyTest, NoLanAddressOrNoDeviceInformationMeansNoKnock) {
  machine.withNetwork = false;
  auto noLan = detail::knockBody("198.51.100.20");
  ASSERT_FALSE(noLan.ok());
  EXPECT_EQ(noLan.error().message(), "GetLANIP: connected to the network");

  // The network has to be back first, because knockBody asks for the LAN address before the device
  // information. No cache reset is needed in between: the failed address lookup must not have been
  // remembered, or this call would fail with the same error again.
  machine.withNetwork = true;
  machine.withSerial = false;
  auto noSerial = detail::knockBody("198.51.100.20");
  ASSERT_FALSE(noSerial.ok());
  EXPECT_EQ(noSerial.error().message(), "Description Failed to obtain device hardware information：registry value not found");
}

}  // namespace
}  // namespace tavrel::spa
