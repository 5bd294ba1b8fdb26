/*
 * Sends real knocks over loopback UDP and plays the controller: it receives the datagram, decrypts
 * it with a chosen cipher and key, and parses it. The fixture draws a new knock key for each test,
 * installs it in the current deployment settings and fakes the host facts that the knock reports.
 * Two tests go on to CheckResult, where the control port opens only if the knock could be decoded.
 * Settings, host caches and server list are process-wide, so SetUp puts them in place before a
 * test sends.
 */
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "client-api/internal/model/servers.hpp"
#include "client-api/internal/spa/spa.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "client-api/utils/host_info.hpp"
#include "client-api/utils/platform/platform.hpp"
#include "client-api/utils/test_support.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/knockgate/packet.hpp"

namespace tavrel::spa {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

// Returns n hex digits made from n / 2 random bytes, so n should be even. With n = 32 it draws 16
// bytes and gives 32 characters, the length in bytes of an AES-256 key.
std::string randomHex(std::size_t n) {
  std::string bytes(n / 2, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())), 1);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that c >> 4 stays within 0 to 15; a byte like 0xa7 in a
  // signed char would be negative. Here it gives 'a' and then '7'.
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

class Machine final : public platform::Platform {
 public:
  errs::Result<platform::HostFacts> hostFacts() const override {
    return platform::HostFacts{"desk-7", "windows", "Microsoft Windows 11 Pro"};
  }
  // The machine reports its serial in braces, while the knock is expected to carry it without
  // them.
  errs::Result<std::string> machineId() const override { return std::string("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"); }
  errs::Result<std::vector<platform::NetInterface>> interfaces() const override {
    return std::vector<platform::NetInterface>{{1, "Ethernet", true, false}};
  }
  errs::Result<std::vector<platform::InterfaceAddress>> addresses(const platform::NetInterface&) const override {
    return std::vector<platform::InterfaceAddress>{
        {platform::InterfaceAddress::Kind::IPNet, asio::ip::make_address("192.168.31.40")}};
  }
};

// The test plays the controller: a UDP knock listener of its own on a
// 127.0.0.x address, and a control port that opens only after a valid knock.
class KnockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::detail::resetHostCachesForTest();
    deployment::Settings s;
    s.knockKey = randomHex(32);
    // Send takes its key from the current settings, so they must be installed before the first
    // knock.
    deployment::setCurrent(s);
    key = s.knockKey;
    // The process id in the name keeps test processes that run side by side from sharing one file.
    serversFile = std::filesystem::temp_directory_path() / ("tavrel-knock-servers-" + std::to_string(::getpid()));
    model::detail::resetServersForTest(serversFile);
  }
  void TearDown() override {
    utils::detail::resetHostCachesForTest();
    model::detail::resetServersForTest("./servers");
    std::filesystem::remove(serversFile);
  }

  // The one datagram waiting on `socket`, decoded with `method` and `methodKey`.
  errs::Result<knockgate::Knock> receive(udp::socket& socket, const std::string& method, const std::string& methodKey) {
    // The callers have already run Send to its end, so the datagram should be waiting in the
    // socket's queue.
    EXPECT_GT(socket.available(), 0u) << "no knock arrived";
    // This is large enough for any UDP datagram, so nothing is cut off; the resize below then
    // removes the unused rest, which must not be decrypted as part of the packet.
    std::string datagram(65536, '\0');
    udp::endpoint from;
    datagram.resize(socket.receive_from(asio::buffer(datagram), from));
    // The IV is the first 16 characters of the key, which matches both the default knock and the
    // full options used below.
    auto [instance, err] = encrypt::NewMethodInstance(method, methodKey, methodKey.substr(0, 16));
    EXPECT_FALSE(err);
    return knockgate::ParseKnock(datagram, instance.get());
  }

  Machine machine;
  platform::ScopedPlatform scoped{machine};
  std::string key;
  std::filesystem::path serversFile;
  asio::io_context io;
};

