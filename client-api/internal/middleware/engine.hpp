#pragma once
// The sidecar's small HTTP engine: GET routes, a middleware chain that every
// request runs through (also requests without a route), an access log and a
// crash guard. Each connection runs on a coroutine of its own on a strand;
// a handler that takes the connection over (the websocket upgrade) keeps
// that coroutine until it returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::middleware {

namespace http = beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class Context;
// A step of the chain or a route handler.
using HandlerFunc = std::function<asio::awaitable<void>(Context&)>;

// One request on its way through the chain. Owned by the connection's
// coroutine; handlers only borrow it.
class Context {
 public:
  Context(Request& request, beast::tcp_stream& stream, beast::flat_buffer& buffer,
          const std::vector<HandlerFunc>& handlers, asio::any_io_executor pool);

  Request& request() noexcept { return request_; }
  Response& response() noexcept { return response_; }
  // The request header `name`, empty when absent.
  std::string_view header(std::string_view name) const;

  // Runs the rest of the chain; returns when it has finished.
  asio::awaitable<void> Next();
  // Stops the chain: no later step runs.
  void Abort() noexcept;
  void AbortWithStatus(http::status status);
  bool aborted() const noexcept;

  // The connection, for a handler that takes it over (websocket upgrade):
  // after Hijack() the engine writes no response and ends the connection's
  // loop once the chain has returned.
  beast::tcp_stream& stream() noexcept { return stream_; }
  beast::flat_buffer& buffer() noexcept { return buffer_; }
  void Hijack() noexcept { hijacked_ = true; }
  // The executor of the whole thread pool (the connection itself runs on a
  // strand), for tasks that must not hold the connection's strand.
  const asio::any_io_executor& pool() const noexcept { return pool_; }
  bool hijacked() const noexcept { return hijacked_; }

  // The status answered, for the access log (101 after an upgrade).
  int status() const noexcept { return hijacked_ ? 101 : static_cast<int>(response_.result_int()); }

 private:
  Request& request_;
  Response response_;
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  const std::vector<HandlerFunc>& handlers_;
  asio::any_io_executor pool_;
  std::size_t index_ = static_cast<std::size_t>(-1);
  bool hijacked_ = false;
};

// What one request may make the service hold. The routes take no body, so
// a body past this limit is answered 413 and the connection ends; headers
// are bounded by the parser's own limit.
inline constexpr std::uint64_t kMaxBodyBytes = 1u << 20;

// At the descriptor limit the listening socket stays readable while every
// accept fails, so accepting again at once would spin. The accept loop then
// waits: until a connection of its own ends (a descriptor is free again) or
// for a back-off that doubles from the first to the last value (descriptors
// freed elsewhere in the process).
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{20};
inline constexpr std::chrono::milliseconds kAcceptBackoffLast{1000};

class Engine {
 public:
  // `accessLogFd` receives one line per request (the engine's access log);
  // -1 sends it to standard output. The access logger and the crash guard
  // are the first two steps of the chain.
  explicit Engine(int accessLogFd = -1);

  // Appends a step to the chain of every request.
  void Use(HandlerFunc step);
  void GET(std::string path, HandlerFunc handler);

  // Binds and listens on "host:port" (an IPv4 or IPv6 literal and a decimal
  // port) and starts accepting on `ioc`. Returns the failure of the bind or
  // listen; the engine must outlive `ioc`'s run.
  errs::MaybeError Listen(asio::io_context& ioc, std::string_view address);
  // The port actually bound (useful with port 0).
  unsigned short port() const noexcept { return port_; }

 private:
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor acceptor);
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  const std::vector<HandlerFunc>& chainFor(const Request& request) const;

  int accessLogFd_;
  std::vector<HandlerFunc> middleware_;
  std::map<std::string, HandlerFunc, std::less<>> routes_;
  // Built once by Listen(): the middleware followed by the route handler.
  std::map<std::string, std::vector<HandlerFunc>, std::less<>> chains_;
  std::vector<HandlerFunc> notFound_;
  unsigned short port_ = 0;
  asio::any_io_executor pool_;
  // What a connection that ends tells the accept loop. Shared with the
  // loop and the connections (which may outlive the engine while their
  // io_context is torn down); used on the accept loop's strand only.
  struct AcceptWake {
    asio::steady_timer* timer = nullptr;  // the loop's back-off, null when it is not running
    bool connectionEnded = false;         // since the loop last tried to accept
  };
  asio::any_io_executor acceptStrand_;
  std::shared_ptr<AcceptWake> acceptWake_;
};

// The local date and time that starts plain lines on standard error
// ("2024/07/19 10:15:30").
std::string stderrStamp();

}  // namespace tavrel::middleware
