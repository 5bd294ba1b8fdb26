#include "client-api/internal/clients/control_channel.hpp"

#include <atomic>
#include <shared_mutex>

#include "client-api/internal/clients/session_frames.hpp"
#include "client-api/internal/model/servers.hpp"
#include "client-api/internal/spa/spa.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/host_info.hpp"
#include "client-api/utils/net.hpp"
#include "pkg/certificateBuilder/certificate_builder.hpp"

namespace tavrel::clients {
namespace {

struct tvToken {
  std::string Token;
  bool isTemp = false;
};

struct State {
  // The dialer of the controller in use, or none. Two requests that find none
  // at the same moment may each make one; the one published last stays.
  std::atomic<std::shared_ptr<ConnPool>> sharedControlPool;
  // Set by Close, cleared when ConnectControl makes a new dialer.
  std::atomic<bool> isClosed{false};

  std::shared_mutex tokenLock;  // guards sharedToken
  tvToken sharedToken;
};

State& state() {
  static State s;
  return s;
}

// A knock opens the controller's control port for a limited time only (a
// minute, say), and every request dials anew: a user who lingers on the login
// page finds the port shut again. Knock once more at the controller the
// dialer is for, and wait for its port, as choosing the controller does.
asio::awaitable<errs::MaybeError> knockAgain(const ConnPool& pool) {
  // The wait watches the port of the controller in use: a dialer left over
  // from another controller is not knocked for.
  if (const auto [host, port] = model::GetUseServer(); host != pool.host() || port != pool.port())
    co_return errs::Error("the dialer is not for the controller in use");
  // The knock goes to the address the name was resolved to when the
  // controller was chosen, as that knock did.
  auto address = model::GetDomain2IPMap(pool.host());
  if (address.empty()) address = pool.host();
  if (auto knocked = co_await spa::Send(address, 0)) co_return knocked;
  co_return co_await spa::CheckResult();
}

}  // namespace

asio::awaitable<errs::MaybeError> ConnectControl() {
  auto& s = state();
  const auto [host, port] = model::GetUseServer();
  // A dialer without an address, or with a port cut down to 16 bits, would
  // stand in for the controller until logout: every later request and every
  // ServerAuth would find it and fail. None is made until a controller is chosen.
  if (host.empty()) co_return errs::Error("host no available");
  if (auto bad = utils::checkPort(port)) co_return bad;
  // The dialer stays while it reaches the controller in use. One made for
  // another controller, or whose dials never reached its controller (a first
  // choice that failed), is replaced: otherwise the user's next choice would
  // never reach the control channel.
  if (auto current = s.sharedControlPool.load();
      current && current->reached() && current->host() == host && current->port() == port)
    co_return std::nullopt;
  s.isClosed.store(false);

  auto tls = detail::makeTlsSettings(certificateBuilder::certPEMBytes(), certificateBuilder::keyPEMBytes(),
                                     certificateBuilder::caCertPEM());
  if (!tls.ok()) co_return tls.error();

  // The dialer is complete before other requests can see it: they read its
  // address and serial without a lock.
  auto pool = std::make_shared<ConnPool>();
  auto device = utils::GetDeviceInfo();
  pool->Init(host, static_cast<std::uint16_t>(port), std::move(tls.value()),
             device.info ? device.info->HostID : std::string());
  s.sharedControlPool.store(pool);

  // Test dial; on failure the dialer stays, so later requests dial again.
  auto probe = co_await pool->Get(co_await asio::this_coro::executor);
  if (!probe.ok()) co_return probe.error();
  probe.value()->Close();
  co_return std::nullopt;
}

namespace detail {

std::shared_ptr<ConnPool> sharedControlPool() { return state().sharedControlPool.load(); }

asio::awaitable<errs::Result<std::shared_ptr<Connect>>> getControlConnect(asio::any_io_executor ex) {
  try {
    if (!ex) ex = co_await asio::this_coro::executor;
    if (auto stub = stubConnectForTest(ex)) co_return stub;
    if (!sharedControlPool()) {
      glog::Glog.Info("sharedControlPool reset");
      if (auto err = co_await ConnectControl()) {
        glog::Glog.Error("sharedControlPool reset failed:{}", err->message());
        if (err->contains("context deadline exceeded")) co_return errs::Error("连接控制器-网络超时");
        co_return errs::wrap("connect control failed", *err);
      }
    }
    auto pool = sharedControlPool();
    if (!pool) co_return errs::Error("connect pool is nil");
    auto conn = co_await pool->Get(ex);
    if (!conn.ok()) {
      glog::Glog.Error("cp.Dial() error:{}", conn.error().message());
      if (auto knocked = co_await knockAgain(*pool)) {
        // The port did not open again: the first dial's failure is the one
        // that tells what went wrong.
        glog::Glog.Error("knock before the second dial failed:{}", knocked->message());
        co_return conn.error();
      }
      conn = co_await pool->Get(ex);
      if (!conn.ok()) {
        glog::Glog.Error("cp.Dial() after a knock error:{}", conn.error().message());
        co_return conn.error();
      }
    }
    co_return std::move(conn.value());
  } catch (const std::exception& fault) {
    glog::Glog.Error("recover getControlConnect: {}", fault.what());
  }
  // A fault leaves no connection and no error, as at every control boundary;
  // callers see a connection without a socket.
  co_return std::make_shared<Connect>(asio::make_strand(ex), nullptr, std::string());
}

bool tokenIsTemp() {
  auto& s = state();
  std::shared_lock lock(s.tokenLock);
  return s.sharedToken.isTemp;
}

}  // namespace detail

asio::awaitable<errs::MaybeError> Close() {
  auto& s = state();
  errs::MaybeError result;
  if (!s.isClosed.load()) {
    if (const auto token = GetToken(); !token.empty()) {
      auto conn = co_await detail::getControlConnect();
      if (!conn.ok()) {
        glog::Glog.Error("Close => getControlConnect() error:{}", conn.error().message());
        result = errs::wrap("control pool dial", conn.error());
      } else {
        auto err = co_await Logout(*conn.value(), token);
        conn.value()->Close();
        if (err) {
          glog::Glog.Error("Close => Logout() error:{}", err->message());
          result = err;
        }
      }
    }
  }
  s.sharedControlPool.store(nullptr);
  s.isClosed.store(true);
  glog::Glog.Info("sharedControlPool is Cleaned");
  co_return result;
}

errs::MaybeError SetToken(const std::string& token, bool isTemp) {
  auto& s = state();
  std::unique_lock lock(s.tokenLock);
  if (token.empty()) {
    constexpr const char* kText = "[SetToken] get args[0] token is nil";
    glog::StdLog.Error(kText);
    return errs::Error(kText);
  }
  s.sharedToken = tvToken{token, isTemp};
  return std::nullopt;
}

std::string GetToken() {
  auto& s = state();
  std::shared_lock lock(s.tokenLock);
  return s.sharedToken.Token;
}

}  // namespace tavrel::clients
