// The gateway methods end to end: the local service in this process, spoken
// to over its encrypted websocket like the user interface does, against the
// reference controller with gateways on loopback addresses of these tests.
//
// The controller is knocked open, selected and logged into in-process (the
// fixture of the controller requests) before the websocket session starts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client-api/internal/clients/requests_test_fixture.hpp"
#include "client-api/internal/gateway/gateway.hpp"
#include "client-api/internal/hander/dispatcher.hpp"
#include "client-api/internal/hander/envelope.hpp"
#include "client-api/internal/hander/ws.hpp"
#include "client-api/internal/middleware/engine.hpp"
#include "client-api/internal/wireguard/wireguard.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using clients::reqtest::json;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kReachable = "127.0.0.151";
constexpr const char* kUnreachable = "127.0.0.152";
constexpr const char* kOffline = "127.0.0.153";
constexpr auto kProbeTimeout = 6s;

std::string configFor(int id) { return "[Peer]\nAllowedIPs = 10.80." + std::to_string(id) + ".0/24[ProtectServer]\n"; }
std::string endPointFor(const std::string& ip) { return "Endpoint = " + ip + ":51820"; }
const std::string kFilled = ",10.66.1.10/32,fd00:66::10/128,10.66.1.11/32,10.66.1.12/32";

json gatewayData(int id, const std::string& ip, bool online, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"ip", ip},
          {"online", online},
          {"config", configFor(id)},
          {"vlessCfg", "{\"outbounds\":[{\"protocol\":\"vless\",\"id\":" + std::to_string(id) + "}]}"},
          {"info", name + " info"},
          {"endPoint", endPointFor(ip)}};
}

// Wall time that tests move forward by hand (the list's one-second cache);
// waits are real. Each nominal probe wait marks the start of one probe.
class ProbeClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load());
  }
  std::chrono::steady_clock::duration waitFor(std::chrono::steady_clock::duration d) const override {
    if (d == kProbeTimeout) ++probeStarts_;
    return d;
  }
  void advance(std::chrono::seconds s) { offset_ += s.count(); }
  int probeStarts() const { return probeStarts_.load(); }

 private:
  std::atomic<long> offset_{0};
  mutable std::atomic<int> probeStarts_{0};
};

