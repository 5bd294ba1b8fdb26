#include "client-api/internal/middleware/engine.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <climits>
#include <exception>
#include <tuple>

#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/platform/platform.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/duration.hpp"

namespace tavrel::middleware {
namespace {

using tcp = asio::ip::tcp;
constexpr std::size_t abortIndex = static_cast<std::size_t>(-1) / 2;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;

// How long a connection refused for its size is still read (and discarded)
// after the answer, so that the peer sees the answer instead of a reset.
constexpr std::chrono::seconds refusedDrainTime{2};

// Accept failures that mean "no descriptor or buffer right now" rather than
// a problem of the one connection being accepted.
bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Any account of the machine can reach a loopback port, and the channel key
// is the same for every installation: only the programs of the account the
// service runs as may drive its session. A peer whose owner cannot be found
// is refused too.
template <class Socket>
bool fromOwnAccount(const Socket& socket) {
  beast::error_code peerError, localError;
  const tcp::endpoint peer = socket.remote_endpoint(peerError);
  const tcp::endpoint local = socket.local_endpoint(localError);
  if (peerError || localError) return false;
  const platform::Platform& system = platform::current();
  const auto owner = system.loopbackPeerOwner(peer, local);
  if (!owner) {
    glog::Glog.Warning("refused a connection from port {}: {}", peer.port(), owner.error().message());
    return false;
  }
  if (*owner != system.ownAccount()) {
    glog::Glog.Warning("refused a connection from port {}: it belongs to uid {}", peer.port(), *owner);
    return false;
  }
  return true;
}

// A plain-text error answer that ends the connection.
Response closingAnswer(http::status status, std::string_view text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

std::string localStamp(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

void writeAll(int fd, std::string_view line) {
  // Lines are short and the file is opened for appending, so one write keeps
  // lines of concurrent requests whole.
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The engine's access log: one line per request once its chain has run.
asio::awaitable<void> accessLogger(const std::function<void(std::string_view)>& log, Context& c) {
  const auto start = std::chrono::steady_clock::now();
  std::string client;
  beast::error_code ec;
  const auto peer = c.stream().socket().remote_endpoint(ec);
  if (!ec) client = peer.address().to_string();
  const std::string method(c.request().method_string());
  const std::string target = loggedTarget(c.request().target());
  co_await c.Next();
  const auto latency = std::chrono::steady_clock::now() - start;
  log(fmt::format("[HTTP] {} | {:3d} | {:>12} | {:>15} | {:<7} \"{}\"\n", localStamp("%Y/%m/%d - %H:%M:%S"),
                           c.status(), base::formatDuration(latency), client, method, target));
}

// The crash guard: a handler's fault becomes a 500 answer and a report on
// standard error instead of ending the process.
asio::awaitable<void> crashGuard(Context& c) {
  std::string fault;
  try {
    co_await c.Next();
    co_return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  std::fputs(fmt::format("[Recovery] {} panic recovered:\n{}\n", localStamp("%Y/%m/%d - %H:%M:%S"), fault).c_str(),
             stderr);
  if (!c.hijacked()) {
    c.response() = Response{};
    c.AbortWithStatus(http::status::internal_server_error);
  } else {
    c.Abort();
  }
}

asio::awaitable<void> notFound(Context& c) {
  c.response().result(http::status::not_found);
  c.response().set(http::field::content_type, "text/plain");
  c.response().body() = "404 page not found";
  co_return;
}

void reportTaskFault(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    stderrLine(std::string("http connection: ") + ex.what());
  } catch (...) {
  }
}

// Answers a request refused for its size and ends the connection. The peer
// may still be sending the rest: it is read and dropped for a while, so that
// closing with unread bytes does not reset the connection before the peer
// has read the answer.
asio::awaitable<void> refuseForSize(beast::tcp_stream& stream, http::status status, std::string_view text) {
  Response refusal = closingAnswer(status, text);
  co_await http::async_write(stream, refusal, asTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(base::clock().waitFor(refusedDrainTime));
  for (;;) {
    char sink[16 * 1024];
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), asTuple);
    if (rec) break;
  }
}

// Reads a request's header into `parser`. The parser bounds the part of a
// header it has not taken yet, but takes each whole field as soon as it has
// arrived: a peer whose pieces each end just inside the next field would get
// any amount past it. So the bytes it takes are counted here as well.
asio::awaitable<beast::error_code> readHeader(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                              http::request_parser<http::string_body>& parser) {
  std::size_t taken = 0;
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      taken += used;
      if (parser.is_header_done() || ec != http::error::need_more) co_return ec;
      if (taken + buffer.size() >= kMaxHeaderBytes) co_return http::error::header_limit;
    }
    // In steps, so that a connection that sends little holds little.
    const std::size_t room = kMaxHeaderBytes - taken - buffer.size();
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(std::min<std::size_t>(room, 4096)), asTuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      beast::error_code cut;
      parser.put_eof(cut);  // a header cut short
      co_return cut;
    }
    if (ec) co_return ec;
  }
}

// Whether a connection waits in the listening socket's queue.
bool listenerReadable(tcp::acceptor& acceptor) {
  pollfd listener{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

// The descriptor number from which the accept loop makes room: the limit of
// open descriptors less the headroom (none for an unlimited process).
int roomDescriptor(int headroom) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
    return INT_MAX;
  return static_cast<int>(limit.rlim_cur) - headroom;
}

}  // namespace

void stderrLine(std::string_view text) {
  std::fputs(fmt::format("{} {}\n", localStamp("%Y/%m/%d %H:%M:%S"), text).c_str(), stderr);
}

std::string loggedTarget(std::string_view target) {
  if (target.size() <= kMaxLoggedTarget) return std::string(target);
  return std::string(target.substr(0, kMaxLoggedTarget)) + "...";
}


Context::Context(Request& request, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                 const std::vector<HandlerFunc>& handlers, asio::any_io_executor pool,
                 WaitingConnections::Entry* connection, const ConnectionLimits& limits)
    : request_(request),
      stream_(stream),
      buffer_(buffer),
      handlers_(handlers),
      pool_(std::move(pool)),
      connection_(connection),
      limits_(limits) {
  response_.result(http::status::ok);
}

void Context::ClosableUntilProven(std::function<void()> close) {
  if (!connection_) return;
  connection_->close = std::move(close);
  connection_->setClosable(true);
}

void Context::Proven() {
  if (connection_) connection_->setClosable(false);
}

std::string_view Context::header(std::string_view name) const {
  const auto it = request_.find(name);
  return it == request_.end() ? std::string_view{} : std::string_view(it->value());
}

asio::awaitable<void> Context::Next() {
  ++index_;
  while (index_ < handlers_.size()) {
    co_await handlers_[index_](*this);
    ++index_;
  }
}

void Context::Abort() noexcept { index_ = abortIndex; }

void Context::AbortWithStatus(http::status status) {
  response_.result(status);
  Abort();
}

bool Context::aborted() const noexcept { return index_ >= abortIndex; }

Engine::Engine(int accessLogFd) : Engine(std::shared_ptr<glog::Sink>()) {
  const int fd = accessLogFd < 0 ? STDOUT_FILENO : accessLogFd;
  accessLog_ = [fd](std::string_view line) { writeAll(fd, line); };
}

Engine::Engine(std::shared_ptr<glog::Sink> accessLog) {
  if (accessLog)
    accessLog_ = [sink = std::move(accessLog)](std::string_view line) { (void)sink->write(line); };
  else
    accessLog_ = [](std::string_view line) { writeAll(STDOUT_FILENO, line); };
  middleware_.push_back([this](Context& c) { return accessLogger(accessLog_, c); });
  middleware_.push_back([](Context& c) { return crashGuard(c); });
}

void Engine::Use(HandlerFunc step) { middleware_.push_back(std::move(step)); }

void Engine::GET(std::string path, HandlerFunc handler) { routes_[std::move(path)] = std::move(handler); }

const std::vector<HandlerFunc>& Engine::chainFor(const Request& request) const {
  if (request.method() == http::verb::get) {
    std::string_view path = request.target();
    path = path.substr(0, path.find('?'));
    if (auto it = chains_.find(path); it != chains_.end()) return it->second;
  }
  return notFound_;
}

errs::MaybeError Engine::Listen(asio::io_context& ioc, std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return errs::Error("listen tcp: address " + std::string(address) + ": missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  unsigned long port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() || port > 65535)
    return errs::Error("listen tcp: address " + std::string(portText) + ": invalid port");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  const auto fail = [&](const char* step, const beast::error_code& e) {
    return errs::Error("listen tcp " + std::string(address) + ": " + step + ": " + e.message());
  };
  beast::error_code e;
  const auto ip = asio::ip::make_address(std::string(host), e);
  if (e) return errs::Error("listen tcp: lookup " + std::string(host) + ": no such host");
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  const asio::any_io_executor acceptStrand = asio::make_strand(ioc);
  acceptWake_ = std::make_shared<AcceptWake>();
  tcp::acceptor acceptor(acceptStrand);
  if (acceptor.open(endpoint.protocol(), e); e) return fail("socket", e);
  if (acceptor.set_option(asio::socket_base::reuse_address(true), e); e) return fail("setsockopt", e);
  if (acceptor.bind(endpoint, e); e) return fail("bind", e);
  if (acceptor.listen(asio::socket_base::max_listen_connections, e); e) return fail("listen", e);
  port_ = acceptor.local_endpoint().port();
  if (connectionExecutors_.empty()) connectionExecutors_.push_back(ioc.get_executor());
  if (!work_) work_ = ioc.get_executor();

  chains_.clear();
  for (const auto& [path, handler] : routes_) {
    auto chain = middleware_;
    chain.push_back(handler);
    chains_.emplace(path, std::move(chain));
  }
  notFound_ = middleware_;
  notFound_.push_back([](Context& c) { return notFound(c); });

  asio::co_spawn(acceptStrand, acceptLoop(std::move(acceptor)), reportTaskFault);
  return std::nullopt;
}

asio::awaitable<void> Engine::acceptLoop(tcp::acceptor acceptor) {
  const auto wakeState = acceptWake_;
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  asio::steady_timer wake(strand);
  wakeState->timer = &wake;
  struct Unpublish {
    AcceptWake& state;
    ~Unpublish() {
      state.timer = nullptr;
      // The entries hold their connections' strands, which must not outlive
      // the io_context; the engine (and this state) may.
      state.waiting.clear();
    }
  } unpublish{*wakeState};
  const int makeRoomFrom = roomDescriptor(limits_.descriptorHeadroom);
  const auto first = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kAcceptBackoffFirst);
  const auto last = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kAcceptBackoffLast);
  auto backoff = first;
  // Told on standard error once each time every connection is in use and
  // none may be closed to make room, until an accept succeeds again.
  bool toldFull = false;
  for (;;) {
    const auto& runsOn = connectionExecutors_[nextConnection_++ % connectionExecutors_.size()];
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(runsOn), asTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!outOfDescriptors(ec)) continue;
      // The kernel refuses an accept for want of a descriptor before it looks
      // at the queue, so this also comes right after the last descriptor was
      // taken, with no connection waiting. Room is made all the same, so that
      // the next connection finds a descriptor, but not by closing the one
      // just accepted, which has not had its chance to send its request yet.
      const bool connectionQueued = listenerReadable(acceptor);
      const auto spare = connectionQueued ? std::nullopt : wakeState->waiting.newest();
      if (!wakeState->waiting.closeOldest(spare) && connectionQueued && !toldFull) {
        toldFull = true;
        stderrLine("http: accept: " + ec.message() + "; every connection is in use, waiting for one to end");
      }
      // A connection that ends (the one just closed, or any other) cuts the
      // wait short; so does the first connection to arrive when none was
      // queued.
      if (!wakeState->connectionEnded) {
        wake.expires_after(base::clock().waitFor(backoff));
        if (connectionQueued)
          co_await wake.async_wait(asTuple);
        else
          co_await (wake.async_wait(asTuple) || acceptor.async_wait(tcp::acceptor::wait_read, asTuple));
        backoff = std::min(backoff * 2, last);
      }
      wakeState->connectionEnded = false;
      continue;
    }
    backoff = first;
    toldFull = false;
    wakeState->connectionEnded = false;
    if (!fromOwnAccount(socket)) continue;  // closed as it goes out of scope
    auto executor = socket.get_executor();
    if (socket.native_handle() >= makeRoomFrom) wakeState->waiting.closeOldest();
    auto entry = wakeState->waiting.add(executor);
    asio::co_spawn(executor, serve(std::move(socket), strand, std::move(entry)), reportTaskFault);
  }
}

