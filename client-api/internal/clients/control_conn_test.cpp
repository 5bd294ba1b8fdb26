#include "client-api/internal/clients/control_conn.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client-api/internal/clients/control_channel.hpp"
#include "client-api/internal/clients/control_test_peer.hpp"
#include "client-api/internal/clients/session_frames.hpp"
#include "client-api/utils/test_socket_table.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::clients {
namespace {

using namespace std::chrono_literals;
using testpeer::ControllerTest;
using testpeer::run;

using testpeer::ScheduleClock;

// One method request on a fresh connection, as every controller request makes it.
asio::awaitable<errs::Result<Map>> request(Map req, std::optional<Duration> timeout = std::nullopt) {
  auto conn = co_await detail::getControlConnect();
  if (!conn.ok()) co_return errs::wrap("control pool dial", conn.error());
  auto reply = co_await conn.value()->SendCustomMessage(std::move(req), timeout);
  conn.value()->Close();
  co_return reply;
}

Map methodRequest(const std::string& method) { return Map{{"method", method}}; }
Map loginMethods() { return methodRequest("config.loginMethods"); }

using ControlConnection = ControllerTest;

TEST_F(ControlConnection, RequestCarriesTokenAndSerialAndReadsTheReply) {
  auto reply = run(request(loginMethods()));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_TRUE(reply->GetMap("methods").GetBool("builtIn"));
  const auto f = framesAtLeast(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["type"], 255);
  EXPECT_EQ(f[0]["body"]["method"], "config.loginMethods");
  EXPECT_TRUE(f[0]["body"].contains("token"));
  EXPECT_TRUE(f[0]["body"].contains("sn"));
}

TEST_F(ControlConnection, DialerFollowsTheControllerWhenTheChannelIsSetUpAgain) {
  ASSERT_FALSE(run(ConnectControl()));
  const auto first = detail::sharedControlPool();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->addr(), "127.0.0.1:" + std::to_string(ctl->controlPort()));
  EXPECT_TRUE(first->reached());
  ASSERT_FALSE(run(ConnectControl()));  // the same controller: the same dialer
  EXPECT_EQ(detail::sharedControlPool(), first);

  model::SyncServer("127.0.0.1", 1);  // another controller selected
  ASSERT_TRUE(run(request(loginMethods())).ok());  // requests keep the dialer they have
  EXPECT_EQ(detail::sharedControlPool(), first);

  // Setting the channel up again follows the choice; that controller refuses.
  ASSERT_TRUE(run(ConnectControl()));
  ASSERT_TRUE(detail::sharedControlPool());
  EXPECT_EQ(detail::sharedControlPool()->addr(), "127.0.0.1:1");
  EXPECT_FALSE(detail::sharedControlPool()->reached());

  // Back to the working controller: the dialer that never reached its own is
  // replaced, and requests work again.
  model::SyncServer("127.0.0.1", ctl->controlPort());
  ASSERT_FALSE(run(ConnectControl()));
  EXPECT_EQ(detail::sharedControlPool()->addr(), "127.0.0.1:" + std::to_string(ctl->controlPort()));
  EXPECT_TRUE(detail::sharedControlPool()->reached());
  ASSERT_TRUE(run(request(loginMethods())).ok());

  // Close drops the dialer; the next request makes one for the controller in use.
  ASSERT_FALSE(run(Close()));
  EXPECT_FALSE(detail::sharedControlPool());
  ASSERT_TRUE(run(request(loginMethods())).ok());
  EXPECT_TRUE(detail::sharedControlPool());
}

