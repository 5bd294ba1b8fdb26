/*
 * Feeds JSON texts to SyncSystemEnvironment and reads the result back through
 * GetSystemEnvironment, on a fake machine whose host name and interfaces make the completed fields
 * predictable. The fixture installs the fake, makes one client certificate per process and drops
 * the cached host facts around each test. The stored record itself belongs to the process and is
 * not reset by the fixture, so a test about keeping a record first stores one. A test that changes
 * the fake midway resets the host caches before its next sync.
 */
#include "client-api/internal/model/system_environment.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client-api/utils/host_info.hpp"
#include "client-api/utils/platform/platform.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "pkg/certificateBuilder/certificate_builder.hpp"

namespace tavrel::model {
namespace {

using Json = nlohmann::json;

// A machine whose host name, serial and interfaces the test decides.
class FakeMachine final : public platform::Platform {
 public:
  std::string hostname = "desk-7";
  std::string ifaceName = "eth0";
  errs::Result<platform::HostFacts> hostFacts() const override {
    return platform::HostFacts{hostname, "windows", "Windows 11 Pro"};
  }
  errs::Result<std::string> machineId() const override { return std::string("{0F1E2D3C}"); }
  errs::Result<std::vector<platform::NetInterface>> interfaces() const override {
    // The loopback interface has to be passed over, which leaves the second one to supply the LAN
    // address 192.0.2.10. Its name is variable because the name alone can disqualify an interface.
    return std::vector<platform::NetInterface>{{1, "lo", true, true}, {2, ifaceName, true, false}};
  }
  errs::Result<std::vector<platform::InterfaceAddress>> addresses(const platform::NetInterface& i) const override {
    if (i.loopback) return std::vector<platform::InterfaceAddress>{{platform::InterfaceAddress::Kind::IPNet,
                                                                    asio::ip::make_address("127.0.0.1")}};
    return std::vector<platform::InterfaceAddress>{
        {platform::InterfaceAddress::Kind::IPNet, asio::ip::make_address("192.0.2.10")}};
  }
};

class Posture : public ::testing::Test {
 protected:
  // The client certificate of this run, made once per process.
  static std::string makeCertificate() {
    // Gives an empty text on success and the failure's message otherwise, so SetUp can compare
    // with "" and print the reason.
    auto settings = deployment::load(std::getenv("TAVREL_DEPLOYMENT"));
    if (!settings.ok()) return settings.error().message();
    certificateBuilder::setCaPEMBytes(settings->caPem);
    auto cert = certificateBuilder::CreateCert({"localhost"});
    return cert.ok() ? std::string() : cert.error().message();
  }
  void SetUp() override {
    // The static runs makeCertificate at the first SetUp of the process only; a failure is
    // remembered and stops each later test before its body.
    static const std::string failure = makeCertificate();
    ASSERT_EQ(failure, "");
    utils::detail::resetHostCachesForTest();
  }
  void TearDown() override { utils::detail::resetHostCachesForTest(); }

  // Parsing loses the order of the keys, so checks on order or escaping read the raw text instead.
  static Json stored() {
    auto text = GetSystemEnvironment();
    EXPECT_TRUE(text.ok());
    return Json::parse(*text);
  }

