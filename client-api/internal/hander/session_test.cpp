// The websocket session against a peer that misbehaves, with the local
// service in this process and a clock whose waits are a hundred times
// shorter (the 30 s write time-out takes 300 ms), or five times where a
// peer must act within a wait (the 10 s request time takes 2 s).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client-api/internal/hander/envelope.hpp"
#include "client-api/internal/hander/ws.hpp"
#include "client-api/internal/middleware/engine.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/glog/rotating_writer.hpp"
#include "client-api/utils/test_socket_table.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::hander {
namespace {

namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Printable ASCII drawn at random: the channel key and IV of this test run.
std::string randomPrintable(std::size_t n) {
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0x21, 0x7e);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(pick(rd)));
  return s;
}

// The local service's websocket route on 127.0.0.1, on a pool of four threads.
class LocalService {
 public:
  LocalService() {
    engine_.GET("/dll", WssHandler);
    if (auto e = engine_.Listen(ioc_, "127.0.0.1:0")) throw std::runtime_error(e->message());
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~LocalService() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return engine_.port(); }

 private:
  middleware::Engine engine_{-1};  // outlives the io_context's handlers
  asio::io_context ioc_;
  std::vector<std::thread> threads_;
};

// The kernel's state of the service's side of the connection from
// `peerPort` (8 is CLOSE-WAIT), or nullopt once that socket is gone.
std::optional<unsigned> serviceSideState(unsigned short servicePort, unsigned short peerPort) {
  const auto side = testsupport::serviceSide(servicePort, peerPort);
  return side ? std::optional<unsigned>(side->state) : std::nullopt;
}

class Session : public ::testing::Test {
 protected:
  // `shrink` divides the service's waits.
  explicit Session(int shrink = 100) : clock_(std::chrono::system_clock::now(), shrink), scoped_(clock_) {}
  void SetUp() override {
    deployment::Settings s;
    s.channelKey = randomPrintable(24);
    s.channelIv = randomPrintable(16);
    deployment::setCurrent(s);
    keys_ = {s.channelKey, s.channelIv};
    logDir_ = fs::path(::testing::TempDir()) / ("session-" + std::to_string(::getpid()));
    fs::remove_all(logDir_);
    fs::create_directories(logDir_);
    ASSERT_FALSE(glog::init(logDir_));
    // Errors only: the requests below carry large ids, which info lines name.
    glog::setLevel(glog::Level::Error);
  }
  void TearDown() override {
    // The log's clean-up thread reads the process clock; it must be idle
    // before this fixture's clock is uninstalled and freed.
    if (auto* writer = glog::glogFileWriter()) writer->waitForCleanup();
    fs::remove_all(logDir_);
  }

  std::string sealed(const std::string& method, const std::string& reqId) {
    auto frame = sealFrame(nlohmann::json{{"method", method}, {"reqId", reqId}, {"body", "{}"}}.dump(), keys_);
    EXPECT_TRUE(frame.ok());
    return frame.ok() ? *frame : std::string();
  }

  base::TestClock clock_;
  base::ScopedClock scoped_;
  ChannelKeys keys_;
  fs::path logDir_;
};

TEST_F(Session, APeerThatHalfClosesAndStopsReadingDoesNotPinTheSession) {
  LocalService service;
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  auto& socket = ws.next_layer();
  socket.open(tcp::v4());
  // A small window, so the service's replies pile up in its own buffers.
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.port()));
  ws.handshake("127.0.0.1:" + std::to_string(service.port()), "/dll");
  ws.text(true);
  const unsigned short peerPort = socket.local_endpoint().port();

  // A small request first, as the page sends: the session then serves this
  // peer beyond the request time its first large message would take.
  beast::error_code ec;
  ws.write(asio::buffer(sealed("DllVersion", "first")), ec);
  // Each reply echoes its request's 512 KiB id: together far more than the
  // socket buffers hold while nobody reads. (The service's write time-out
  // may pass while this peer is still sending on a busy machine; the
  // service then ends the session before the half-close, which is as good.)
  for (int i = 0; i < 24 && !ec; ++i)
    ws.write(asio::buffer(sealed("Nope", std::to_string(i) + std::string(512 << 10, 'r'))), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);  // half-close, and never read

  // The write that nobody reads times out and the service closes its side
  // of the connection, although the peer never reads what is still queued
  // for it: the socket leaves CLOSE-WAIT (where the half-close put it).
  const auto logged = [&] { return readFile(logDir_ / "dll.log").find("error:write time-out") != std::string::npos; };
  for (int i = 0; i < 6000 && !logged(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(logged());
  const auto state = serviceSideState(service.port(), peerPort);
  EXPECT_TRUE(state != 1u && state != 8u) << "state " << state.value_or(0);  // neither ESTABLISHED nor CLOSE-WAIT

  // A fresh connection is served.
  websocket::stream<tcp::socket> fresh(io);
  fresh.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.port()));
  fresh.handshake("127.0.0.1:" + std::to_string(service.port()), "/dll");
  fresh.text(true);
  fresh.write(asio::buffer(sealed("DllVersion", "after")));
  beast::flat_buffer buffer;
  fresh.read(buffer);
  auto opened = openFrame(beast::buffers_to_string(buffer.data()), keys_);
  ASSERT_TRUE(opened.ok());
  const auto reply = nlohmann::json::parse(opened.plain);
  EXPECT_EQ(reply["reqId"], "after");
  EXPECT_EQ(reply["data"]["code"], 0);
}