// No dialer stands for a controller that was never chosen, or for a port that
// does not exist: the request fails, and a later choice works at once.
TEST_F(ControlConnection, NoDialerWithoutAControllerOrForAPortOutOfRange) {
  const struct {
    const char* what;
    std::optional<int> port;  // none: no controller chosen
    const char* error;
  } cases[] = {
      {"nothing chosen", std::nullopt, "host no available"},
      {"port 70000", 70000, "invalid port 70000: must be 1 to 65535"},
      {"port 65536", 65536, "invalid port 65536: must be 1 to 65535"},
      {"port 0", 0, "invalid port 0: must be 1 to 65535"},
      {"port -1", -1, "invalid port -1: must be 1 to 65535"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(run(Close()));
    model::detail::resetServersForTest(serversFile);
    if (c.port) model::SyncServer("127.0.0.1", *c.port);

    const auto err = run(ConnectControl());
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err->message(), c.error) << c.what;
    EXPECT_FALSE(detail::sharedControlPool()) << c.what;
    const auto early = run(request(loginMethods()));
    ASSERT_FALSE(early.ok()) << c.what;
    EXPECT_EQ(early.error().message(), std::string("control pool dial: connect control failed: ") + c.error) << c.what;
    EXPECT_FALSE(detail::sharedControlPool()) << c.what;

    model::SyncServer("127.0.0.1", ctl->controlPort());
    ASSERT_FALSE(run(ConnectControl())) << c.what;
    ASSERT_TRUE(run(request(loginMethods())).ok()) << c.what;
  }
}

TEST_F(ControlConnection, AbortedWriteIsSentOnceMoreOnAFreshConnection) {
  detail::failNextMethodWriteForTest(asio::error::connection_aborted);
  auto reply = run(request(loginMethods()));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_TRUE(reply->Has("methods"));
  const auto f = framesAtLeast(1);
  ASSERT_EQ(f.size(), 1u) << f.dump();
  EXPECT_EQ(f[0]["body"]["method"], "config.loginMethods");

  // Any other write failure ends the request.
  detail::failNextMethodWriteForTest(asio::error::broken_pipe);
  auto failed = run(request(loginMethods()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("raw.Write: connect write: write: ", 0), 0u) << failed.error().message();
}

TEST_F(ControlConnection, StalledRequestHoldsOnlyItself) {
  ScheduleClock clock(10);  // the stalled request gives up after 2.625 s
  base::ScopedClock scoped(clock);
  ASSERT_FALSE(ctl->setFaults({{"neverReply", true}, {"only", {"config.doubleAuth"}}}));
  std::mutex m;
  std::vector<std::string> finished;  // in the order the requests ended
  int failures = 0;
  auto one = [&](std::string method) -> asio::awaitable<void> {
    auto reply = co_await request(methodRequest(method));
    std::lock_guard lock(m);
    finished.push_back(method);
    if (!reply.ok()) {
      ++failures;
      EXPECT_EQ(reply.error().message(), "conn.readReply get error: read timeout");
    }
  };
  run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, one("config.doubleAuth"), asio::detached);
    for (int i = 0; i < 8; ++i) asio::co_spawn(ex, one("config.loginMethods"), asio::detached);
    co_return 0;
  }());
  ASSERT_EQ(finished.size(), 9u);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(finished.back(), "config.doubleAuth");
}

TEST_F(ControlConnection, PingFramesBeforeTheReplyAreSkipped) {
  ASSERT_FALSE(ctl->setFaults({{"pingsFirst", 3}}));
  auto reply = run(request(loginMethods()));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_TRUE(reply->Has("methods"));
}

TEST_F(ControlConnection, ReplyDuringTheSecondWaitIsTaken) {
  // Nominal 20 s on a tenfold shrunk clock: past the first wait (15 s), within
  // the second (7.5 s more).
  ScheduleClock clock(10);
  base::ScopedClock scoped(clock);
  ASSERT_FALSE(ctl->setFaults({{"delayMs", 2000}}));
  auto reply = run(request(loginMethods()));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_TRUE(reply->Has("methods"));
  // The write's deadline, then the reply waits.
  EXPECT_EQ(clock.waits(), (std::vector<std::chrono::steady_clock::duration>{15s, 15s, 7500ms}));
}

