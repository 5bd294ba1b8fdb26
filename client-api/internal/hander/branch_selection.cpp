// Branches of the controller selection family: choosing the controller and
// keeping the saved controller list.

#include <optional>

#include "client-api/api/selection.hpp"
#include "client-api/internal/hander/branches.hpp"
#include "client-api/utils/glog/glog.hpp"

namespace tavrel::hander::branches {
namespace {

using glog::Glog;

struct ServerAddReq {
  std::string ip;
  std::string desc;
  int port = 0;
  static constexpr std::string_view recordName = "ServerAddReq";
  static constexpr auto fields() {
    return std::tuple{field("ip", &ServerAddReq::ip), field("desc", &ServerAddReq::desc),
                      field("port", &ServerAddReq::port)};
  }
};

// Decodes the body of both ServerAuth and ServerSYNC, so a changed key or member affects the two
// methods alike.
struct ServerAuthReq {
  std::string ip;
  int port = 0;
  static constexpr std::string_view recordName = "ServerAuthReq";
  static constexpr auto fields() {
    return std::tuple{field("ip", &ServerAuthReq::ip), field("port", &ServerAuthReq::port)};
  }
};

struct ServerEditReq {
  int id = 0;  // index in the saved list
  std::string ip;
  std::string desc;
  int port = 0;
  static constexpr std::string_view recordName = "ServerEditReq";
  static constexpr auto fields() {
    return std::tuple{field("id", &ServerEditReq::id), field("ip", &ServerEditReq::ip),
                      field("desc", &ServerEditReq::desc), field("port", &ServerEditReq::port)};
  }
};

struct ServerDeleteReq {
  int id = 0;  // index in the saved list
  static constexpr std::string_view recordName = "ServerDeleteReq";
  static constexpr auto fields() { return std::tuple{field("id", &ServerDeleteReq::id)}; }
};

// The body rule: a body that does not decode answers "JSON 解析异常" with the
// decoder's message, and the operation is not called.
template <class R>
std::optional<R> decodeOrRefuse(const WssReqMsg& req, Resp& resp) {
  // When this returns nullopt, resp already holds the complete refusal, so the caller only has to
  // co_return and must not write to resp again.
  auto body = decodeBody<R>(req.Body);
  if (!body) {
    resp.Error = "JSON 解析异常";
    resp.SystemMsg = body.error().message();
    return std::nullopt;
  }
  return std::move(body).value();
}

// Without an error resp is not touched, so a successful add, edit or delete replies with no data
// and no error text.
void oneError(Resp& resp, const errs::MaybeError& err) {
  if (err) resp.Error = err->message();
}

// The two errors are independent: either may be set alone, and a detail without a user error fills
// SystemMsg while Error stays as it was.
void twoErrors(Resp& resp, const errs::Errors2& errors) {
  if (errors.user) resp.Error = errors.user->message();
  if (errors.detail) resp.SystemMsg = errors.detail->message();
}

// The servers key is always present and holds an array, so an empty list gives {"servers":[]}.
// Entries keep the order of list.Servers and carry no id of their own.
Json toJson(const api::ServerListResp& list) {
  Json servers = Json::array();
  // Each inner pair starts with a string, which makes the JSON library build an object here
  // instead of nested arrays.
  for (const auto& s : list.Servers) servers.push_back(Json{{"ip", s.IP}, {"desc", s.Desc}, {"port", s.Port}});
  return Json{{"servers", std::move(servers)}};
}

}  // namespace

asio::awaitable<void> ServerList(const WssReqMsg&, Resp& resp) {
  auto result = api::ServerList();
  if (result.error) {
    oneError(resp, result.error);
    co_return;
  }
  // With neither an error nor a list, Data stays null, which the reader can tell apart from an
  // empty servers array.
  if (result.list) resp.Data = toJson(*result.list);
}

asio::awaitable<void> ServerAdd(const WssReqMsg& req, Resp& resp) {
  auto body = decodeOrRefuse<ServerAddReq>(req, resp);
  if (!body) co_return;
  oneError(resp, api::ServerAdd(body->ip, body->desc, body->port));
}

asio::awaitable<void> ServerEdit(const WssReqMsg& req, Resp& resp) {
  auto body = decodeOrRefuse<ServerEditReq>(req, resp);
  if (!body) co_return;
  // The id is passed on as decoded, with no range test in this branch. Any error the call returns
  // becomes the reply's Error.
  oneError(resp, api::ServerEdit(body->id, body->ip, body->desc, body->port));
}

asio::awaitable<void> ServerDelete(const WssReqMsg& req, Resp& resp) {
  auto body = decodeOrRefuse<ServerDeleteReq>(req, resp);
  if (!body) co_return;
  oneError(resp, api::ServerDelete(body->id));
}

asio::awaitable<void> ServerAuth(const WssReqMsg& req, Resp& resp) {
  Glog.Debug("into switch case block: ServerAuth");
  auto body = decodeOrRefuse<ServerAuthReq>(req, resp);
  if (!body) co_return;
  Glog.Debug("into switch case block: ServerAuth: will call");
  // body lives in this coroutine's frame, so ip stays valid while the call is suspended, even if
  // it is taken by reference.
  const auto errors = co_await api::ServerAuth(body->ip, body->port);
  // Only the user error decides which line is logged. A detail on its own counts as a completed
  // call in the log and shows up only in SystemMsg.
  if (errors.user) Glog.Debug("into switch case block: ServerAuth: call error:{}", errors.user->message());
  else Glog.Debug("into switch case block: ServerAuth: will called");
  twoErrors(resp, errors);
}

asio::awaitable<void> ServerSYNC(const WssReqMsg& req, Resp& resp) {
  auto body = decodeOrRefuse<ServerAuthReq>(req, resp);
  if (!body) co_return;
  const auto errors = co_await api::ServerSYNC(body->ip, body->port);
  twoErrors(resp, errors);
  // The code depends on the user error alone: a detail without one leaves it unset. The message
  // text is what serverSYNCCode works from, so it is passed unchanged.
  if (errors.user) {
    Glog.Error("ws call api.ServerSYNC Failed:{}", errors.user->message());
    serverSYNCCode(resp, errors.user->message());
  }
}

}  // namespace tavrel::hander::branches