  FakeMachine machine;
  // Declared after machine, so it is built once the fake exists and is destroyed before it.
  platform::ScopedPlatform scoped{machine};
};

// Declared first: ctest runs each test in a fresh process, so this one sees
// the record of a fresh start.
TEST_F(Posture, EmptyRecordBeforeFirstSync) {
  auto text = GetSystemEnvironment();
  ASSERT_TRUE(text.ok());
  // The whole text is compared, which pins the order and spelling of the keys as well as null for
  // lists never sent.
  EXPECT_EQ(*text,
            R"({"name":"","mac":"","appVersion":"","osVersion":"","osNameTitle":"","portList":null,)"
            R"("publicIp":"","AppList":null,"Certs":null})");
}

TEST_F(Posture, CompletesTheUsersRecord) {
  const auto err = SyncSystemEnvironment(
      R"({"mac":"AA:BB:CC:DD:EE:FF","osNameTitle":"Microsoft Windows 11 \\u4e13\\u4e1a\\u7248","osVersion":"10.0",)"
      R"("appVersion":"1.3.13","portList":["49664"],"processList":["a.exe"],)"
      R"("appList":[{"name":"\\u706b\\u7ed2","version":"5.0","state":true}],"publicIp":"203.0.113.9"})");
  ASSERT_FALSE(err) << err->message();
  const auto j = stored();
  EXPECT_EQ(j["name"], "desk-7");
  EXPECT_EQ(j["mac"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(j["osNameTitle"], "Microsoft Windows 11 \u4e13\u4e1a\u7248");  // "\u" escapes turned into text
  EXPECT_EQ(j["portList"], Json::array({"49664"}));
  EXPECT_EQ(j["publicIp"], "192.0.2.10");  // the LAN address, not what the page said
  EXPECT_EQ(j["AppList"], Json::parse(R"([{"name":"\u706b\u7ed2","state":true,"version":"5.0"}])"));
  EXPECT_FALSE(j.contains("processList"));
  // The input named no certificate, so this single entry comes from the completion step and must
  // match the one the fixture made.
  ASSERT_EQ(j["Certs"].size(), 1u);
  const auto info = certificateBuilder::GetCertInfoFromMem();
  ASSERT_TRUE(info.ok());
  const auto& cert = j["Certs"][0];
  EXPECT_EQ(cert["Sn"], info->Code);
  EXPECT_EQ(cert["Signer"], info->Issuer);
  EXPECT_EQ(cert["Subject"], "localhost");
  EXPECT_EQ(cert["StartDate"], info->StartDate);
  EXPECT_EQ(cert["EndDate"], info->EndDate);
  // Keys in the record's order, lists the page sent empty written as [].
  ASSERT_FALSE(SyncSystemEnvironment(R"({"portList":[],"AppList":[]})"));
  const auto text = *GetSystemEnvironment();
  // The title is empty although the sync before had filled it: a sync replaces the whole record
  // and does not merge into it.
  EXPECT_NE(text.find(R"("osNameTitle":"","portList":[],"publicIp":"192.0.2.10","AppList":[],"Certs":[{"Sn":)"),
            std::string::npos)
      << text;
}

TEST_F(Posture, HostNameLosesOnlyADottedLocalEnding) {
  // The first name loses the six characters ".local"; the second ends in the same letters without
  // the dot and stays whole.
  for (const auto& [host, name] : {std::pair{"mac-mini.local", "mac-mini"}, {"mac-minilocal", "mac-minilocal"}}) {
    utils::detail::resetHostCachesForTest();
    machine.hostname = host;
    ASSERT_FALSE(SyncSystemEnvironment("{}"));
    EXPECT_EQ(stored()["name"], name);
  }
}

TEST_F(Posture, FailuresKeepThePreviousRecord) {
  // Three good syncs in a row must leave exactly the ports of the last one, not the ports of all
  // three gathered together.
  ASSERT_FALSE(SyncSystemEnvironment(R"({"mac":"first","portList":["10001"]})"));
  ASSERT_FALSE(SyncSystemEnvironment(R"({"mac":"second","portList":["10002"]})"));
  ASSERT_FALSE(SyncSystemEnvironment(R"({"mac":"third","portList":["10003","10004"]})"));
  EXPECT_EQ(stored()["portList"], Json::array({"10003", "10004"}));

  // A value of the wrong type, and a text that is not JSON.
  for (const char* bad : {R"({"mac":"x","appList":[{"name":"a","state":"true"}]})", "not json", R"({"mac":5})"}) {
    // The first text carries a valid "mac" ahead of the wrongly typed "state", so finding "third"
    // afterwards shows that a partly decoded record is not stored.
    EXPECT_TRUE(SyncSystemEnvironment(bad)) << bad;
    EXPECT_EQ(stored()["mac"], "third") << bad;
  }

  // No usable LAN address: the only interface is a VMware adapter.
  machine.ifaceName = "VMware Network Adapter VMnet8";
  utils::detail::resetHostCachesForTest();  // the LAN address is cached once found
  // This text decodes without error and fails only while the record is being completed, so the old
  // record has to survive a late failure too.
  const auto err = SyncSystemEnvironment(R"({"mac":"fourth"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "GetLANIP: connected to the network");
  EXPECT_EQ(stored()["mac"], "third");
}

TEST_F(Posture, HtmlCharactersAreEscapedInTheEnvText) {
  ASSERT_FALSE(SyncSystemEnvironment(R"({"osVersion":"<10> & up"})"));
  const auto text = *GetSystemEnvironment();
  EXPECT_NE(text.find(R"("osVersion":"\u003c10\u003e \u0026 up")"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavrel::model