TEST_F(ControlConnection, NoReplyEndsWithReadTimeoutAfterTheHalvingWaits) {
  ScheduleClock clock(100);
  base::ScopedClock scoped(clock);
  ASSERT_FALSE(ctl->setFaults({{"neverReply", true}}));
  auto reply = run(request(loginMethods()));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "conn.readReply get error: read timeout");
  // The write's deadline, then the reply waits.
  EXPECT_EQ(clock.waits(), (std::vector<std::chrono::steady_clock::duration>{15s, 15s, 7500ms, 3750ms}));

  // A login-length wait halves the same way, and its write gets as long.
  auto login = run(request(loginMethods(), 30s));
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(clock.waits().size(), 8u);
  EXPECT_EQ(clock.waits()[4], 30s);
  EXPECT_EQ(clock.waits()[5], 30s);
  EXPECT_EQ(clock.waits()[7], 7500ms);
}

// The one test that runs the default schedule at its real length (26.25 s).
TEST_F(ControlConnection, RealScheduleOfTheDefaultWait) {
  ScheduleClock clock(1);
  base::ScopedClock scoped(clock);
  ASSERT_FALSE(ctl->setFaults({{"neverReply", true}}));
  auto reply = run(request(loginMethods()));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "conn.readReply get error: read timeout");
  EXPECT_EQ(clock.waits(), (std::vector<std::chrono::steady_clock::duration>{15s, 15s, 7500ms, 3750ms}));
}

// A request larger than what the two sockets can hold while the controller
// reads nothing.
using testsupport::moreThanTheSocketsHold;

// How a request to a controller that reads nothing ended: its error, its
// connection (to see whether anything still holds it) and whether that was
// closed when the call returned.
struct Stalled {
  std::string error;
  std::weak_ptr<Connect> conn;
  bool closed = false;
};

asio::awaitable<Stalled> stalledMethodRequest(std::string large) {
  auto conn = co_await detail::getControlConnect();
  if (!conn.ok()) co_return Stalled{conn.error().message(), {}, false};
  // Named, not a temporary inside the co_await: GCC 12 mishandles those.
  Map req{{"method", "config.loginMethods"}, {"pad", std::move(large)}};
  auto reply = co_await conn.value()->SendCustomMessage(std::move(req));
  co_return Stalled{reply.ok() ? std::string("answered") : reply.error().message(), conn.value(),
                    conn.value()->isClosed()};
}

asio::awaitable<Stalled> stalledLogin(std::string large) {
  auto conn = co_await detail::getControlConnect();
  if (!conn.ok()) co_return Stalled{conn.error().message(), {}, false};
  Map req{{"account", std::move(large)}};
  auto login = co_await doLoginReq(*conn.value(), std::move(req), kTypeLogin);
  co_return Stalled{login.error ? login.error->message() : std::string("answered"), conn.value(),
                    conn.value()->isClosed()};
}