// The local service's websocket route on 127.0.0.1, on a pool of four threads.
class LocalService {
 public:
  LocalService() {
    engine_.GET("/dll", hander::WssHandler);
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

// The user interface's side: encrypted requests out, replies matched by reqId.
class Peer {
 public:
  explicit Peer(unsigned short port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A reply that never comes fails the test instead of hanging it.
    timeval limit{60, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/dll");
    ws_.text(true);
  }

  void send(const std::string& method, const std::string& reqId, const std::string& body = "{}") {
    auto frame = hander::sealFrame(json{{"method", method}, {"reqId", reqId}, {"body", body}}.dump(), keys_);
    ASSERT_TRUE(frame.ok());
    ws_.write(asio::buffer(*frame));
  }

  // The reply `data` ({error, data, systemMsg, code}) of request `reqId`;
  // replies to other requests that arrive first are kept for later.
  json reply(const std::string& reqId) {
    while (!replies_.count(reqId)) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      const auto opened = hander::openFrame(beast::buffers_to_string(buffer.data()), keys_);
      if (!opened.ok()) throw std::runtime_error("unreadable reply frame");
      auto msg = json::parse(opened.plain);
      replies_[msg["reqId"].get<std::string>()] = msg;
    }
    auto msg = replies_[reqId];
    replies_.erase(reqId);
    return msg["data"];
  }

  json call(const std::string& method, const std::string& body = "{}") {
    const std::string id = method + "-" + std::to_string(++counter_);
    send(method, id, body);
    return reply(id);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  hander::ChannelKeys keys_ = hander::channelKeys();
  std::map<std::string, json> replies_;
  int counter_ = 0;
};

class GatewaysOverWebsocket : public clients::reqtest::RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    // Past every list time stamp an earlier test of this process left behind
    // (the operation tests beside these count from zero).
    static std::chrono::seconds epoch = std::chrono::hours(24 * 365 * 100);
    epoch += std::chrono::hours(24 * 100);
    clock.advance(epoch);
    gateway::Close();
    gateway::SetGateway(std::nullopt);
    wireguard::SetProtectedServer({});
    loginOk("demo");
    json data = ctl->data();
    data["gateways"] = {gatewayData(2, kOffline, false, "Offline"), gatewayData(3, kUnreachable, true, "Unreachable"),
                        gatewayData(1, kReachable, true, "Reachable")};
    ASSERT_FALSE(ctl->setData(data));
    service = std::make_unique<LocalService>();
    peer = std::make_unique<Peer>(service->port());
  }
  void TearDown() override {
    peer.reset();
    service.reset();
    RequestsTest::TearDown();
  }
  void pastCache() { clock.advance(2s); }

  ProbeClock clock;
  base::ScopedClock scoped{clock};
  std::unique_ptr<LocalService> service;
  std::unique_ptr<Peer> peer;
};

TEST_F(GatewaysOverWebsocket, ListChooseAndReadTheTunnelConfiguration) {
  // Nothing chosen yet: the protected addresses are refreshed, then the
  // configuration is refused.
  auto before = peer->call("ServerConfig");
  EXPECT_EQ(before["code"], 5596);
  EXPECT_EQ(before["error"], "please set gateway");
  EXPECT_TRUE(before["data"].is_null());
  EXPECT_EQ(before["systemMsg"], "");
  EXPECT_EQ(requests("application.protectIps").size(), 1u);

  pastCache();
  auto listed = peer->call("GatewayList");
  EXPECT_EQ(listed["code"], 0);
  EXPECT_EQ(listed["error"], "");
  EXPECT_EQ(listed["data"].dump(),
            R"([{"id":1,"ip":"127.0.0.151","name":"Reachable"},{"id":3,"ip":"127.0.0.152","name":"Unreachable"},)"
            R"({"id":2,"ip":"127.0.0.153","name":"Offline","state":-1}])");

  auto set = peer->call("GatewaySet", R"({"id":3})");
  EXPECT_EQ(set["code"], 0);
  EXPECT_EQ(set["error"], "");
  EXPECT_EQ(set["data"], "-");
  EXPECT_EQ(set["systemMsg"], "Unreachable info");
  EXPECT_EQ(gateway::UseGatewayId(), 3);

  auto cfg = peer->call("ServerConfig");
  EXPECT_EQ(cfg["code"], 0);
  EXPECT_EQ(cfg["systemMsg"], "Unreachable info");
  const json expected = {{"config", "[Peer]\nAllowedIPs = 10.80.3.0/24" + kFilled + "\n"},
                         {"v2rayCfg", R"({"outbounds":[{"protocol":"vless","id":3}]})"},
                         {"endPoint", "Endpoint = 127.0.0.152:51820"}};
  EXPECT_EQ(cfg["data"].dump(), expected.dump());  // keys config, v2rayCfg, endPoint in this order

  pastCache();
  listed = peer->call("GatewayList");
  ASSERT_EQ(listed["data"].size(), 3u);
  EXPECT_EQ(listed["data"][0]["id"], 3);
  EXPECT_EQ(listed["data"][0]["state"], 1);
  EXPECT_EQ(listed["data"][1]["id"], 1);
  EXPECT_FALSE(listed["data"][1].contains("state"));
  for (const auto& e : listed["data"]) EXPECT_FALSE(e.contains("isOnline"));
}

TEST_F(GatewaysOverWebsocket, FailedChoices) {
  pastCache();
  ASSERT_EQ(peer->call("GatewayList")["code"], 0);
  ASSERT_EQ(peer->call("GatewaySet", R"({"id":1})")["code"], 0);

  // The id as a text: the body is refused and nothing is chosen. The branch
  // says "JSON 解析异常" with the decoder's message; the result code stage
  // then turns that into a retry notice.
  const hander::WssReqMsg direct{"direct", "GatewaySet", R"({"id":"3"})"};
  hander::Resp branch;
  clients::reqtest::run([&]() -> asio::awaitable<int> {
    co_await hander::dispatch(direct, branch);
    co_return 0;
  }());
  EXPECT_EQ(branch.Error, "JSON 解析异常");
  EXPECT_NE(branch.SystemMsg.find("GatewaySetReq.id"), std::string::npos) << branch.SystemMsg;
  EXPECT_TRUE(branch.Data.is_null());
  auto asText = peer->call("GatewaySet", R"({"id":"3"})");
  EXPECT_EQ(asText["code"], 5594);
  EXPECT_EQ(asText["error"], "服务获取失败，正在重试");
  EXPECT_EQ(asText["systemMsg"], "JSON 解析异常");
  EXPECT_TRUE(asText["data"].is_null());
  EXPECT_EQ(requests("gateway.set").size(), 1u);

  // The offline gateway: the controller refuses it; data is still "-".
  auto offline = peer->call("GatewaySet", R"({"id":2})");
  EXPECT_EQ(offline["code"], 5595);
  EXPECT_EQ(offline["error"], "当前网关被禁用");
  EXPECT_EQ(offline["data"], "-");
  EXPECT_EQ(offline["systemMsg"], "");

  EXPECT_EQ(gateway::UseGatewayId(), 1);
  auto cfg = peer->call("ServerConfig");
  EXPECT_EQ(cfg["code"], 0);
  EXPECT_EQ(cfg["data"]["endPoint"], "Endpoint = 127.0.0.151:51820");

  // The protected addresses refused for a dead token: no data, the
  // controller's text as the detail, and the user is sent to log in again.
  patchReply("application.protectIps", {{"error", "expired token"}});
  auto refused = peer->call("ServerConfig");
  EXPECT_EQ(refused["code"], 4001);
  EXPECT_EQ(refused["error"], "Login failed, please log in again!");
  EXPECT_EQ(refused["systemMsg"], "expired token");
  EXPECT_TRUE(refused["data"].is_null());
}

// Port 30200 of a gateway whose accept queue is full, so connects wait (the
// kernel drops their handshake) until release() empties it.
class GatedProbePort {
 public:
  explicit GatedProbePort(const char* address) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(30200);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("bind 30200");
    ::listen(listener_, kBacklog);
    // The queue holds backlog + 1 finished connections.
    for (int i = 0; i <= kBacklog; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("prefill");
      fillers_.push_back(fd);
    }
  }
  ~GatedProbePort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  // Takes the filler connections off the queue; waiting connects then
  // complete on their next handshake attempt.
  void release() {
    for (std::size_t i = 0; i < fillers_.size(); ++i) ::close(::accept(listener_, nullptr, nullptr));
  }

