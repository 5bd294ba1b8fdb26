#pragma once
// Test support for the control channel: the reference controller on a
// loopback address, opened for us by a knock and selected as the controller
// in use, plus the client certificate of this test run.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "client-api/internal/clients/control_channel.hpp"
#include "client-api/internal/model/servers.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/certificateBuilder/certificate_builder.hpp"
#include "pkg/knockgate/encrypt/encrypt.hpp"
#include "pkg/knockgate/packet.hpp"
#include "testing/controller/controller.hpp"

namespace tavrel::clients::testpeer {

inline const deployment::Settings& settings() {
  static const deployment::Settings s = [] {
    auto loaded = deployment::load(std::getenv("TAVREL_DEPLOYMENT"));
    if (!loaded.ok()) throw std::runtime_error(loaded.error().message());
    deployment::setCurrent(loaded.value());
    return loaded.value();
  }();
  return s;
}

// The client certificate of this run, made once per process.
inline void makeClientCertificate() {
  static const bool made = [] {
    certificateBuilder::setCaPEMBytes(settings().caPem);
    auto cert = certificateBuilder::CreateCert({"localhost"});
    if (!cert.ok()) throw std::runtime_error(cert.error().message());
    return true;
  }();
  (void)made;
}

// Runs `a` on a fresh io_context (two threads, so strand mistakes show) until
// it and every task it started are done; rethrows its fault.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr fault;
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  asio::co_spawn(io, wrapped(std::move(a)), [&](std::exception_ptr e, std::optional<T> v) {
    fault = e;
    if (!e) out = std::move(v);
  });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

// A clock that shrinks the waits of the control channel and notes each
// nominal wait, so tests can check a schedule rather than how long it took.
// The dial's deadline is kept whole: a shrunk one would only make the
// loopback handshake race it.
class ScheduleClock final : public base::Clock {
 public:
  explicit ScheduleClock(int shrink) : shrink_(shrink) {}
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::duration waitFor(std::chrono::steady_clock::duration d) const override {
    if (d == kDialTimeout) return d;
    std::lock_guard lock(m_);
    waits_.push_back(d);
    return d / shrink_;
  }
  std::vector<std::chrono::steady_clock::duration> waits() const {
    std::lock_guard lock(m_);
    return waits_;
  }

 private:
  int shrink_;
  mutable std::mutex m_;
  mutable std::vector<std::chrono::steady_clock::duration> waits_;
};

// Sends one knock from 127.0.0.1, so the controller opens its control port to us.
inline void knock(const refctl::Controller& c) {
  auto [method, err] = encrypt::NewMethodInstance("aes-256-cfb", settings().knockKey, settings().knockKey);
  ASSERT_FALSE(err);
  knockgate::Body body;
  body.ClientDeviceId = "control-channel-test";
  body.ClientPublicIP = *knockgate::IP::Parse("127.0.0.1");
  body.ServerPublicIP = *knockgate::IP::Parse("127.0.0.1");
  body.Name = "test";
  body.Port = c.controlPort();
  auto packet = knockgate::NewPacket(body, method.get());
  ASSERT_TRUE(packet.ok());
  auto wire = method->Encrypt(*packet);
  ASSERT_TRUE(wire.ok());
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.send_to(asio::buffer(*wire), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), c.knockPort()));
  // The gate opens when the controller has read the datagram.
  for (int i = 0; i < 200 && c.openTo().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(c.openTo().empty()) << "the knock did not open the control port";
}

// The reference controller, knocked open and selected as the controller in use.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeClientCertificate();
    refctl::Options o;
    o.addr = "127.0.0.1";
    o.knockPort = 0;
    o.dataPath = std::string(std::getenv("TAVREL_SOURCE_DIR")) + "/testing/controller/demo-data.json";
    o.settings = settings();
    o.knockWindow = std::chrono::seconds(600);
    auto started = refctl::Controller::start(o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    ctl = std::move(started.value());
    knock(*ctl);
    serversFile = std::filesystem::path(testing::TempDir()) / ("servers-" + std::to_string(::getpid()));
    model::detail::resetServersForTest(serversFile);
    model::SyncServer("127.0.0.1", ctl->controlPort());
    // No dialer and no open channel from an earlier test of this process.
    run(Close());
  }
  void TearDown() override {
    if (ctl) ctl->stop();
    std::error_code ignored;
    std::filesystem::remove(serversFile, ignored);
  }

  // Waits (up to 10 s) until the controller has recorded at least `n` frames:
  // it reads each connection on its own, after our writes returned.
  nlohmann::json framesAtLeast(std::size_t n) const {
    auto f = frames();
    for (int i = 0; i < 1000 && f.size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      f = frames();
    }
    return f;
  }

  static Map markerRequest() { return Map{{"method", "app.versionCheck"}}; }

  // The frames recorded once a marker request has been answered, without the
  // marker: a check that nothing else arrived.
  nlohmann::json framesSettled() {
    const auto marker = run([]() -> asio::awaitable<errs::Result<Map>> {
      auto conn = co_await detail::getControlConnect();
      if (!conn.ok()) co_return conn.error();
      auto reply = co_await conn.value()->SendCustomMessage(markerRequest());
      conn.value()->Close();
      co_return reply;
    }());
    EXPECT_TRUE(marker.ok()) << marker.error().message();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : frames()) {
      if (f.value("method", "") != "app.versionCheck") out.push_back(f);
    }
    return out;
  }

  // The frames the controller received (method requests, access checks,
  // pings, logouts), in order.
  nlohmann::json frames() const {
    nlohmann::json out = nlohmann::json::array();
    const auto records = ctl->records();
    for (const auto& r : records["frames"]) {
      if (r.value("event", "") == "frame") out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<refctl::Controller> ctl;
  std::filesystem::path serversFile;
};

}  // namespace tavrel::clients::testpeer