TEST_F(Session, OnlyTheWriteThatTimedOutIsLoggedAsATimeOut) {
  // A session record on a connection whose peer never reads.
  asio::io_context ioc;
  const auto strand = asio::make_strand(ioc);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::io_context peerIo;
  websocket::stream<tcp::socket> peer(peerIo);
  peer.next_layer().open(tcp::v4());
  peer.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  peer.next_layer().connect(acceptor.local_endpoint());
  std::thread handshake([&] { peer.handshake("127.0.0.1", "/dll"); });
  Client::Conn conn(beast::tcp_stream(acceptor.accept(strand)));
  conn.accept();
  handshake.join();
  auto client = std::make_shared<Client>(std::move(conn), ioc.get_executor(), keys_);

  // The first reply is far more than the sockets' buffers hold, so its write
  // times out and the connection is closed under it; the second then fails
  // at once, for its own cause.
  Resp largeData;
  largeData.Data = std::string(8u << 20, 'x');
  WssRespMsg large{"Large", std::move(largeData), "first"};
  WssRespMsg small{"Small", Resp{}, "second"};
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        co_await client->SendMsg(large);
        co_await client->SendMsg(small);
      },
      asio::detached);
  ioc.run();
  glog::flush();

  const std::string log = readFile(logDir_ / "dll.log");
  EXPECT_NE(log.find("Reply: ReqId[first] Method[Large] error:write time-out"), std::string::npos) << log;
  const auto second = log.find("Reply: ReqId[second] Method[Small] error:");
  ASSERT_NE(second, std::string::npos) << log;
  const std::string line = log.substr(second, log.find('\n', second) - second);
  EXPECT_EQ(line.find("time-out"), std::string::npos) << line;
}

// Waits of a fifth: the 10 s request time takes 2 s.
class SessionInAFifthOfTheTime : public Session {
 protected:
  SessionInAFifthOfTheTime() : Session(5) {}
};

TEST_F(SessionInAFifthOfTheTime, APeerThatSendsNoSealedMessageIsClosedAfterTheRequestTime) {
  glog::setLevel(glog::Level::Info);  // the causes of the closes
  LocalService service;
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), service.port());
  const auto open = [&] {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect(endpoint);
    // Only ends a test whose service never closes.
    const timeval bound{60, 0};
    ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ws->handshake("127.0.0.1:" + std::to_string(service.port()), "/dll");
    ws->text(true);
    return ws;
  };
  const auto call = [&](websocket::stream<tcp::socket>& ws, const std::string& reqId) {
    ws.write(asio::buffer(sealed("DllVersion", reqId)));
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto opened = openFrame(beast::buffers_to_string(buffer.data()), keys_);
    EXPECT_TRUE(opened.ok());
    return nlohmann::json::parse(opened.plain);
  };

  // The page's kind of session, answered before the others are opened: its
  // request time began before theirs.
  auto page = open();
  EXPECT_EQ(call(*page, "first")["reqId"], "first");

  const struct {
    const char* what;
    std::string bytes;
    bool asMessage;  // sent as one text message, else as raw bytes
  } cases[] = {
      {"nothing after the upgrade", "", false},
      {"a frame's first byte", "\x81", false},
      {"a message that is not Base64", "not Base64!", true},
      // 15 bytes: no whole cipher block.
      {"a message that does not decrypt", "AAAAAAAAAAAAAAAAAAAA", true},
  };
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> peers;
  for (const auto& c : cases) {
    peers.push_back(open());
    if (c.asMessage)
      peers.back()->write(asio::buffer(c.bytes));
    else
      asio::write(peers.back()->next_layer(), asio::buffer(c.bytes));
  }
  // Each is closed by the service (after any answer to what it sent).
  for (std::size_t i = 0; i < peers.size(); ++i) {
    beast::error_code ec;
    char chunk[4096];
    while (!ec) peers[i]->next_layer().read_some(asio::buffer(chunk), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << cases[i].what << ": " << ec.message();
  }
  // The page's session has passed its request time too, and is still served.
  EXPECT_EQ(call(*page, "second")["reqId"], "second");

  // Each close is logged with its cause, once the session's read loop has
  // seen the connection it dropped end.
  const auto closes = [&] {
    glog::flush();
    const std::string log = readFile(logDir_ / "dll.log");
    const std::string line = "Close by:no message sealed with the channel key within 10s";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 3000 && closes() < std::size(cases); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closes(), std::size(cases)) << readFile(logDir_ / "dll.log").substr(0, 4000);
}

}  // namespace
}  // namespace tavrel::hander
