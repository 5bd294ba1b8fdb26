// A controller that completes the handshake and then reads nothing, met by
// the real sidecar on its real clock: the one test that runs the control
// channel's write deadline at its length (a method request's 15 s).

#include <string>

#include "client-api/api/live_sidecar_test.hpp"
#include "client-api/utils/test_socket_table.hpp"

namespace tavrel::api::live {
namespace {

using namespace std::chrono_literals;

// At rest the sidecar holds two sockets: its listener and the user
// interface's websocket connection.
constexpr std::size_t kAtRest = 2;

using testsupport::moreThanTheSocketsHold;

using StalledController = LiveTest;

TEST_F(StalledController, ARequestItDoesNotTakeIsAnsweredWithTheTimeOutAndLeavesNoSocket) {
  const auto sockets = [this] {
    std::size_t n = 0;
    for (const auto& d : sidecar->descriptors()) n += d.rfind("socket:", 0) == 0;
    return n;
  };
  // A connection may close just after its reply went out; the bound only
  // ends a broken run.
  const auto settledSockets = [&] {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (sockets() <= kAtRest) break;
      std::this_thread::sleep_for(10ms);
    }
    return sockets();
  };
  ASSERT_EQ(settledSockets(), kAtRest);
  adminPost("/faults", json{{"stopReading", true}});

  const auto reply = channel.call(
      "CustomMethodNoToken", json{{"methodName", "client.report"}, {"jsonBody", std::string(moreThanTheSocketsHold(), 'x')}});
  // Answered (so its request slot is free again), as a network time-out.
  EXPECT_EQ(reply["code"], 5599) << reply.dump();
  EXPECT_EQ(reply["error"], "网络超时");
  const std::string detail = reply.value("systemMsg", "");
  EXPECT_NE(detail.find("raw.Write: connect write: write: i/o timeout"), std::string::npos) << detail;
  // The connection to the controller is gone, not left holding the frame.
  EXPECT_EQ(settledSockets(), kAtRest);
  // The controller's end saw a reset; it notes that on its own thread.
  const auto reset = [this] {
    const auto records = adminGet("/records");
    for (const auto& r : records["frames"])
      if (r.value("event", "") == "unread" && r.value("end", "") == "Connection reset by peer") return true;
    return false;
  };
  for (auto end = std::chrono::steady_clock::now() + 30s; !reset() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(reset()) << adminGet("/records").dump();

  // The session goes on with a controller that reads again.
  adminPost("/faults/clear", json::object());
  EXPECT_EQ(channel.call("LoginMethods")["code"], 0);
}

}  // namespace
}  // namespace tavrel::api::live