TEST_F(KnockTest, KnockAtPort32000CarriesTheDeviceFacts) {
  udp::socket listener(io);
  // The listener needs exactly port 32000, because Send is called with port 0 and turns that into
  // 32000. The address comes back from bindLoopback and serves as the host to knock at.
  const auto ip = testsupport::bindLoopback(listener, udp::v4(), 32000, 151);
  auto err = testsupport::run(Send(ip, 0));
  ASSERT_FALSE(err) << err->message();

  auto knock = receive(listener, "aes-256-cfb", key);
  ASSERT_TRUE(knock.ok()) << knock.error().message();
  // The packet names its cipher by number: 3 for aes-256-cfb here, 1 for aes-128-cfb in the
  // options test.
  EXPECT_EQ(knock->methodId, 3);
  const auto& b = knock->body;
  EXPECT_EQ(b.ClientDeviceId, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  EXPECT_EQ(b.ClientPublicIP.String(), "192.168.31.40");
  EXPECT_EQ(b.ServerPublicIP.String(), ip);
  EXPECT_EQ(b.Name, "desk-7");
  EXPECT_EQ(b.Os, "windows");
  EXPECT_EQ(b.Version, "1.0.0");
  EXPECT_EQ(b.Sn, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  // The body's port stays 0 although the datagram went to 32000.
  EXPECT_EQ(b.Port, 0);
  EXPECT_EQ(b.Info, "");
  EXPECT_EQ(b.HwInfo, "");
  // The parsed body shows "" both for a missing and for an empty HwInfo; only the JSON text proves
  // that the key was left out.
  EXPECT_EQ(knock->json.find("HwInfo"), std::string::npos);
}

TEST_F(KnockTest, AGivenPortIsUsedAsItIs) {
  udp::socket listener(io);
  const auto ip = testsupport::bindLoopback(listener, udp::v4(), 40000, 171);
  // Only 0 is replaced by the default port, so the knock has to arrive at 40000.
  ASSERT_FALSE(testsupport::run(Send(ip, 40000)));
  EXPECT_TRUE(receive(listener, "aes-256-cfb", key).ok());
}

TEST_F(KnockTest, OptionsReplaceTheCipherOnlyWhenAllThreeAreGiven) {
  udp::socket listener(io);
  const auto ip = testsupport::bindLoopback(listener, udp::v4(), 32000, 151);
  const std::string otherKey = randomHex(32);

  Option partial = [&](Options& o) {
    o.Method = "aes-128-cfb";
    o.PrivateKey = otherKey;  // no IV: the defaults stay
  };
  ASSERT_FALSE(testsupport::run(Send(ip, 0, {partial})));
  // Decoding under the deployment's key shows that the two given values were dropped together and
  // not mixed with the defaults.
  EXPECT_TRUE(receive(listener, "aes-256-cfb", key).ok());

  Option full = [&](Options& o) {
    o.Method = "aes-128-cfb";
    o.PrivateKey = otherKey;
    o.PublicKey = otherKey.substr(0, 16);
  };
  ASSERT_FALSE(testsupport::run(Send(ip, 0, {full})));
  // The first knock was already taken off the socket by the earlier receive, so this reads the
  // second one.
  auto knock = receive(listener, "aes-128-cfb", otherKey);
  ASSERT_TRUE(knock.ok()) << knock.error().message();
  EXPECT_EQ(knock->methodId, 1);
}

TEST_F(KnockTest, ControlPortOpensAfterAValidKnockAndCheckResultSucceeds) {
  udp::socket knockPort(io);
  const auto ip = testsupport::bindLoopback(knockPort, udp::v4(), 32000, 151);
  asio::ip::tcp::acceptor control(io);
  control.open(asio::ip::tcp::v4());
  control.bind({asio::ip::make_address_v4(ip), 0});  // bound, not listening: connects are refused
  // The system picks the control port during bind, so the server can be registered only after
  // that.
  model::SyncServer(ip, control.local_endpoint().port());

  bool opened = false;
  auto controller = [&]() -> asio::awaitable<void> {
    std::string datagram(65536, '\0');
    udp::endpoint from;
    auto [ec, n] = co_await knockPort.async_receive_from(asio::buffer(datagram), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    datagram.resize(n);
    auto [method, err] = encrypt::NewMethodInstance("aes-256-cfb", key, key.substr(0, 16));
    // Listening starts only after the knock decodes, which makes an open port the proof of a valid
    // knock.
    if (knockgate::ParseKnock(datagram, method.get()).ok()) {
      control.listen();
      opened = true;
    }
  };
  errs::MaybeError knockErr, checkErr;
  auto sidecar = [&]() -> asio::awaitable<void> {
    knockErr = co_await Send(ip, 0);
    checkErr = co_await CheckResult();
  };
  // The starting order of the two coroutines does not matter. A datagram that arrives early waits
  // in the bound socket, and connects refused before listen are tried again by CheckResult.
  asio::co_spawn(io, controller(), asio::detached);
  asio::co_spawn(io, sidecar(), asio::detached);
  io.run();
  EXPECT_FALSE(knockErr);
  EXPECT_TRUE(opened);
  EXPECT_FALSE(checkErr) << checkErr->message();
}

TEST_F(KnockTest, AKnockUnderAnotherKeyLeavesThePortClosedAndTheWaitTimesOut) {
  udp::socket knockPort(io);
  const auto ip = testsupport::bindLoopback(knockPort, udp::v4(), 32000, 151);
  asio::ip::tcp::acceptor control(io);
  control.open(asio::ip::tcp::v4());
  control.bind({asio::ip::make_address_v4(ip), 0});
  model::SyncServer(ip, control.local_endpoint().port());

  const std::string controllerKey = randomHex(32);  // the controller was configured with another key
  // The send succeeds even though the controller holds another key: nothing is read back, so the
  // mismatch shows only when the port stays closed.
  ASSERT_FALSE(testsupport::run(Send(ip, 0)));
  EXPECT_FALSE(receive(knockPort, "aes-256-cfb", controllerKey).ok());
  // Only the wait for the port is shortened (3 s to 100 ms): the knock's own
  // dial deadline reads the same clock and must keep its length, or a busy
  // machine runs the send into it.
  const base::TestClock fast(std::chrono::system_clock::now(), 30);
  base::ScopedClock scopedClock(fast);
  auto err = testsupport::run(CheckResult());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "网络超时");
}

}  // namespace
}  // namespace tavrel::spa
