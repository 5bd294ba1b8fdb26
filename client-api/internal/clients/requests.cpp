/*
 * Each method request dials a connection of its own, sends one map and sorts the result into an
 * Outcome whose stage says how far it got. TerminalCheck turns that Outcome into a code, while
 * sendCustomMessageBasic skips the stages and leaves the reply unread. Login goes past both,
 * because its frame type differs and doLoginReq takes over the closing of the connection. Logout
 * drops the gateways before the channel.
 */
#include "client-api/internal/clients/requests.hpp"

#include <chrono>

#include "client-api/internal/clients/control_channel.hpp"
#include "client-api/internal/gateway/gateway.hpp"
#include "client-api/utils/glog/glog.hpp"

namespace tavrel::clients {
namespace {

constexpr Duration kLoginReplyWait = std::chrono::seconds(30);

// Closes the request's connection on every way out of the request, faults included.
struct CloseOnExit {
  std::shared_ptr<Connect> conn;
  // Locals of a coroutine are destroyed before its caller resumes, so whoever awaits request()
  // finds the connection already closed.
  ~CloseOnExit() {
    if (conn) conn->Close();
  }
};

}  // namespace

namespace detail {

// A plain, case-sensitive substring search, so the phrase may sit inside a longer text: "login:
// expired token" matches, "Expired token" does not.
bool checkInvalidTokenError(std::string_view text) {
  for (std::string_view needle : {"invalid token provided", "expired token", "leaked token provided"}) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

asio::awaitable<Outcome> request(RequestBuilder build, std::optional<Duration> wait) {
  Outcome out;
  auto conn = co_await getControlConnect();
  if (!conn.ok()) {
    out.stage = Stage::Dial;
    out.error = errs::wrap("control pool dial", conn.error());
    co_return out;
  }
  // Set up before build() runs, so a request that cannot be built closes its connection too.
  CloseOnExit closer{conn.value()};

  auto req = build();
  if (!req.ok()) {
    out.stage = Stage::Build;
    out.error = req.error();
    co_return out;
  }
  auto reply = co_await conn.value()->SendCustomMessage(std::move(req.value()), wait);
  if (!reply.ok()) {
    out.stage = Stage::Send;
    out.error = errs::wrap("send custom message", reply.error());
    co_return out;
  }
  // Stored before "error" is read, so a refused Outcome still carries the reply; TerminalCheck
  // takes "errCode" from it.
  out.reply = std::move(reply.value());

  const auto text = out.reply.GetString("error");
  if (text.empty()) {
    out.stage = Stage::Done;
    co_return out;
  }
  out.stage = Stage::Refused;
  if (checkInvalidTokenError(text)) {
    out.tokenError = true;
    out.error = errs::Error(std::string(kLoginAgain));
    out.detail = errs::Error(text);
  } else {
    out.error = errs::Error(text);
  }
  co_return out;
}

asio::awaitable<Outcome> request(Map req, std::optional<Duration> wait) {
  // Named, not built inside the co_await: GCC destroys some temporaries of a
  // co_await expression twice.
  RequestBuilder build = [req]() -> errs::Result<Map> { return req; };
  co_return co_await request(std::move(build), wait);
}

asio::awaitable<errs::Result<Map>> sendCustomMessageBasic(Map req, std::optional<Duration> wait) {
  auto conn = co_await getControlConnect();
  if (!conn.ok()) co_return errs::wrap("control pool dial", conn.error());
  CloseOnExit closer{conn.value()};
  co_return co_await conn.value()->SendCustomMessage(std::move(req), wait);
}

}  // namespace detail

asio::awaitable<CodeResult> TerminalCheck() {
  try {
    Map req{{"method", "terminal.check"}};
    auto out = co_await detail::request(std::move(req));
    switch (out.stage) {
      case detail::Stage::Dial:
      case detail::Stage::Build:
      case detail::Stage::Send:
        co_return CodeResult{4599, out.error};
      case detail::Stage::Refused:
        // Decided before "errCode" is read, so a token error gives 4001 whatever code the reply
        // holds.
        if (out.tokenError) co_return CodeResult{4001, out.error};
        co_return CodeResult{out.reply.GetInt32("errCode"), out.error};
      case detail::Stage::Done:
        break;
    }
    const auto code = out.reply.GetInt32("errCode");
    // A reply without "error" can still turn the terminal away. "check" false with an empty notice
    // does not: it falls through and gives the code without an error.
    if (const auto notice = out.reply.GetString("notice"); !out.reply.GetBool("check") && !notice.empty()) {
      // The controller turned this terminal away: the session ends here.
      co_await Logout();
      co_return CodeResult{code, errs::Error(notice)};
    }
    co_return CodeResult{code, std::nullopt};
  } catch (const std::exception& fault) {
    glog::Glog.Error("recover: {}", fault.what());
  }
  co_return CodeResult{};
}

asio::awaitable<LoginResult> Login(Map body) {
  if (body.IsNull()) co_return LoginResult{-1, 4001, errs::Error("login body not be nil")};
  auto conn = co_await detail::getControlConnect();
  if (!conn.ok()) {
    glog::Glog.Error("Login getControlConnect() error:{}", conn.error().message());
    co_return LoginResult{-1, 4001, errs::wrap("control pool dial", conn.error())};
  }
  // doLoginReq closes the connection; the handle keeps it alive until then.
  const auto held = conn.value();
  co_return co_await doLoginReq(*held, std::move(body), kTypeLogin, kLoginReplyWait);
}

asio::awaitable<errs::MaybeError> Logout() {
  gateway::Close();
  co_return co_await Close();
}

}  // namespace tavrel::clients