asio::awaitable<void> Engine::serve(tcp::socket socket, asio::any_io_executor acceptStrand,
                                    std::shared_ptr<WaitingConnections::Entry> entry) {
  // Tells the accept loop that a descriptor is free again. Declared first,
  // so it runs after the connection's descriptor is closed.
  struct Ended {
    std::shared_ptr<AcceptWake> state;
    asio::any_io_executor strand;
    std::uint64_t id;
    ~Ended() {
      asio::post(strand, [state = state, id = id] {
        state->waiting.remove(id);
        state->connectionEnded = true;
        if (state->timer) state->timer->cancel();
      });
    }
  } ended{acceptWake_, std::move(acceptStrand), entry->id};
  beast::tcp_stream stream(std::move(socket));
  // How the accept loop may close the connection, while it exists.
  struct Published {
    WaitingConnections::Entry& entry;
    ~Published() {
      entry.setClosable(false);
      entry.close = nullptr;
    }
  } published{*entry};
  entry->close = [&stream] { stream.close(); };
  // Bounded by the header limit: a request's header (or a chunked body's
  // trailer) must fit whole; a body passes through it.
  beast::flat_buffer buffer(kMaxHeaderBytes);
  for (bool firstRequest = true;; firstRequest = false) {
    // A kept connection may wait for its next request for the idle time;
    // from its first byte (or from accept) the request has the request time.
    entry->setClosable(true);
    if (!firstRequest && buffer.size() == 0) {
      stream.expires_after(base::clock().waitFor(limits_.idleTimeout));
      auto [iec, in] = co_await stream.async_read_some(buffer.prepare(4096), asTuple);
      if (iec) break;
      buffer.commit(in);
    }
    stream.expires_after(base::clock().waitFor(limits_.requestTimeout));
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    beast::error_code ec = co_await readHeader(stream, buffer, parser);
    if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, asTuple);
    entry->setClosable(false);
    // Handlers take as long as their work takes; a websocket has its own bounds.
    stream.expires_never();
    // A refused connection holds nothing under way while its answer goes out
    // and the rest of its request is read away.
    if (ec == http::error::body_limit) {
      entry->setClosable(true);
      co_await refuseForSize(stream, http::status::payload_too_large, "413 Request Entity Too Large");
      co_return;
    }
    // A header past the limit, or a chunk's line or a trailer that does not
    // fit in the buffer with it.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      entry->setClosable(true);
      co_await refuseForSize(stream, http::status::request_header_fields_too_large,
                            "431 Request Header Fields Too Large");
      co_return;
    }
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted && ec != beast::error::timeout && stream.socket().is_open()) {
        Response bad = closingAnswer(http::status::bad_request, "400 Bad Request");
        co_await http::async_write(stream, bad, asTuple);
      }
      break;
    }
    Request request = parser.release();
    Context context(request, stream, buffer, chainFor(request), work_, entry.get(), limits_);
    co_await context.Next();
    if (context.hijacked()) co_return;

    Response& response = context.response();
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    const bool keepAlive = response.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, response, asTuple);
    if (wec || !keepAlive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace tavrel::middleware
