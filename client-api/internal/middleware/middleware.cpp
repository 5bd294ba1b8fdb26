/*
 * Checks, answers or logs a request before the rest of its chain runs. Each step is a coroutine
 * that either awaits c.Next(), which runs what follows, or calls AbortWithStatus and returns, so
 * that nothing after it runs. Code placed after Next sees the request once the rest of the chain
 * is done.
 */
#include "client-api/internal/middleware/middleware.hpp"

#include <chrono>
#include <string>

#include "client-api/internal/middleware/origin_rule.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "pkg/base/duration.hpp"

namespace tavrel::middleware {

using glog::Glog;

asio::awaitable<void> LoopbackHost(Context& c) {
  beast::error_code ec;
  // The port is read from the accepted socket, so the check follows whatever port the service was
  // bound to. When it cannot be read, ec is set and the request is refused.
  const auto local = c.stream().socket().local_endpoint(ec);
  if (!ec && c.request().count(http::field::host) == 1 && hostAllowed(c.header("Host"), local.port())) {
    co_await c.Next();
    co_return;
  }
  auto& res = c.response();
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "403 Forbidden";
  c.AbortWithStatus(http::status::forbidden);
}

asio::awaitable<void> Cors(Context& c) {
  const std::string origin(c.header("Origin"));
  Glog.Debug("origin: {}\n", origin);
  if (!origin.empty()) {
    auto& res = c.response();
    res.set("Access-Control-Allow-Origin", "*");
    res.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
    res.set("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept, Authorization, token");
    res.set("Access-Control-Expose-Headers",
            "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
            "Content-Language, Content-Type");
    res.set("Access-Control-Allow-Credentials", "true");
  }
  const std::string method(c.request().method_string());
  Glog.Debug("method: {}\n", method);
  if (method == "OPTIONS") {
    Glog.Debug("\"option\": {}\n", "option");
    c.AbortWithStatus(http::status::no_content);
    co_return;
  }
  co_await c.Next();
}

asio::awaitable<void> LoggerMiddleware(Context& c) {
  const auto start = std::chrono::steady_clock::now();
  const std::string body = std::move(c.request().body());
  // A moved-from string has unspecified content; clear() makes it surely empty, so the steps after
  // this one read no body.
  c.request().body().clear();
  const std::string method(c.request().method_string());
  const std::string uri = loggedTarget(c.request().target());
  const std::string shownBody = body.empty() ? std::string() : "[" + std::to_string(body.size()) + " bytes]";
  Glog.Info("Request: {} {} {}\n", method, uri, shownBody);
  // An exception from a later step passes through here, and then no Response line is logged.
  co_await c.Next();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  Glog.Info("Response: {} {} {} ({})\n", method, uri, "-", base::formatDuration(elapsed));
}

}  // namespace tavrel::middleware
