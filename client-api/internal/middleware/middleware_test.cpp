/*
 * Runs the engine on loopback ports the system picks and checks it from outside through real
 * sockets: answers, headers, access log lines and when connections are closed. The fixture serves
 * on its own thread while the test body acts as the client, so the two share only an atomic
 * counter, the log file and the engine's port. A derived fixture swaps in an engine with short
 * time limits. The remaining tests need no fixture and check address errors, the Host rule and the
 * bounds of the access log.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client-api/internal/middleware/middleware.hpp"
#include "client-api/internal/middleware/origin_rule.hpp"
#include "client-api/utils/glog/rotating_writer.hpp"
#include "client-api/utils/test_raw_conn.hpp"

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
    // Called from SetUp and not from a constructor, where the virtual call would not yet reach a
    // derived fixture's makeEngine.
    engine_ = makeEngine();
    engine_->Use(Cors);
    engine_->Use(LoggerMiddleware);
    engine_->GET("/thing", [this](Context& c) -> asio::awaitable<void> {
      ++routeRuns_;
      // The 500 is set on purpose: with the body "thing" it shows that a handler's own status and
      // text reach the client, and it gives the access log test a status to look for.
      c.response().result(http::status::internal_server_error);
      c.response().body() = "thing";
      co_return;
    });
    engine_->GET("/boom", [](Context&) -> asio::awaitable<void> {
      throw std::runtime_error("handler fault");
      // The co_return below is never reached, but it makes this lambda a coroutine. Without it the
      // exception would leave the plain call and not the awaited handler.
      co_return;
    });
    // Port 0 lets the system choose a free port. Listening before the thread starts means
    // engine_->port() is settled by the time a test connects.
    ASSERT_FALSE(engine_->Listen(ioc_, "127.0.0.1:0"));
    thread_ = std::thread([this] { ioc_.run(); });
  }
  virtual std::unique_ptr<Engine> makeEngine() { return std::make_unique<Engine>(logFd_); }
  void TearDown() override {
    // The serving thread is stopped and joined first, since it writes to logFd_. The joinable()
    // check covers a SetUp that failed before the thread was started; TearDown runs then too.
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    ::close(logFd_);
    std::remove(logPath_.c_str());
  }

  // Sends one request on a fresh connection and blocks until the whole answer is read; a network
  // error throws and fails the test. Host carries no port, which LoopbackHost would refuse, but
  // this fixture's chain does not include that step.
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

  // Declared before engine_, so it is destroyed after it.
  asio::io_context ioc_;
  std::unique_ptr<Engine> engine_;
  std::thread thread_;
  std::atomic<int> routeRuns_{0};
  std::string logPath_;
  int logFd_ = -1;
};

// Spelled out again and not shared with Cors, so a changed header there fails here.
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
    // The absent case counts fields, because looking up a missing field gives the same empty text
    // as a field with an empty value.
    if (present) EXPECT_EQ(res[h[0]], h[1]) << h[0];
    else EXPECT_EQ(res.count(h[0]), 0u) << h[0];
  }
}

TEST_F(EngineTest, OptionsAnswers204AndStopsTheChain) {
  const struct {
    const char* target;
    // The last case has no route at all: the 204 must come from Cors before a missing route could
    // turn into a 404.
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
  // The same route without an Origin gets no CORS headers yet still runs, hence the count of 2
  // below.
  expectCors(request(http::verb::get, "/thing"), false);
  EXPECT_EQ(routeRuns_.load(), 2);
}

TEST_F(EngineTest, UnknownRoutesAndMethodsAre404) {
  // The second pair is a known path with a method it was not registered for, which answers 404
  // like an unknown path.
  for (auto [verb, target] : {std::pair{http::verb::get, "/nope"}, std::pair{http::verb::post, "/thing"}}) {
    auto res = request(verb, target);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "404 page not found");
  }
}

TEST_F(EngineTest, FaultingHandlerAnswers500AndServiceGoesOn) {
  auto res = request(http::verb::get, "/boom");
  EXPECT_EQ(res.result_int(), 500);
  // An exception that escaped ioc_.run() would end the whole process, so this second answer shows
  // the fault stayed within its own request.
  EXPECT_EQ(request(http::verb::get, "/thing").body(), "thing");
}

// One request is answered by a route and one is ended early by Cors; both must leave a line, so
// the file holds exactly two line ends.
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
  // 70000 is above 65535, the highest TCP port. The io_context is never run here: Listen reports
  // its errors by its return value.
  auto e = engine.Listen(ioc, "127.0.0.1:70000");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), "listen tcp: address 70000: invalid port");

  // Holds a port the system chose for as long as the test runs, so the second engine's bind to it
  // must fail.
  tcp::acceptor busy(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Engine second;
  auto inUse = second.Listen(ioc, "127.0.0.1:" + std::to_string(busy.local_endpoint().port()));
  ASSERT_TRUE(inUse.has_value());
  EXPECT_NE(inUse->message().find("bind"), std::string::npos) << inUse->message();
}

TEST(HostRule, OnlyTheServiceOwnAddressAndPort) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:30000", true},
      {"localhost:30000", true},
      {"LocalHost:30000", true},
      {"evil.example:30000", false},  // a name rebound to the loopback address
      {"127.0.0.1:30001", false},
      {"localhost:3000", false},
      {"127.0.0.1:030000", false},
      {"127.0.0.1:+30000", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"", false},
      {":30000", false},
      {"localhost.:30000", false},
      {"127.1:30000", false},
      {"[::1]:30000", false},
      {"127.0.0.1:30000:30000", false},
      {"x@127.0.0.1:30000", false},
      {"127.0.0.2:30000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, 30000), c.allowed) << c.host;
}

using Peer = testsupport::RawConn;

constexpr std::chrono::milliseconds kRequestTime{300};
// Twice the request time, so a kept connection closed at 300 ms by the wrong limit fails the check
// for at least 600 ms.
constexpr std::chrono::milliseconds kIdleTime{600};

class EngineTimeoutTest : public EngineTest {
 protected:
  std::unique_ptr<Engine> makeEngine() override {
    auto engine = std::make_unique<Engine>(logFd_);
    engine->setLimits(ConnectionLimits{.requestTimeout = kRequestTime, .idleTimeout = kIdleTime});
    return engine;
  }
};

using Clock = std::chrono::steady_clock;

TEST_F(EngineTimeoutTest, PeersThatSendNoWholeRequestAreClosedAfterTheRequestTime) {
  // The three cases stall at different stages: before the first byte, within the header, and after
  // 2 of the 10 announced body bytes. The last has a complete header, yet its route must not run
  // either.
  const struct {
    const char* what;
    const char* sent;
  } cases[] = {
      {"nothing sent", ""},
      {"a header never finished", "GET /thing HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
      {"a body shorter than announced", "GET /thing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab"},
  };
  for (const auto& c : cases) {
    // Taken before connecting, so the measured time includes the service's whole wait wherever
    // that begins.
    const auto start = Clock::now();
    Peer peer(engine_->port());
    ASSERT_TRUE(peer.connected()) << c.what;
    ASSERT_TRUE(peer.send(c.sent)) << c.what;
    bool closed = false;
    EXPECT_EQ(peer.readToEnd(closed), "") << c.what;  // closed without an answer
    EXPECT_TRUE(closed) << c.what;
    EXPECT_GE(Clock::now() - start, kRequestTime) << c.what;
  }
  EXPECT_EQ(routeRuns_.load(), 0);
}

TEST_F(EngineTimeoutTest, AHeaderSentAByteAtATimeIsClosedAfterTheRequestTime) {
  Peer peer(engine_->port());
  ASSERT_TRUE(peer.connected());
  const auto start = Clock::now();
  // Each byte arrives well within the request time; the whole never does.
  std::atomic<bool> stop{false};
  // Sends a byte about every 20 ms against a limit of 300 ms, so a timer restarted by each byte
  // would keep the connection open. After the prepared text it sends 'a', which only lengthens the
  // X-Slow value and never ends the header. A failed send ends the thread once the service has
  // closed.
  std::thread trickle([&] {
    const std::string head = "GET /thing HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t i = 0; !stop && i < 100000; ++i) {
      if (!peer.send(std::string(1, i < head.size() ? head[i] : 'a'))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool closed = false;
  EXPECT_EQ(peer.readToEnd(closed), "");
  // A send may still succeed just after the close, so the thread is told to stop as well; it must
  // be joined before peer and stop go out of scope.
  stop = true;
  trickle.join();
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - start, kRequestTime);
  EXPECT_EQ(routeRuns_.load(), 0);
}

TEST_F(EngineTimeoutTest, AKeptConnectionIsClosedAfterTheIdleTimeAndServedBeforeIt) {
  Peer peer(engine_->port());
  ASSERT_TRUE(peer.connected());
  const std::string request = "GET /thing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Answered on the same connection, also when a request arrives in two parts
  // (its first byte ends the idle wait).
  ASSERT_TRUE(peer.send(request));
  EXPECT_NE(peer.readAnswer().find("thing"), std::string::npos);
  ASSERT_TRUE(peer.send(request.substr(0, 1)));
  // The idle wait starts once the answer is written, so after this moment.
  const auto answered = Clock::now();
  ASSERT_TRUE(peer.send(request.substr(1)));
  EXPECT_NE(peer.readAnswer().find("thing"), std::string::npos);
  bool closed = false;
  EXPECT_EQ(peer.readToEnd(closed), "");
  EXPECT_TRUE(closed);
  // The idle time, longer than the request time, is the one that applies.
  EXPECT_GE(Clock::now() - answered, kIdleTime);
  // The request sent in two parts counts once, so the two requests make two runs.
  EXPECT_EQ(routeRuns_.load(), 2);
}

TEST(AccessLog, TargetsAreCutAndTheFilesStayBounded) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("access_bounded_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  constexpr std::int64_t kMaxSize = 16 * 1024;
  constexpr int kBackups = 2;
  // The current file and two backups may exist, each of at most 16 KiB. Compression is off so that
  // the lines can be read back below. The test keeps its own reference to the writer to wait for
  // its cleanup later.
  auto writer = std::make_shared<glog::RotatingWriter>(
      glog::RotateOptions{.file = dir / "access.log", .maxSize = kMaxSize, .maxBackups = kBackups, .compress = false});
  asio::io_context ioc;
  Engine engine(writer);
  engine.GET("/ping", [](Context& c) -> asio::awaitable<void> {
    c.response().body() = "pong";
    co_return;
  });
  ASSERT_FALSE(engine.Listen(ioc, "127.0.0.1:0"));
  std::thread serving([&] { ioc.run(); });

  // 200 requests with a query of half the header limit each on one kept connection.
  const std::string query(kMaxHeaderBytes / 2, 'q');
  {
    Peer peer(engine.port());
    ASSERT_TRUE(peer.connected());
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(peer.send("GET /ping?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      // Each answer is read before the next request goes out, so the requests are served one by
      // one and a failure names the one that broke.
      ASSERT_NE(peer.readAnswer().find("pong"), std::string::npos) << i;
    }
  }
  // The order matters: once the serving thread is joined no more lines are written, and after the
  // cleanup wait the files can be listed without any vanishing meanwhile.
  ioc.stop();
  serving.join();
  writer->waitForCleanup();

  int files = 0;
  std::size_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++files;
    EXPECT_LE(static_cast<std::int64_t>(entry.file_size()), kMaxSize) << entry.path();
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line); ++lines) {
      // The 120 leaves room for the rest of the line around the target, including the "..." of the
      // cut.
      EXPECT_LE(line.size(), kMaxLoggedTarget + 120) << entry.path();
      // "/ping?" takes 6 characters, so kMaxLoggedTarget - 6 of the q's fill up the limit before
      // the "...".
      EXPECT_NE(line.find("\"/ping?" + std::string(kMaxLoggedTarget - 6, 'q') + "...\""), std::string::npos) << line.substr(0, 80);
    }
  }
  EXPECT_LE(files, 1 + kBackups);
  EXPECT_GE(files, 2);  // it did rotate: the lines were more than one file holds
  // Without any lines the checks in the loop above would pass without having tested anything.
  EXPECT_GT(lines, 0u);
  std::filesystem::remove_all(dir);
}

TEST(AccessLog, ShortTargetsAreWrittenWhole) {
  EXPECT_EQ(loggedTarget("/ping?a=1"), "/ping?a=1");
  const std::string atLimit(kMaxLoggedTarget, 'x');
  EXPECT_EQ(loggedTarget(atLimit), atLimit);
  // One character past the limit is enough for a cut. The result is then longer than the limit by
  // the three dots, which are not counted in it.
  EXPECT_EQ(loggedTarget(atLimit + "y"), atLimit + "...");
}

}  // namespace
}  // namespace tavrel::middleware
