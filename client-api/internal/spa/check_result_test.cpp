/*
 * Runs CheckResult on a local io_context against a loopback TCP port that is bound but refuses
 * connections until a test calls listen. checkWhile starts the wait, can run an action after a
 * delay, and drives the context until no work is left. The controller's address goes in through
 * SyncServer, whose process-wide list the fixture points at a temporary file and back again
 * afterwards.
 */
#include <gtest/gtest.h>

#include "client-api/internal/model/servers.hpp"
#include "client-api/internal/spa/spa.hpp"
#include "client-api/utils/test_support.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::spa {
namespace {

using namespace std::chrono_literals;

// A controller whose control port is bound (so refuses connects) until the test opens it.
class CheckResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = std::filesystem::temp_directory_path() / ("tavrel-spa-servers-" + std::to_string(::getpid()));
    model::detail::resetServersForTest(file);
    ip = testsupport::bindLoopback(control, asio::ip::tcp::v4(), 0, 131);
    port = control.local_endpoint().port();
  }
  void TearDown() override {
    model::detail::resetServersForTest("./servers");
    std::filesystem::remove(file);
  }

  errs::MaybeError checkWhile(std::function<void()> meanwhile = {}, std::chrono::milliseconds after = 0ms) {
    errs::MaybeError result;
    bool done = false;
    // The coroutine and the timer handler refer to locals of this call, which works because io.run
    // returns only when neither has work left.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      result = co_await CheckResult();
      done = true;
    }, asio::detached);
    asio::steady_timer later(io, after);
    if (meanwhile) later.async_wait([&](auto) { meanwhile(); });
    io.run();
    EXPECT_TRUE(done);
    return result;
  }

  asio::io_context io;
  asio::ip::tcp::acceptor control{io};
  std::string ip;
  int port = 0;
  std::filesystem::path file;
};

TEST_F(CheckResultTest, SucceedsOnceTheControlPortOpens) {
  model::SyncServer(ip, port);
  // The first attempts are refused; the poller keeps trying until the port opens.
  auto err = checkWhile([&] { control.listen(); }, 300ms);
  EXPECT_FALSE(err) << err->message();
}

TEST_F(CheckResultTest, SucceedsAtOnceWhenThePortIsOpen) {
  control.listen();
  model::SyncServer(ip, port);
  EXPECT_FALSE(checkWhile());
}

TEST_F(CheckResultTest, TimesOutAfterThreeSecondsWhenThePortNeverOpens) {
  model::SyncServer(ip, port);
  auto err = checkWhile();  // in real time, once
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "网络超时");
}

TEST_F(CheckResultTest, NoControllerInUseTimesOut) {
  // The clock runs 30 times as fast, so the 3 s limit passes in about 100 ms.
  const base::TestClock fast(std::chrono::system_clock::now(), 30);
  base::ScopedClock scoped(fast);
  auto err = checkWhile();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "网络超时");

  // CheckResult retries after any failed attempt and reports only the timeout; a direct attempt
  // shows the reason behind it.
  auto direct = testsupport::run(detail::connectControl());
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->message(), "please set control server ip");
}

TEST_F(CheckResultTest, CancellingTheCallerEndsTheWait) {
  model::SyncServer(ip, port);
  asio::cancellation_signal cancel;
  errs::MaybeError result;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await CheckResult();
    done = true;
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // 50 ms lies well inside the 3 s limit, so the cancellation comes before the deadline. The call
  // may then end without a result or return an error, and both are accepted.
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  // A cancelled wait is never reported as an open port.
  EXPECT_TRUE(!done || result);
}

}  // namespace
}  // namespace tavrel::spa
