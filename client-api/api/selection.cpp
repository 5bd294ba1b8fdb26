#include "client-api/api/selection.hpp"

#include "client-api/internal/clients/control_channel.hpp"
#include "client-api/internal/clients/session_frames.hpp"
#include "client-api/internal/model/servers.hpp"
#include "client-api/internal/spa/spa.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/net.hpp"
#include "client-api/utils/text.hpp"

namespace tavrel::api {
namespace {

using glog::Glog;

// Both results of a failed step: the same error as text and as detail.
errs::Errors2 both(const errs::Error& e) { return {e, e}; }

// Knock at `address` and wait for the control port of the controller in use.
asio::awaitable<errs::MaybeError> knockAndWait(const std::string& address) {
  Glog.Debug("call spa.Send ip:{},", address);
  auto knocked = co_await spa::Send(address, 0);
  Glog.Debug("call spa.Send ip:{} done,", address);
  if (knocked) co_return knocked;

  Glog.Debug("call spa.CheckResult,");
  auto opened = co_await spa::CheckResult();
  Glog.Debug("call spa.CheckResult done,");
  co_return opened;
}

asio::awaitable<errs::Errors2> accessCheck() {
  Glog.Debug("call clients.TerminalAccessCheck(),");
  auto checked = co_await clients::TerminalAccessCheck();
  Glog.Debug("call clients.TerminalAccessCheck() done,");
  if (!checked) co_return errs::Errors2{};
  if (checked->contains("context deadline exceeded")) co_return errs::Errors2{errs::Error("终端检测-网络超时"), checked};
  co_return errs::Errors2{errs::wrap("check access failed", *checked), checked};
}

// The resolved and unescaped address of `host`, or the resolution's results.
asio::awaitable<errs::Result<std::string>> controllerAddress(const std::string& host) {
  auto resolved = co_await detail::getCacheIP(host);
  if (!resolved) co_return resolved.error();
  co_return utils::Unicode2utf8(*resolved);
}

// Loads ./servers when the list in memory is empty, so that a write never
// replaces saved entries it has not seen.
errs::MaybeError loadSaved() {
  auto saved = model::GetServer();
  if (!saved) return saved.error();
  return std::nullopt;
}

}  // namespace

namespace detail {

asio::awaitable<errs::Result<std::string>> getCacheIP(std::string host) {
  if (auto cached = model::GetDomain2IPMap(host); !cached.empty()) co_return cached;

  const auto ex = co_await asio::this_coro::executor;
  if (utils::parseIp(host)) {
    asio::post(ex, [host] { model::SetDomain2IPMap(host, host); });
    co_return host;
  }

  asio::ip::tcp::resolver resolver(ex);
  // Every address the system knows for the name, not only those of the
  // address families configured here.
  auto [ec, results] = co_await resolver.async_resolve(host, "", asio::ip::resolver_base::flags(),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return errs::Error("域名解析错误," + ec.message());
  if (results.empty()) co_return host;
  const std::string first = results.begin()->endpoint().address().to_string();
  asio::post(ex, [host, first] { model::SetDomain2IPMap(host, first); });
  co_return first;
}

}  // namespace detail

asio::awaitable<errs::Errors2> ServerAuth(std::string host, int port) {
  try {
    // Refused before anything changes: the controller in use stays as it was.
    if (auto bad = utils::checkPort(port)) co_return both(*bad);
    auto address = co_await controllerAddress(host);
    if (!address) co_return errs::Errors2{errs::Error("域名解析错误"), address.error()};

    // The saved entry keeps the name the user typed; the knock goes to the address.
    if (auto refused = model::SyncServer(host, port)) co_return both(*refused);

    if (auto err = co_await knockAndWait(*address)) co_return both(*err);

    Glog.Debug("call clients.ConnectControl,");
    auto connected = co_await clients::ConnectControl();
    Glog.Debug("call clients.ConnectControl done,");
    if (connected) {
      if (connected->contains("context deadline exceeded"))
        co_return errs::Errors2{errs::Error("连接控制器-网络超时"), connected};
      co_return errs::Errors2{errs::wrap("connect control failed", *connected), connected};
    }

    co_return co_await accessCheck();
  } catch (const std::exception& fault) {
    Glog.Error("recover: {}", fault.what());
  }
  co_return errs::Errors2{};
}

asio::awaitable<errs::Errors2> ServerSYNC(std::string host, int port) {
  try {
    if (auto bad = utils::checkPort(port)) co_return both(*bad);
    auto address = co_await controllerAddress(host);
    if (!address) co_return errs::Errors2{errs::Error("域名解析错误"), address.error()};

    if (auto refused = model::SyncServer(*address, port)) co_return both(*refused);

    if (auto err = co_await knockAndWait(*address)) co_return both(*err);

    // The access check makes the control channel itself when there is none.
    auto checked = co_await accessCheck();
    if (checked.user || checked.detail) co_return checked;
    co_return errs::Errors2{std::nullopt, errs::Error("ip:" + *address)};
  } catch (const std::exception& fault) {
    Glog.Error("recover: {}", fault.what());
  }
  co_return errs::Errors2{};
}

ServerListResult ServerList() {
  try {
    auto saved = model::GetServer();
    if (!saved) return {ServerListResp{}, saved.error()};
    ServerListResp resp;
    resp.Servers.reserve(saved->size());
    for (const auto& s : *saved) resp.Servers.push_back(Server{s.IP, s.Desc, s.Port});
    return {std::move(resp), std::nullopt};
  } catch (const std::exception& fault) {
    Glog.Error("recover : {}", fault.what());
  }
  return {};
}

errs::MaybeError ServerAdd(std::string ip, std::string desc, int port) {
  try {
    if (auto err = loadSaved()) return err;
    return model::AddServer(utils::Unicode2utf8(ip), utils::Unicode2utf8(desc), port);
  } catch (const std::exception& fault) {
    Glog.Error("recover : {}", fault.what());
  }
  return std::nullopt;
}

errs::MaybeError ServerEdit(int index, std::string ip, std::string desc, int port) {
  try {
    if (auto err = loadSaved()) return err;
    auto edited = model::EditServer(index, utils::Unicode2utf8(ip), utils::Unicode2utf8(desc), port);
    if (!edited) return edited.error();
    return std::nullopt;
  } catch (const std::exception& fault) {
    Glog.Error("recover: {}", fault.what());
  }
  return std::nullopt;
}

errs::MaybeError ServerDelete(int index) {
  try {
    if (auto err = loadSaved()) return err;
    auto deleted = model::DelServer(index);
    if (!deleted) return deleted.error();
    return std::nullopt;
  } catch (const std::exception& fault) {
    Glog.Error("recover : {}", fault.what());
  }
  return std::nullopt;
}

}  // namespace tavrel::api
