#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "client-api/internal/middleware/middleware.hpp"

namespace tavrel::middleware {
namespace {

using tcp = asio::ip::tcp;

// An engine with the service's chain on a free loopback port, served on a
// thread of its own; `routeRuns` counts route handler runs.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = ::testing::TempDir() + "engine_access_" + std::to_string(::getpid()) + ".log";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(logFd_, 0);
    engine_ = std::make_unique<Engine>(logFd_);
    engine_->Use(Cors);
    engine_->Use(LoggerMiddleware);
    engine_->GET("/thing", [this](Context& c) -> asio::awaitable<void> {
      ++routeRuns_;
      c.response().result(http::status::internal_server_error);
      c.response().body() = "thing";
      co_return;
    });
    engine_->GET("/boom", [](Context&) -> asio::awaitable<void> {
      throw std::runtime_error("handler fault");
      co_return;
    });
    ASSERT_FALSE(engine_->Listen(ioc_, "127.0.0.1:0"));
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    ::close(logFd_);
    std::remove(logPath_.c_str());
  }

  http::response<http::string_body> request(http::verb verb, const std::string& target, const char* origin = nullptr) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), engine_->port()));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (origin) req.set(http::field::origin, origin);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }

  std::string accessLog() {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  asio::io_context ioc_;
  std::unique_ptr<Engine> engine_;
  std::thread thread_;
  std::atomic<int> routeRuns_{0};
  std::string logPath_;
  int logFd_ = -1;
};

const char* const corsHeaders[][2] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE"},
    {"Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept, Authorization, token"},
    {"Access-Control-Expose-Headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, Content-Language, "
     "Content-Type"},
    {"Access-Control-Allow-Credentials", "true"},
};

void expectCors(const http::response<http::string_body>& res, bool present) {
  for (const auto& h : corsHeaders) {
    if (present) EXPECT_EQ(res[h[0]], h[1]) << h[0];
    else EXPECT_EQ(res.count(h[0]), 0u) << h[0];
  }
}

TEST_F(EngineTest, OptionsAnswers204AndStopsTheChain) {
  const struct {
    const char* target;
    const char* origin;
  } cases[] = {{"/thing", "http://example.test"}, {"/thing", nullptr}, {"/no/route", "http://example.test"}};
  for (const auto& c : cases) {
    auto res = request(http::verb::options, c.target, c.origin);
    EXPECT_EQ(res.result_int(), 204) << c.target;
    EXPECT_TRUE(res.body().empty());
    expectCors(res, c.origin != nullptr);
  }
  EXPECT_EQ(routeRuns_.load(), 0);
}

TEST_F(EngineTest, CorsHeadersOnAnswersToRequestsWithOrigin) {
  auto res = request(http::verb::get, "/thing?x=1", "http://example.test");
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "thing");
  expectCors(res, true);
  expectCors(request(http::verb::get, "/thing"), false);
  EXPECT_EQ(routeRuns_.load(), 2);
}

TEST_F(EngineTest, UnknownRoutesAndMethodsAre404) {
  for (auto [verb, target] : {std::pair{http::verb::get, "/nope"}, std::pair{http::verb::post, "/thing"}}) {
    auto res = request(verb, target);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "404 page not found");
  }
}

TEST_F(EngineTest, FaultingHandlerAnswers500AndServiceGoesOn) {
  auto res = request(http::verb::get, "/boom");
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(request(http::verb::get, "/thing").body(), "thing");
}

TEST_F(EngineTest, AccessLogHasOneLinePerRequest) {
  request(http::verb::get, "/thing");
  request(http::verb::options, "/nope");
  const std::string log = accessLog();
  EXPECT_NE(log.find("| 500 |"), std::string::npos) << log;
  EXPECT_NE(log.find("GET     \"/thing\""), std::string::npos) << log;
  EXPECT_NE(log.find("| 204 |"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(EngineListen, RefusesBadPortsAndBusyAddresses) {
  asio::io_context ioc;
  Engine engine;
  auto e = engine.Listen(ioc, "127.0.0.1:70000");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), "listen tcp: address 70000: invalid port");

  tcp::acceptor busy(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Engine second;
  auto inUse = second.Listen(ioc, "127.0.0.1:" + std::to_string(busy.local_endpoint().port()));
  ASSERT_TRUE(inUse.has_value());
  EXPECT_NE(inUse->message().find("bind"), std::string::npos) << inUse->message();
}

}  // namespace
}  // namespace tavrel::middleware
