#pragma once
// Test support for the controller requests: the reference controller on a
// loopback address of these tests' own, knocked open and selected as the
// controller in use, with helpers to log in, shape its replies and read what
// it received.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client-api/internal/clients/control_channel.hpp"
#include "client-api/internal/clients/control_test_peer.hpp"
#include "client-api/internal/clients/requests.hpp"
#include "client-api/internal/model/servers.hpp"
#include "client-api/utils/host_info.hpp"
#include "pkg/base/clock.hpp"
#include "testing/controller/controller.hpp"

namespace tavrel::clients::reqtest {

using nlohmann::json;
using testpeer::run;

inline constexpr const char* kAddr = "127.0.0.64";
inline constexpr const char* kDemoPassword = "Demo1234";  // the demo organisation's

// A wall clock that tests move forward by hand (the gateway list's one-second
// cache); waits are shrunk tenfold.
class SteppingClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(m_);
    return std::chrono::system_clock::now() + offset_;
  }
  std::chrono::steady_clock::duration waitFor(std::chrono::steady_clock::duration d) const override {
    return d == kDialTimeout ? d : d / 10;
  }
  void advance(std::chrono::seconds s) {
    std::lock_guard lock(m_);
    offset_ += s;
  }

 private:
  mutable std::mutex m_;
  std::chrono::system_clock::duration offset_{};
};

class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testpeer::makeClientCertificate();
    refctl::Options o;
    o.addr = kAddr;
    o.knockPort = 0;
    o.dataPath = std::string(std::getenv("TAVREL_SOURCE_DIR")) + "/testing/controller/demo-data.json";
    o.settings = testpeer::settings();
    o.knockWindow = std::chrono::seconds(600);
    auto started = refctl::Controller::start(o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    ctl = std::move(started.value());
    knock();
    serversFile = std::filesystem::path(testing::TempDir()) / ("servers-requests-" + std::to_string(::getpid()));
    model::detail::resetServersForTest(serversFile);
    model::SyncServer(kAddr, ctl->controlPort());
    run(Close());
  }

  void TearDown() override {
    if (ctl) ctl->stop();
    std::error_code ignored;
    std::filesystem::remove(serversFile, ignored);
  }

  // One knock from this host, so the controller opens its control port to us.
  void knock() {
    auto [method, err] = encrypt::NewMethodInstance("aes-256-cfb", testpeer::settings().knockKey,
                                                    testpeer::settings().knockKey);
    ASSERT_FALSE(err);
    knockgate::Body body;
    body.ClientDeviceId = "controller-requests-test";
    body.ClientPublicIP = *knockgate::IP::Parse("127.0.0.1");
    body.ServerPublicIP = *knockgate::IP::Parse(kAddr);
    body.Name = "test";
    body.Port = ctl->controlPort();
    auto packet = knockgate::NewPacket(body, method.get());
    ASSERT_TRUE(packet.ok());
    auto wire = method->Encrypt(*packet);
    ASSERT_TRUE(wire.ok());
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::v4());
    s.send_to(asio::buffer(*wire), asio::ip::udp::endpoint(asio::ip::make_address(kAddr), ctl->knockPort()));
    for (int i = 0; i < 200 && ctl->openTo().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ctl->openTo().empty()) << "the knock did not open the control port";
  }

  // Logs `account` in with the demo password; the login's outcome.
  LoginResult login(const std::string& account, const std::string& password = kDemoPassword) {
    auto device = utils::GetDeviceInfo();
    Map body{{"account", account},   {"password", password}, {"method", 1},
             {"code", ""},           {"appPlat", "linux"},   {"appVersion", "1.3.13"},
             {"sn", device.info ? device.info->HostID : std::string()}};
    return run(Login(body));
  }
  void loginOk(const std::string& account) {
    auto r = login(account);
    ASSERT_EQ(r.errCode, 0) << (r.error ? r.error->message() : "");
  }

  // Shapes the controller's next replies (fault switches of the reference controller).
  void faults(const json& patch) { ASSERT_FALSE(ctl->setFaults(patch)); }
  // Merges `patch` into the replies to `method` only.
  void patchReply(const std::string& method, const json& patch) {
    ctl->clearFaults();
    faults({{"replyPatch", patch}, {"only", {method}}});
  }

  // The frames the controller recorded, in order.
  json frames() const {
    json out = json::array();
    const auto records = ctl->records();
    for (const auto& r : records["frames"])
      if (r.value("event", "") == "frame") out.push_back(r);
    return out;
  }
  // Whether `f` is a method request named `method` (login frames carry a
  // number as their "method").
  static bool isMethod(const json& f, const std::string& method) {
    return f["type"] == 255 && f.contains("method") && f["method"] == method;
  }
  // The method requests named `method`, as recorded (body, peer, ...).
  json requests(const std::string& method) const {
    json out = json::array();
    for (const auto& f : frames())
      if (isMethod(f, method)) out.push_back(f);
    return out;
  }
  // How many frames of `type` arrived, waiting up to 5 s for at least `atLeast`
  // (frames that are not answered are recorded after our write returned).
  long countType(int type, long atLeast = 0) const {
    long n = 0;
    for (int i = 0; i < 500; ++i) {
      const auto f = frames();
      n = std::count_if(f.begin(), f.end(), [type](const json& x) { return x["type"] == type; });
      if (n >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  }

  // Every frame that arrived, once a marker request has been answered: a
  // check that a call sent nothing.
  json framesSettled() {
    auto marker = run(detail::request(Map{{"method", "config.doubleAuth"}}));
    EXPECT_TRUE(marker.ok());
    json out = json::array();
    for (const auto& f : frames())
      if (!isMethod(f, "config.doubleAuth")) out.push_back(f);
    return out;
  }

  std::unique_ptr<refctl::Controller> ctl;
  std::filesystem::path serversFile;
};

inline std::string text(const errs::MaybeError& e) { return e ? e->message() : std::string("<none>"); }
inline bool startsWith(const errs::MaybeError& e, std::string_view prefix) {
  return e && e->message().rfind(prefix, 0) == 0;
}

}  // namespace tavrel::clients::reqtest