// A controller that completes the handshake and then reads nothing: the
// write gets the time the reply would get, then the request fails with the
// transport's time-out, the connection is reset under it and nothing of the
// request is kept. A method request (15 s) and a login (30 s) alike.
TEST_F(ControlConnection, WriteTheControllerDoesNotTakeFailsAtItsDeadline) {
  const std::string large(moreThanTheSocketsHold(), 'x');
  const struct {
    const char* name;
    asio::awaitable<Stalled> (*send)(std::string);
    Duration wait;
    const char* error;
  } cases[] = {
      {"method request", stalledMethodRequest, 15s, "raw.Write: connect write: write: i/o timeout"},
      {"login", stalledLogin, 30s, "connect write: write: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl->clearFaults();
    ctl->clearRecords();
    ASSERT_FALSE(ctl->setFaults({{"stopReading", true}}));
    ScheduleClock clock(100);
    base::ScopedClock scoped(clock);
    const Stalled ended = run(c.send(large));
    EXPECT_EQ(ended.error, c.error);
    // Ended by the write's deadline: no reply wait began.
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::steady_clock::duration>{c.wait});
    EXPECT_TRUE(ended.closed);
    EXPECT_TRUE(ended.conn.expired()) << "the connection outlived its request";
    // The controller's end saw the reset (it reads nothing, so only a reset
    // or its own minute-long idle deadline ends its wait). The dial's test
    // connection ends there as well, with another cause.
    const auto reset = [&] {
      const auto records = ctl->records();
      for (const auto& r : records["frames"])
        if (r.value("event", "") == "unread" && r.value("end", "") == "Connection reset by peer") return true;
      return false;
    };
    for (int i = 0; i < 1000 && !reset(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reset()) << ctl->records().dump();
  }
  // The next request, to a controller that reads again, goes through.
  ctl->clearFaults();
  auto next = run(request(loginMethods()));
  ASSERT_TRUE(next.ok()) << next.error().message();
}

TEST_F(ControlConnection, ReplyOfAnotherTypeIsAnError) {
  ASSERT_FALSE(ctl->setFaults({{"wrongType", true}}));
  auto reply = run(request(loginMethods()));
  ASSERT_FALSE(reply.ok());
  const auto& text = reply.error().message();
  EXPECT_EQ(text.rfind("server response error 1 {", 0), 0u) << text;
  EXPECT_NE(text.find("\"methods\""), std::string::npos) << text;
}

TEST_F(ControlConnection, BrokenRepliesEndTheirRequestAndTheNextOneWorks) {
  // The real waits (15 s and more): a broken reply must end its request by
  // itself, long before them. One that went unnoticed would end as the plain
  // time-out after 26.25 s and fail below.
  const struct {
    const char* fault;
    const char* error;
  } cases[] = {
      // The connection ends before the reply: reported as the time-out, with its cause.
      {"closeMidFrame", "conn.readReply get error: read timeout: connection closed before the reply: "},
      {"oversize", "conn.readReply get error: read timeout: buffer: data too long bytes"},
      {"invalidJson", "decode json : "},
  };
  for (const auto& c : cases) {
    ctl->clearFaults();
    ASSERT_FALSE(ctl->setFaults({{c.fault, true}}));
    auto broken = run(request(loginMethods()));
    ASSERT_FALSE(broken.ok()) << c.fault;
    EXPECT_EQ(broken.error().message().rfind(c.error, 0), 0u) << c.fault << ": " << broken.error().message();
    EXPECT_NE(broken.error().message(), "conn.readReply get error: read timeout") << c.fault;

    ctl->clearFaults();
    auto next = run(request(loginMethods()));
    ASSERT_TRUE(next.ok()) << c.fault << ": " << next.error().message();
  }
}

TEST_F(ControlConnection, ControllerOfAnotherAuthorityIsRefused) {
  // Our certificate, but trust in an authority that did not sign the controller's.
  const auto otherPath = std::filesystem::path(testing::TempDir()) / ("other-ca-" + std::to_string(::getpid()) + ".json");
  const std::string make = "/usr/bin/python3 " + std::string(std::getenv("TAVREL_SOURCE_DIR")) +
                           "/scripts/make-deployment.py " + otherPath.string() + " --ca-bits 2048";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const auto other = deployment::load(otherPath);
  std::filesystem::remove(otherPath);
  ASSERT_TRUE(other.ok()) << other.error().message();
  const std::string otherCa = other->caPem.substr(0, other->caPem.find("-----END CERTIFICATE-----") + 25);
  auto tls = detail::makeTlsSettings(certificateBuilder::certPEMBytes(), certificateBuilder::keyPEMBytes(), otherCa);
  ASSERT_TRUE(tls.ok());
  ConnPool pool;
  pool.Init("127.0.0.1", ctl->controlPort(), tls.value(), "sn");
  auto refused = run([&]() -> asio::awaitable<errs::Result<std::shared_ptr<Connect>>> {
    co_return co_await pool.Get(co_await asio::this_coro::executor);
  }());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().contains("certificate verify failed")) << refused.error().message();

  auto next = run(request(loginMethods()));
  ASSERT_TRUE(next.ok()) << next.error().message();
}

