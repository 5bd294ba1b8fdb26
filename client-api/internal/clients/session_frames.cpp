/*
 * Writes the login, access-check, ping and logout frames and turns login replies into results. A
 * login goes through doLoginReq, which reads one reply and hands it to fromReplyCode; that stores
 * the token, the pending second-factor key or the gateway before it returns. The key is kept here
 * behind a mutex, while token and gateway are held by other modules. The access check without
 * arguments also starts a detached ping on a connection of its own.
 */
#include "client-api/internal/clients/session_frames.hpp"

#include <mutex>

#include "client-api/internal/clients/control_channel.hpp"
#include "client-api/internal/gateway/gateway.hpp"
#include "client-api/internal/model/system_environment.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/host_info.hpp"
#include "pkg/base/duration.hpp"

namespace tavrel::clients {
namespace {

constexpr Duration kLoginReplyWait = std::chrono::seconds(30);

struct SecondFactor {
  std::mutex lock;  // guards doubleAuthCodeKey
  std::string doubleAuthCodeKey;
};

// A function-local static is built once, on first use, even with several threads, and lasts until
// the process ends. A key therefore outlives the login that stored it until somebody sets another
// or an empty one.
SecondFactor& secondFactor() {
  static SecondFactor s;
  return s;
}

// Maps the "code" of a login reply to a result and stores what the reply brings. Code 0 gives a
// full session; 6, 7 and 10 keep only a temporary token, and 7 and 10 a pending key as well. A
// code outside the table, such as 8, comes back as result -1 with 4999, not as the code itself.
LoginResult fromReplyCode(const Map& reply) {
  const auto code = reply.GetInt8("code");
  const auto keepTempToken = [&] { SetToken(reply.GetString("token"), true); };
  switch (code) {
    case 0: acceptLoginReply(reply); return {0, 0, std::nullopt};
    case 1: return {1, 4005, errs::Error("Restricted login")};
    // With codes 2 and 5 the "doubleAuthKey" entry holds a text for the user, so it becomes the
    // error message and is not stored as a key.
    case 2: return {2, 4002, errs::Error(reply.GetString("doubleAuthKey"))};
    case 3: return {3, 4003, errs::Error("ip lock")};
    case 4: return {4, 4004, errs::Error("account lock")};
    case 5: return {5, 4005, errs::Error(reply.GetString("doubleAuthKey"))};
    case 6: keepTempToken(); return {6, 4006, errs::Error("edit password")};
    case 7:
      SetDoubleAuthCodeKey(reply.GetString("doubleAuthKey"));
      keepTempToken();
      return {7, 4007, errs::Error("double auth")};
    case 10:
      SetDoubleAuthCodeKey(reply.GetString("doubleAuthKey"));
      keepTempToken();
      return {10, 4010, errs::Error("App Version is too low.")};
    case 11: return {11, 5099, errs::Error("IAM节点网络连接异常")};
    case -1: {
      const auto message = reply.GetString("message");
      glog::StdLog.Error("authorize failed {}", message);
      // Looks for the words anywhere in the message: "invalid otp" gives 5507, a wrong password's
      // text 4999.
      return {-1, message.find("invalid otp") != std::string::npos ? 5507 : 4999, errs::Error(message)};
    }
    default: return {-1, 4999, errs::Error("server response error")};
  }
}

// A frame of `type` with `body` as its JSON text (empty when it has none).
detail::message methodFrame(std::uint8_t type, const Map& body) {
  detail::message m;
  m.Type = type;
  m.Data = body.AsJSON();
  return m;
}

// A reply body as a lenient map; the text null reads as an empty map.
errs::Result<Map> decodeBody(const std::string& body) { return maps::DecodeJSON(body); }

// Runs detached, with no caller to take an error or an exception, so both end in the log here.
asio::awaitable<void> pingTask() {
  try {
    auto conn = co_await detail::getControlConnect();
    if (!conn.ok()) {
      glog::Glog.Error("===[PING_SEND_ERROR](getControlConnect)===");
      co_return;
    }
    const auto pool = detail::sharedControlPool();
    // Named, not built inside the co_await: the compiler mishandles the
    // lifetime of conditional temporaries in coroutine calls.
    const std::string sn = pool ? pool->sn() : std::string();
    const std::string token = GetToken();
    auto err = co_await Ping(*conn.value(), true, sn, token);
    conn.value()->Close();
    if (err) {
      glog::Glog.Error("===[PING_SEND_ERROR]===");
    } else {
      glog::Glog.Info("===[PING_SEND_SUCCESS]===");
    }
  } catch (const std::exception& fault) {
    glog::Glog.Error("recover : {}", fault.what());
  }
}

}  // namespace

// Returns a copy made under the lock, so the caller may use it across suspensions while another
// login replaces the key.
std::string GetDoubleAuthCodeKey() {
  auto& s = secondFactor();
  std::lock_guard lock(s.lock);
  return s.doubleAuthCodeKey;
}

void SetDoubleAuthCodeKey(std::string key) {
  auto& s = secondFactor();
  std::lock_guard lock(s.lock);
  s.doubleAuthCodeKey = std::move(key);
}

// Shared by a direct login and a passed second factor, so both leave the same state. A reply
// without a gateway object leaves the gateway in use alone.
void acceptLoginReply(const Map& reply) {
  SetToken(reply.GetString("token"));
  if (const auto g = reply.GetMap("gateway"); !g.IsNull()) {
    gateway::Gateway use;
    use.Id = g.GetInt64("id");
    use.Config = g.GetString("config");
    use.VlessCfg = g.GetString("vlessCfg");
    use.Info = g.GetString("info");
    use.EndPoint = g.GetString("endPoint");
    gateway::SetGateway(use);
  }
}

// Holds `conn` by reference across the waits, so the caller must keep it alive until the result is
// there.
asio::awaitable<LoginResult> doLoginReq(Connect& conn, Map req, std::uint8_t type, std::optional<Duration> timeout) {
  // The destructor closes the connection on each co_return below and also when an exception leaves
  // the coroutine.
  struct CloseOnExit {
    Connect& c;
    ~CloseOnExit() { c.Close(); }
  } closer{conn};

  // Without a timeout the write gets 30 s, and the reply is then waited for in turns of 30, 15 and
  // 7.5 s.
  const Duration wait = timeout.value_or(kLoginReplyWait);
  auto frame = methodFrame(type, req);
  if (auto err = co_await conn.writeFrame(frame, wait)) {
    glog::Glog.Error("conn.raw.Write error:{}", err->message());
    co_return LoginResult{-1, 4001, errs::wrap("connect write", *err)};
  }
  auto reply = co_await conn.readReply(wait);
  if (!reply.ok()) {
    glog::Glog.Error("readReply error:{}", reply.error().message());
    co_return LoginResult{-1, 4001, errs::wrap("read reply", reply.error())};
  }
  const auto& m = reply.value();
  if (m.Type == kTypeLoginReply) {
    auto body = decodeBody(m.Data);
    if (!body.ok()) {
      glog::Glog.Error("maps.DecodesJSON:{}", body.error().message());
      co_return LoginResult{-1, 4001, errs::wrap("decode json ", body.error())};
    }
    co_return fromReplyCode(*body);
  }
  // The controller can also refuse a login with a general method frame, whose "error" text is
  // passed on. If its body cannot be decoded the code is 4017, where a broken login reply gives
  // 4001.
  if (m.Type == kTypeMethod) {
    auto body = decodeBody(m.Data);
    if (!body.ok()) co_return LoginResult{-1, 4017, errs::wrap("decode json ", body.error())};
    co_return LoginResult{-1, 4999, errs::Error("system error\xEF\xBC\x9A" + body->GetString("error"))};
  }
  co_return LoginResult{-1, 4999, errs::Error("server response error")};
}

// Uses the same frame type as a ping; the absent "token" entry tells the two apart. If the
// environment cannot be read, "env" goes out empty and the frame is still sent.
asio::awaitable<errs::MaybeError> TerminalAccessCheck(Connect& conn, const std::string& sn) {
  auto env = model::GetSystemEnvironment();
  auto frame = methodFrame(kTypePing, Map{{"env", env.ok() ? *env : std::string()}, {"sn", sn}});
  co_return co_await conn.writeFrame(frame);
}

asio::awaitable<errs::MaybeError> Ping(Connect& conn, bool withEnv, const std::string& sn, const std::string& token) {
  // Having no socket counts as success, so the caller sees no error although nothing was sent.
  if (!conn.hasSocket()) co_return std::nullopt;
  Map body{{"sn", sn}, {"token", token}};
  if (withEnv) {
    auto env = model::GetSystemEnvironment();
    body.Set("env", env.ok() ? *env : std::string());
  }
  auto frame = methodFrame(kTypePing, body);
  co_return co_await conn.writeFrame(frame);
}

asio::awaitable<errs::MaybeError> Logout(Connect& conn, const std::string& token) {
  auto device = utils::GetDeviceInfo();
  // Comes before the socket check, so missing device information is reported even for a connection
  // that could not send.
  if (device.error) co_return device.error;
  Map body{{"token", token}};
  if (device.info) body.Set("sn", device.info->HostID);
  if (!conn.hasSocket()) co_return std::nullopt;
  auto frame = methodFrame(kTypeLogout, body);
  auto err = co_await conn.writeFrame(frame);
  if (err) glog::StdLog.Error("send logout message failed :{} ", err->message());
  co_return err;
}

asio::awaitable<errs::MaybeError> TerminalAccessCheck() {
  try {
    // The ping is a separate coroutine on the caller's executor and opens its own connection, so
    // its failure does not touch the result returned here.
    asio::co_spawn(co_await asio::this_coro::executor, pingTask(), asio::detached);
    const auto pool = detail::sharedControlPool();
    // Before a login the token is empty, so the check goes on and the controller receives two
    // frames: the ping with an empty token and the access check.
    if (pool && !GetToken().empty()) co_return std::nullopt;
    auto conn = co_await detail::getControlConnect();
    if (!conn.ok()) co_return errs::wrap("control pool dial", conn.error());
    // Read again instead of using `pool`, since the shared dialer can change while the connection
    // is awaited.
    const auto current = detail::sharedControlPool();
    // The frame is written whole before the connection is let go.
    const std::string sn = current ? current->sn() : std::string();
    auto err = co_await TerminalAccessCheck(*conn.value(), sn);
    conn.value()->Close();
    co_return err;
  } catch (const std::exception& fault) {
    glog::Glog.Error("recover : {}", fault.what());
  }
  co_return std::nullopt;
}

}  // namespace tavrel::clients
