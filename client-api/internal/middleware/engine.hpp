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
#include "client-api/internal/middleware/waiting_connections.hpp"
#include "client-api/utils/glog/rotating_writer.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::middleware {

namespace http = beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// How long a connection may hold the service without sending a request. A
// real client sends its request at once and keeps an idle connection only
// for the next one; a peer that sends nothing, or a header a byte at a time,
// would otherwise hold a descriptor for as long as it likes.
struct ConnectionLimits {
  // From accept, or from the first byte of a later request on the same
  // connection, to the end of that request (header and body). A handler that
  // takes the connection over gives its peer as long again to prove itself
  // (the websocket session: its first message sealed with the channel key).
  std::chrono::milliseconds requestTimeout{10'000};
  // From an answer to the first byte of the next request on a kept connection.
  std::chrono::milliseconds idleTimeout{60'000};
  // Descriptors kept free below the process's limit. When a new connection's
  // descriptor comes this close to it, or no descriptor is left, the oldest
  // connection that holds nothing under way is closed to make room: one still
  // waiting for a request, or one taken over whose peer has not proven itself
  // yet. The page's own connections and /ping then still get in while other
  // peers hold many.
  int descriptorHeadroom = 64;
};

class Context;
// A step of the chain or a route handler.
using HandlerFunc = std::function<asio::awaitable<void>(Context&)>;

// One request on its way through the chain. Owned by the connection's
// coroutine; handlers only borrow it.
class Context {
 public:
  // `connection` is the engine's record of the connection (null outside a
  // served connection); `limits` those it serves under.
  Context(Request& request, beast::tcp_stream& stream, beast::flat_buffer& buffer,
          const std::vector<HandlerFunc>& handlers, asio::any_io_executor pool,
          WaitingConnections::Entry* connection = nullptr, const ConnectionLimits& limits = {});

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
  // The executor of the work pool (the connection itself runs on a strand of
  // the sockets' io_context), for tasks that may block or must not hold the
  // connection's strand.
  const asio::any_io_executor& pool() const noexcept { return pool_; }
  bool hijacked() const noexcept { return hijacked_; }
  const ConnectionLimits& limits() const noexcept { return limits_; }

  // For a handler that took the connection over and moved its stream into a
  // protocol of its own, whose peer has not yet shown that it may use the
  // service: until Proven(), the connection holds nothing under way and,
  // near the descriptor limit, may be closed to make room like one waiting
  // for a request, by `close` run on the connection's strand. Both on that
  // strand; `close` is dropped when the connection's task ends.
  void ClosableUntilProven(std::function<void()> close);
  void Proven();

  // The status answered, for the access log (101 after an upgrade).
  int status() const noexcept { return hijacked_ ? 101 : static_cast<int>(response_.result_int()); }

 private:
  Request& request_;
  Response response_;
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  const std::vector<HandlerFunc>& handlers_;
  asio::any_io_executor pool_;
  WaitingConnections::Entry* connection_;
  ConnectionLimits limits_;
  std::size_t index_ = static_cast<std::size_t>(-1);
  bool hijacked_ = false;
};

// What one request may make the service hold. The routes take no body, so
// a body past this limit is answered 413 and the connection ends.
inline constexpr std::uint64_t kMaxBodyBytes = 1u << 20;
// The longest request header: request line and fields, and so also each
// field, and the trailer of a chunked body. The routes need a few hundred
// bytes (the page's websocket upgrade is some 160, without cookies); past
// this the request is answered 431 and the connection ends. A peer that
// holds an unfinished header on every descriptor then costs the service tens
// of MiB, and no field reaches the size at which the HTTP library throws
// instead of failing the read (64 KiB).
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

// At the descriptor limit the listening socket stays readable while every
// accept fails, so accepting again at once would spin. The accept loop then
// waits: until a connection of its own ends (a descriptor is free again) or
// for a back-off that doubles from the first to the last value (descriptors
// freed elsewhere in the process).
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{20};
inline constexpr std::chrono::milliseconds kAcceptBackoffLast{1000};

// The longest request target the access log writes; a longer one is cut and
// marked, so a peer cannot make the log grow by its request size.
inline constexpr std::size_t kMaxLoggedTarget = 512;
// `target` as the logs write it: whole up to kMaxLoggedTarget bytes, else its
// first kMaxLoggedTarget bytes followed by "...".
std::string loggedTarget(std::string_view target);

class Engine {
 public:
  // `accessLogFd` receives one line per request (the engine's access log);
  // -1 sends it to standard output. The access logger and the crash guard
  // are the first two steps of the chain.
  explicit Engine(int accessLogFd = -1);
  // The same with the access log written to `accessLog` (the service gives
  // it a size-bounded, rotating writer); null means standard output.
  explicit Engine(std::shared_ptr<glog::Sink> accessLog);
  Engine(const Engine&) = delete;  // the chain refers to the engine
  Engine& operator=(const Engine&) = delete;

  // Replaces the connection limits; before Listen().
  void setLimits(const ConnectionLimits& limits) { limits_ = limits; }
  // Where handlers start work that may block a thread (Context::pool());
  // before Listen(). Without one it is the io_context of the sockets.
  void setWorkExecutor(asio::any_io_executor work) { work_ = std::move(work); }
  // Where accepted connections run, each on a strand of the next executor in
  // turn; before Listen(). Without any, on the io_context given to Listen().
  void setConnectionExecutors(std::vector<asio::any_io_executor> executors) {
    connectionExecutors_ = std::move(executors);
  }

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
  // `acceptStrand` is the accept loop's, told when the connection ends.
  asio::awaitable<void> serve(asio::ip::tcp::socket socket, asio::any_io_executor acceptStrand,
                              std::shared_ptr<WaitingConnections::Entry> entry);
  // The access log's one way out.
  std::function<void(std::string_view)> accessLog_;
  const std::vector<HandlerFunc>& chainFor(const Request& request) const;

  ConnectionLimits limits_;
  std::vector<HandlerFunc> middleware_;
  std::map<std::string, HandlerFunc, std::less<>> routes_;
  // Built once by Listen(): the middleware followed by the route handler.
  std::map<std::string, std::vector<HandlerFunc>, std::less<>> chains_;
  std::vector<HandlerFunc> notFound_;
  unsigned short port_ = 0;
  std::vector<asio::any_io_executor> connectionExecutors_;
  std::size_t nextConnection_ = 0;  // on the accept loop's strand only
  asio::any_io_executor work_;      // Context::pool(); the listening io_context when none was set
  // What a connection that ends tells the accept loop. Shared with the
  // loop and the connections (which may outlive the engine while their
  // io_context is torn down); used on the accept loop's strand only. The
  // engine keeps no executor of that strand: it may outlive the io_context.
  struct AcceptWake {
    asio::steady_timer* timer = nullptr;  // the loop's back-off, null when it is not running
    bool connectionEnded = false;         // since the loop last tried to accept
    WaitingConnections waiting;           // the connections that may be closed to make room
  };
  std::shared_ptr<AcceptWake> acceptWake_;
};

// Writes `text` to standard error as one plain line, not through the
// logger, after the local date and time ("2024/07/19 10:15:30 text").
void stderrLine(std::string_view text);

}  // namespace tavrel::middleware