 private:
  static constexpr int kBacklog = 4;
  int listener_ = -1;
  std::vector<int> fillers_;
};

TEST_F(GatewaysOverWebsocket, PingProbesEveryOnlineGatewayAtOnce) {
  GatedProbePort reachable(kReachable);  // nothing listens on kUnreachable: connects are refused

  // No probe of the reachable gateway can finish before the gate opens, and
  // the gate opens only once every probe of every online gateway has begun:
  // probes made one gateway after another would never get there and would
  // time out instead.
  std::atomic<bool> replied{false};
  int startsAtRelease = -1;
  std::jthread gate([&] {
    for (int i = 0; i < 3000 && clock.probeStarts() < 10 && !replied; ++i) std::this_thread::sleep_for(5ms);
    startsAtRelease = clock.probeStarts();
    reachable.release();
  });
  pastCache();
  auto pinged = peer->call("GatewayPing");
  replied = true;
  gate.join();

  EXPECT_EQ(startsAtRelease, 10);
  EXPECT_EQ(clock.probeStarts(), 10);
  EXPECT_EQ(pinged["code"], 0);
  EXPECT_EQ(pinged["error"], "");
  EXPECT_EQ(pinged["systemMsg"], "");
  const json& list = pinged["data"];
  ASSERT_EQ(list.size(), 3u) << pinged;

  const std::regex duration(R"(([0-9]+(\.[0-9]+)?(ns|µs|ms|s))+)");
  const json& ok = list[0];
  EXPECT_EQ(ok["id"], 1);
  EXPECT_EQ(ok["loss"], 0);
  for (const char* key : {"max", "min", "avg"}) {
    EXPECT_TRUE(std::regex_match(ok[key].get<std::string>(), duration)) << ok;
    EXPECT_NE(ok[key], "0s");
  }
  EXPECT_LE(ok["min_micro"].get<std::int64_t>(), ok["avg_micro"].get<std::int64_t>());
  EXPECT_LE(ok["avg_micro"].get<std::int64_t>(), ok["max_micro"].get<std::int64_t>());
  EXPECT_GT(ok["min_micro"].get<std::int64_t>(), 0);
  EXPECT_FALSE(ok.contains("state"));

  EXPECT_EQ(list[1].dump(),
            R"({"avg":"0s","avg_micro":0,"id":3,"ip":"127.0.0.152","loss":100,"max":"0s","max_micro":0,)"
            R"("min":"0s","min_micro":0,"name":"Unreachable"})");
  EXPECT_EQ(list[2].dump(), R"({"id":2,"ip":"127.0.0.153","loss":100,"name":"Offline","state":-1})");
}

