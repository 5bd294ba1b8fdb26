/*
 * Runs GetExternalIP against HTTPS servers on loopback, each with its own thread and a certificate
 * from a test authority. The fixture makes that authority the trust root and clears the cached
 * address around each test, because both live in process-wide state. Connection counts show which
 * services were asked and how often. The last test needs no network and feeds whole HTTP answers
 * to addressOfAnswer.
 */
#include "client-api/utils/public_ip.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>

#include <boost/beast/ssl.hpp>

#include "client-api/utils/deployment/deployment.hpp"
#include "client-api/utils/test_ca.hpp"
#include "client-api/utils/test_support.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::utils {
namespace {

namespace http = beast::http;
namespace ssl = asio::ssl;

// An echo service on 127.0.0.1: answers every GET with a fixed body, or accepts
// connections and never answers.
class HttpsStub {
 public:
  enum class Mode { Answer, Hang };

  HttpsStub(const testsupport::Pem& pem, Mode mode, std::string body, http::status status = http::status::ok)
      : ctx_(ssl::context::tls_server), mode_(mode), body_(std::move(body)), status_(status) {
    ctx_.use_certificate_chain(asio::buffer(pem.cert));
    ctx_.use_private_key(asio::buffer(pem.key), ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    // Listening starts in the constructor, before the thread runs, so a client may connect as soon
    // as the object exists. Port 0 above means that the real port is known only from url().
    acceptor_.listen();
    // Spawned before run(), which would return at once if it found no work.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpsStub() {
    // The thread uses the other members, so it has to be stopped and joined before they are
    // destroyed.
    io_.stop();
    thread_.join();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ip"; }
  int connections() const { return connections_.load(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      if (mode_ == Mode::Hang) {
        // Keeps the socket open: dropping it would close the connection, and the client would see
        // a failed handshake at once, not a silent service.
        held_.push_back(std::move(socket));
        continue;
      }
      asio::co_spawn(io_, answer(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> answer(asio::ip::tcp::socket socket) {
    beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), ctx_);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    http::response<http::string_body> res{status_, 11};
    res.body() = body_;
    // Sets Content-Length from the body, so the client knows where the answer ends, even an empty
    // one.
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_{io_};
  Mode mode_;
  std::string body_;
  http::status status_;
  // Raised on the server's thread and read by the test's thread.
  std::atomic<int> connections_{0};
  std::list<asio::ip::tcp::socket> held_;
  std::thread thread_;
};

class PublicIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::resetPublicIpForTest();
    detail::setPublicIpTrustRootForTest(ca.certPem());
  }
  void TearDown() override {
    detail::resetPublicIpForTest();
    detail::setPublicIpTrustRootForTest(std::nullopt);
  }
  static void useServices(std::vector<std::string> urls) {
    deployment::Settings s;
    s.publicIpUrls = std::move(urls);
    deployment::setCurrent(std::move(s));
  }

  testsupport::TestCa ca;
  // Declared after `ca`, which must exist before it can issue. The name has to be the IP address,
  // as that is the host in url().
  testsupport::Pem localhost = ca.issue("IP:127.0.0.1");
};

TEST_F(PublicIpTest, SkipsUntrustedWrongNameAndUntrimmedAnswersThenCaches) {
  testsupport::TestCa stranger;
  HttpsStub untrusted(stranger.issue("IP:127.0.0.1"), HttpsStub::Mode::Answer, "198.51.100.1");
  // Issued by the trusted authority but for another address, so only the host name check can
  // refuse it.
  HttpsStub wrongName(ca.issue("IP:127.0.0.2"), HttpsStub::Mode::Answer, "198.51.100.2");
  HttpsStub newline(localhost, HttpsStub::Mode::Answer, "198.51.100.3\n");
  HttpsStub good(localhost, HttpsStub::Mode::Answer, "203.0.113.9", http::status::not_found);  // any status counts
  useServices({"http://127.0.0.1:1/plain-http-is-not-asked", untrusted.url(), wrongName.url(), newline.url(),
               good.url()});

  auto ip = testsupport::run(GetExternalIP());
  ASSERT_TRUE(ip.ok()) << ip.error().message();
  EXPECT_EQ(ip->to_string(), "203.0.113.9");
  // One connection each shows that the services were tried in order within a single pass and that
  // the last one answered in it.
  EXPECT_EQ(untrusted.connections(), 1);
  EXPECT_EQ(wrongName.connections(), 1);
  EXPECT_EQ(newline.connections(), 1);

  auto again = testsupport::run(GetExternalIP());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->to_string(), "203.0.113.9");
  // Still one after the second call, so that answer came from the cache.
  EXPECT_EQ(good.connections(), 1);
}

TEST_F(PublicIpTest, TenPassesThenFails) {
  HttpsStub newline(localhost, HttpsStub::Mode::Answer, "198.51.100.3\r\n");
  HttpsStub empty(localhost, HttpsStub::Mode::Answer, "");
  useServices({newline.url(), empty.url()});
  auto ip = testsupport::run(GetExternalIP());
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error().message(), "获取公网IP失败");
  // Ten passes over two services, each asked once per pass. An address followed by a line break
  // and an empty body both count as failures.
  EXPECT_EQ(newline.connections(), 10);
  EXPECT_EQ(empty.connections(), 10);
}

// Shrinks the first wait only: the silent service's 10 s pass at once, while
// the answering service keeps its whole time-out however busy the machine is.
class FirstWaitShrunk final : public base::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::duration waitFor(std::chrono::steady_clock::duration d) const override {
    // The first wait belongs to the first service in the list, the silent one: 10 s / 50 is 200
    // ms. Later waits pass through unchanged. The counter is mutable because waitFor is const.
    return waits_++ == 0 ? d / 50 : d;
  }

