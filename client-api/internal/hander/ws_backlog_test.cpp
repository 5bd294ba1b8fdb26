// A websocket peer that sends requests and never reads the replies: the
// session stops reading once its bound of open requests is reached, instead
// of growing without end, and gives everything back when the peer goes.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client-api/internal/hander/envelope.hpp"
#include "client-api/internal/hander/ws.hpp"
#include "client-api/internal/middleware/engine.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "client-api/utils/glog/glog.hpp"

namespace tavrel::hander {
namespace {

using namespace std::chrono_literals;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Waits until `done` holds, looking again whenever the sidecar's threads may
// have moved on. `limit` only ends a test whose build is broken.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The websocket route on 127.0.0.1, on a pool of four threads.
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
  middleware::Engine engine_{-1};
  asio::io_context ioc_;
  std::vector<std::thread> threads_;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WebsocketBacklog, APeerThatNeverReadsHoldsABoundedShareAndAllIsFreedAtClose) {
  const auto logDir = std::filesystem::path(testing::TempDir()) / ("ws-backlog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(logDir);
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } removeDir{logDir};
  const char* deploymentPath = std::getenv("TAVREL_DEPLOYMENT");
  ASSERT_NE(deploymentPath, nullptr);
  auto settings = deployment::load(deploymentPath);
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  deployment::setCurrent(settings.value());
  ASSERT_FALSE(glog::init(logDir));
  glog::setLevel(glog::Level::Error);  // the dropped replies only

  LocalService service;
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().open(tcp::v4());
  // A small receive window, so the replies back up into the sidecar soon.
  ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.port()));
  ws.handshake("127.0.0.1:" + std::to_string(service.port()), "/dll");
  ws.text(true);

  // Each reply echoes the request's id: long ids make replies that fill the
  // sockets' buffers after a few hundred.
  const ChannelKeys keys = channelKeys();
  const std::string longId(8 * 1024, 'r');
  constexpr int kRequests = 2000;
  std::thread sender([&] {
    for (int i = 0; i < kRequests; ++i) {
      const auto plain = nlohmann::json{{"method", "DllVersion"}, {"reqId", std::to_string(i) + longId}, {"body", "{}"}};
      auto frame = sealFrame(plain.dump(), keys);
      if (!frame.ok()) return;
      beast::error_code ec;
      ws.write(asio::buffer(*frame), ec);
      if (ec) return;  // the test shut the connection under a blocked write
    }
  });

  // The session reaches its bound and stays there.
  ASSERT_TRUE(eventually([] { return detail::requestTasksAlive() == Client::maxOpenRequests; }))
      << detail::requestTasksAlive() << " request tasks";
  EXPECT_EQ(detail::openRequestsPeak(), Client::maxOpenRequests);
  EXPECT_EQ(detail::sessionsAlive(), 1u);

  // The peer goes: the session ends, the tasks that waited for a slot give
  // their replies up, and nothing of the session stays.
  beast::error_code ignored;
  ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);  // ends a blocked write
  sender.join();
  ws.next_layer().close(ignored);  // unread replies: the sidecar's writes are reset
  EXPECT_TRUE(eventually([] { return detail::sessionsAlive() == 0 && detail::requestTasksAlive() == 0; }))
      << detail::sessionsAlive() << " sessions, " << detail::requestTasksAlive() << " request tasks";
  EXPECT_EQ(detail::openRequestsPeak(), Client::maxOpenRequests);
  glog::flush();
  const std::string log = readFile(logDir / "dll.log");
  EXPECT_NE(log.find("recover errMsg: "), std::string::npos) << log.substr(0, 2000);
}

}  // namespace
}  // namespace tavrel::hander