// Order rule of the gateway list: "state" descending, then "id" ascending.
bool listSorted(const json& list) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    const auto s0 = list[i - 1].value("state", 0), s1 = list[i].value("state", 0);
    if (s0 < s1 || (s0 == s1 && list[i - 1]["id"].get<int>() > list[i]["id"].get<int>())) return false;
  }
  return true;
}

TEST_F(GatewaysOverWebsocket, ChoicesAndListsRacingKeepTheTableConsistent) {
  pastCache();
  ASSERT_EQ(peer->call("GatewayList")["code"], 0);
  // A gateway in use from the start: a configuration read racing the first
  // choice could otherwise come first and find none.
  ASSERT_EQ(peer->call("GatewaySet", R"({"id":1})")["code"], 0);

  // The list is rebuilt from the controller again and again meanwhile. The
  // thread stops and is joined however the test ends.
  std::jthread rebuilds([&](std::stop_token racing) {
    while (!racing.stop_requested()) {
      clock.advance(2s);
      std::this_thread::sleep_for(2ms);
    }
  });

  const std::map<int, std::string> configs = {{1, "[Peer]\nAllowedIPs = 10.80.1.0/24" + kFilled + "\n"},
                                              {3, "[Peer]\nAllowedIPs = 10.80.3.0/24" + kFilled + "\n"}};
  const std::map<int, std::string> endPoints = {{1, endPointFor(kReachable)}, {3, endPointFor(kUnreachable)}};
  std::vector<std::pair<std::string, std::string>> sent;  // (method, reqId)
  for (int i = 0; i < 24; ++i) {
    const std::string n = std::to_string(i);
    peer->send("GatewaySet", "set-" + n, i % 2 ? R"({"id":1})" : R"({"id":3})");
    sent.emplace_back("GatewaySet", "set-" + n);
    peer->send("GatewayList", "list-" + n);
    sent.emplace_back("GatewayList", "list-" + n);
    if (i % 3 == 0) {
      peer->send("ServerConfig", "cfg-" + n);
      sent.emplace_back("ServerConfig", "cfg-" + n);
    }
  }
  for (const auto& [method, id] : sent) {
    const json r = peer->reply(id);
    ASSERT_EQ(r["code"], 0) << method << " " << r;
    if (method == "GatewaySet") {
      EXPECT_EQ(r["data"], "-");
    } else if (method == "GatewayList") {
      ASSERT_EQ(r["data"].size(), 3u) << r;
      EXPECT_TRUE(listSorted(r["data"])) << r;
      int inUse = 0;
      for (const auto& e : r["data"]) inUse += e.value("state", 0) == 1;
      EXPECT_LE(inUse, 1) << r;
    } else {
      // The configuration and its endpoint always belong to the same gateway.
      const auto& d = r["data"];
      const int which = d["config"] == configs.at(1) ? 1 : 3;
      EXPECT_EQ(d["config"], configs.at(which)) << r;
      EXPECT_EQ(d["endPoint"], endPoints.at(which)) << r;
    }
  }
  rebuilds.request_stop();
  rebuilds.join();

  // Afterwards the gateway in use, its marks and the tunnel configuration agree.
  const auto inUse = gateway::UseGatewayId();
  ASSERT_TRUE(inUse == 1 || inUse == 3) << inUse;
  EXPECT_EQ(wireguard::GetConfig().endPoint, endPoints.at(static_cast<int>(inUse)));
  auto cfg = peer->call("ServerConfig");
  EXPECT_EQ(cfg["data"]["config"], configs.at(static_cast<int>(inUse)));
  pastCache();
  auto listed = peer->call("GatewayList");
  ASSERT_EQ(listed["data"].size(), 3u);
  EXPECT_EQ(listed["data"][0]["id"], inUse);
  EXPECT_EQ(listed["data"][0]["state"], 1);
}

}  // namespace
}  // namespace tavrel::api
