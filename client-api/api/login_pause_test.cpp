// A user who stays on the login page longer than a knock keeps the
// controller's control port open still logs in: the real sidecar over its
// websocket against the reference controller, whose knock opens the port for
// three seconds only.
// The tests wait until the controller has shut the port again (it refuses
// connections), not for a length of time.

#include <string>

#include "client-api/api/live_sidecar_test.hpp"

namespace tavrel::api::live {
namespace {

using namespace std::chrono_literals;

class LoginAfterAPause : public LiveTest {
 protected:
  std::chrono::seconds knockWindow() const override { return 3s; }

  // Whether a plain connection to the control port is refused: nothing
  // listens there until the next knock.
  bool portShut() const {
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(controllerAddress()), ctl->controlPort()), ec);
    return ec == asio::error::connection_refused;
  }
  // Waits until the knock's window has passed and the port is shut. The bound
  // only ends a broken run.
  void waitForThePortToShut() {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (ctl->openTo().empty() && portShut()) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the control port stayed open";
  }
  // The knocks the controller received, as {"ok": …} records.
  json knocks() { return adminGet("/records")["knocks"]; }
  static long accepted(const json& knocks) {
    long n = 0;
    for (const auto& k : knocks) n += k.value("ok", false);
    return n;
  }
};

TEST_F(LoginAfterAPause, RequestsPastTheKnocksWindowKnockAgainAndSucceed) {
  waitForThePortToShut();
  const auto before = accepted(knocks());
  const auto login = this->login("demo");
  EXPECT_EQ(login["code"], 0) << login.dump();
  EXPECT_EQ(login["error"], "") << login.dump();
  EXPECT_EQ(accepted(knocks()), before + 1) << knocks().dump();
  EXPECT_EQ(logins().size(), 1u);

  // Any later request of the session, not only the login.
  waitForThePortToShut();
  const auto info = channel.call("UserInfo");
  EXPECT_EQ(info["code"], 0) << info.dump();
  EXPECT_EQ(accepted(knocks()), before + 2) << knocks().dump();
}

TEST_F(LoginAfterAPause, ALoginThatFindsThePortShutEvenAfterAKnockIsANetworkFailure) {
  waitForThePortToShut();
  ASSERT_FALSE(ctl->setFaults(json{{"refuseKnock", true}}));
  const auto knocksBefore = knocks().size();
  const auto login = this->login("demo");
  // Not "认证失效，请重新登录" (4001): the session is fine, the network is not.
  EXPECT_EQ(login["code"], 5599) << login.dump();
  EXPECT_EQ(login["data"], -1) << login.dump();
  EXPECT_EQ(login["error"], "网络超时") << login.dump();
  const auto detail = login["systemMsg"].get<std::string>();
  EXPECT_EQ(detail.rfind("control pool dial: dial tcp ", 0), 0u) << detail;
  EXPECT_NE(detail.find("Connection refused"), std::string::npos) << detail;
  // The sidecar did knock again before it gave up, and sent no login.
  EXPECT_GT(knocks().size(), knocksBefore) << knocks().dump();
  EXPECT_TRUE(logins().empty());
}

}  // namespace
}  // namespace tavrel::api::live