 private:
  mutable std::atomic<int> waits_{0};
};

TEST_F(PublicIpTest, AServiceThatNeverAnswersTimesOutAndTheNextIsAsked) {
  const FirstWaitShrunk clock;
  // Has to be in place before GetExternalIP sets its first timer, and `clock` is declared first so
  // that it outlives the scope.
  base::ScopedClock scoped(clock);
  HttpsStub silent(localhost, HttpsStub::Mode::Hang, "");
  HttpsStub good(localhost, HttpsStub::Mode::Answer, "2001:db8::5");
  useServices({silent.url(), good.url()});
  auto ip = testsupport::run(GetExternalIP());
  ASSERT_TRUE(ip.ok()) << ip.error().message();
  EXPECT_EQ(ip->to_string(), "2001:db8::5");
  EXPECT_EQ(silent.connections(), 1);
}

TEST(PublicIpAnswer, OnlyAWholeAnswerWhoseBodyIsExactlyAnAddressWithinTheLimits) {
  const std::string v4 = "203.0.113.7";
  const std::string head = "HTTP/1.1 200 OK\r\n";
  // Both addresses are 11 characters long, which fixes the numbers below: the chunks carry 5 + 6,
  // the cut answer promises 20 and brings 11, and 11 + 1014 spaces make 1025, one byte over the
  // body limit of 1024. The padded header passes 8192 bytes with its 9000 letters alone.
  const struct {
    std::string name, answer, address;  // address empty: none
  } cases[] = {
      {"content-length", head + "Content-Length: 11\r\n\r\n" + v4, v4},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\n203.0\r\n6\r\n.113.7\r\n0\r\n\r\n", v4},
      {"until close", head + "\r\n" + v4, v4},
      {"v6", head + "Content-Length: 11\r\n\r\n2001:db8::7", "2001:db8::7"},
      {"other status", "HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\n\r\n" + v4, v4},
      {"line break", head + "Content-Length: 12\r\n\r\n" + v4 + "\n", ""},
      {"cut short", head + "Content-Length: 20\r\n\r\n" + v4, ""},
      {"not http", v4, ""},
      {"body of 1 KiB and 1 byte", head + "Content-Length: 1025\r\n\r\n" + v4 + std::string(1014, ' '), ""},
      {"unbounded body", head + "\r\n" + std::string(4096, '1'), ""},
      {"header past 8 KiB", head + "X-Pad: " + std::string(9000, 'a') + "\r\nContent-Length: 11\r\n\r\n" + v4, ""},
  };
  for (const auto& c : cases) {
    const auto ip = detail::addressOfAnswer(c.answer);
    // No address turns into an empty string, so one comparison serves both kinds of case.
    EXPECT_EQ(ip ? ip->to_string() : std::string(), c.address) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::utils
