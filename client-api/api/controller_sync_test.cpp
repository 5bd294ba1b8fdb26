// The periodic controller check as the main window sends it, over and over:
// the real sidecar over its websocket against the reference controller. Every
// request is answered, and none leaves a socket behind in the sidecar.
// TAVREL_SOAK=1 runs 2,000 checks in each test, 50 of them in flight at once.

#include <cstdlib>
#include <set>
#include <string>

#include "client-api/api/live_sidecar_test.hpp"

namespace tavrel::api::live {
namespace {

using namespace std::chrono_literals;

int checks(int modest) { return std::getenv("TAVREL_SOAK") ? 2000 : modest; }

// At rest the sidecar holds two sockets: its listener and the user
// interface's websocket connection.
constexpr std::size_t kAtRest = 2;

class ControllerSync : public LiveTest {
 protected:
  std::string syncBody() const { return json{{"ip", controllerAddress()}, {"port", ctl->controlPort()}}.dump(); }

  // Sockets the sidecar holds right now.
  std::size_t sockets() const {
    std::size_t n = 0;
    for (const auto& d : sidecar->descriptors()) n += d.rfind("socket:", 0) == 0;
    return n;
  }
  // The sockets once those of finished requests are closed: a connection may
  // close just after its reply went out. The bound only ends a broken run.
  std::size_t settledSockets(std::size_t expected) const {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (sockets() <= expected) break;
      std::this_thread::sleep_for(10ms);
    }
    return sockets();
  }

  // Counts a reply that is not a success and keeps the first one for the message.
  void note(const json& reply) {
    if (reply["data"]["code"] == 0 && reply["data"]["systemMsg"] == "ip:" + controllerAddress()) return;
    if (failures++ == 0) firstFailure = reply;
  }
  int failures = 0;
  json firstFailure;
};

TEST_F(ControllerSync, SequentialChecksAreAllAnsweredAndLeaveNoSocket) {
  ASSERT_EQ(settledSockets(kAtRest), kAtRest);
  const int n = checks(100);
  for (int i = 0; i < n; ++i) {
    const auto id = channel.send("ServerSYNC", syncBody());
    const auto reply = channel.receive();
    ASSERT_EQ(reply["reqId"], id);
    note(reply);
  }
  EXPECT_EQ(failures, 0) << firstFailure.dump();
  EXPECT_EQ(settledSockets(kAtRest), kAtRest);
}

// Fifty at a time in the soak run; a few in the suite, where sanitizer builds
// on a busy machine would take more than the control channel's 5 s to dial
// fifty at once.
TEST_F(ControllerSync, ChecksInFlightAreAllAnsweredAndLeaveNoSocket) {
  ASSERT_EQ(settledSockets(kAtRest), kAtRest);
  const int n = checks(100);
  const int inFlight = std::getenv("TAVREL_SOAK") ? 50 : 5;
  std::set<std::string> open;
  int sent = 0, answered = 0;
  for (; sent < inFlight && sent < n; ++sent) open.insert(channel.send("ServerSYNC", syncBody()));
  while (!open.empty()) {
    const auto reply = channel.receive();
    ASSERT_EQ(open.erase(reply["reqId"].get<std::string>()), 1u) << reply.dump();
    ++answered;
    note(reply);
    if (sent < n) {
      open.insert(channel.send("ServerSYNC", syncBody()));
      ++sent;
    }
  }
  EXPECT_EQ(answered, n);
  EXPECT_EQ(failures, 0) << firstFailure.dump();
  EXPECT_EQ(settledSockets(kAtRest), kAtRest);
}

// A controller that ends the connection before its reply (or sends a header
// that poisons the stream) is a network time-out to the user interface,
// which counts those on its polls to tell the user the controller is gone.
TEST_F(ControllerSync, AConnectionEndedBeforeItsReplyIsANetworkTimeout) {
  const struct {
    const char* method;
    json faults;
    int code;
  } cases[] = {
      // The polls of the main window: the profile check counts as 5001...
      {"UserInfo", {{"closeMidFrame", true}, {"only", {"user.info"}}}, 5001},
      {"CheckUserToken", {{"oversize", true}, {"only", {"user.info"}}}, 5001},
      // ...the other requests as 5599.
      {"GatewayList", {{"closeMidFrame", true}, {"only", {"gateway.list"}}}, 5599},
      {"ServerConfig", {{"oversize", true}, {"only", {"application.protectIps"}}}, 5599},
  };
  ASSERT_EQ(login("demo")["code"], 0);
  for (const auto& c : cases) {
    ctl->clearFaults();
    ASSERT_FALSE(ctl->setFaults(c.faults)) << c.method;
    const auto reply = channel.call(c.method);
    EXPECT_EQ(reply["code"], c.code) << c.method << ": " << reply.dump();
    EXPECT_EQ(reply["error"], "网络超时") << c.method;
    EXPECT_NE(reply["systemMsg"].get<std::string>().find("read timeout: "), std::string::npos) << c.method << ": " << reply.dump();
  }
}

}  // namespace
}  // namespace tavrel::api::live