TEST_F(ControlConnection, ControllerMustNameTheAddressDialled) {
  // The controller's certificate names the address 127.0.0.1 only: dialled as
  // "localhost", the same controller is refused.
  auto tls = detail::makeTlsSettings(certificateBuilder::certPEMBytes(), certificateBuilder::keyPEMBytes(),
                                     certificateBuilder::caCertPEM());
  ASSERT_TRUE(tls.ok());
  ConnPool pool;
  pool.Init("localhost", ctl->controlPort(), tls.value(), "sn");
  auto r = run([&]() -> asio::awaitable<errs::Result<std::shared_ptr<Connect>>> {
    co_return co_await pool.Get(co_await asio::this_coro::executor);
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().contains("certificate verify failed")) << r.error().message();
}

TEST(ControlDial, SilentPortRunsIntoTheDeadline) {
  testpeer::makeClientCertificate();
  // The real 5 s deadline: a shortened one is a race between the deadline and
  // resolving and connecting on a busy machine, and only the silent handshake
  // may run into it.
  // Accepts TCP (the kernel does) but never speaks TLS.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  model::detail::resetServersForTest(std::filesystem::path(testing::TempDir()) / "servers-silent");
  model::SyncServer("127.0.0.1", silent.local_endpoint().port());
  auto r = run([]() -> asio::awaitable<errs::Result<std::shared_ptr<Connect>>> {
    co_return co_await detail::getControlConnect();
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "连接控制器-网络超时");
}

TEST(ControlDial, ClosedPortFailsWithTheDialError) {
  testpeer::makeClientCertificate();
  run(Close());
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  model::detail::resetServersForTest(std::filesystem::path(testing::TempDir()) / "servers-closed");
  model::SyncServer("127.0.0.1", port);
  auto r = run([]() -> asio::awaitable<errs::Result<std::shared_ptr<Connect>>> {
    co_return co_await detail::getControlConnect();
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("connect control failed: dial tcp 127.0.0.1:" + std::to_string(port) +
                                          ": connect: ",
                                      0),
            0u)
      << r.error().message();
  // The dialer stays published: the next request dials again.
  EXPECT_TRUE(detail::sharedControlPool());
}

TEST(ControlTls, SettingsNeedTheClientCertificate) {
  testpeer::makeClientCertificate();
  const auto ca = certificateBuilder::caCertPEM();
  for (const auto& [cert, key] : {std::pair{std::string(), certificateBuilder::keyPEMBytes()},
                                  {certificateBuilder::certPEMBytes(), std::string()},
                                  {certificateBuilder::certPEMBytes(), std::string("not a key")}}) {
    auto tls = detail::makeTlsSettings(cert, key, ca);
    ASSERT_FALSE(tls.ok());
    EXPECT_EQ(tls.error().message(), "请先创建证书");
  }
  EXPECT_TRUE(detail::makeTlsSettings(certificateBuilder::certPEMBytes(), certificateBuilder::keyPEMBytes(), ca).ok());
}

TEST(ControlLog, RequestsAreMaskedForTheLog) {
  const auto text = detail::maskedForLog(
      Map{{"method", "user.editPassword"}, {"token", "t0k"}, {"oldPassword", "a"}, {"newPassword", "b"},
          {"code", "123456"}, {"nested", Map{{"secret", "s"}}}, {"account", "demo"}});
  for (const char* secret : {"t0k", "\"a\"", "\"b\"", "123456", "\"s\""}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find("demo"), std::string::npos);
}

TEST(ControlToken, EmptyTokenIsRefusedAndTheOldOneKept) {
  ASSERT_FALSE(SetToken("first"));
  const auto err = SetToken("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "[SetToken] get args[0] token is nil");
  EXPECT_EQ(GetToken(), "first");
  ASSERT_FALSE(SetToken("temp", true));
  EXPECT_EQ(GetToken(), "temp");
  EXPECT_TRUE(detail::tokenIsTemp());
}

}  // namespace
}  // namespace tavrel::clients
