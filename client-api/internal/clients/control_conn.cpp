#include "client-api/internal/clients/control_conn.hpp"

#include <openssl/ssl.h>

#include <array>
#include <cctype>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/channel.hpp>

#include <fmt/format.h>

#include "client-api/internal/clients/control_channel.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/strand.hpp"

namespace tavrel::clients {
namespace {

using asio::use_awaitable;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;

using base::onStrand;

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The dial's shared state with its deadline watcher. The watcher closes the
// socket and cancels the lookup when the deadline passes first; the dial and
// the watcher both run on the connection's strand, so `done` and `expired`
// need no lock.
struct DialState {
  DialState(asio::any_io_executor ex, Duration wait) : timer(ex, wait), resolver(ex) {}
  asio::steady_timer timer;
  asio::ip::tcp::resolver resolver;
  TlsStream* stream = nullptr;
  bool done = false;
  bool expired = false;
};

asio::awaitable<void> watchDeadline(std::shared_ptr<DialState> st) {
  auto [ec] = co_await st->timer.async_wait(asTuple);
  if (ec || st->done) co_return;
  st->expired = true;
  st->resolver.cancel();
  boost::system::error_code ignored;
  st->stream->lowest_layer().close(ignored);
}

// A connection that ends before its reply (the controller closed it, or sent
// a header that poisons the stream) ends the wait at once; to the caller it is
// the same loss as a reply that never came, so it reads as the time-out, with
// the cause kept: the user interface counts time-outs to tell the user the
// controller is unreachable.
errs::Error endedEarly(const errs::Error& cause) { return errs::wrap("read timeout", cause); }

// A failed write as the transport reports it. A write that ran out of time
// reads like every other time-out of the network, which the user interface
// tells the user as such.
errs::Error writeError(const boost::system::error_code& ec) {
  return errs::Error(ec == asio::error::timed_out ? std::string("write: i/o timeout") : "write: " + ec.message());
}

std::mutex injectedWriteLock;
std::optional<boost::system::error_code> injectedWriteFault;  // guarded by injectedWriteLock

std::optional<boost::system::error_code> takeInjectedWriteFault() {
  std::lock_guard lock(injectedWriteLock);
  return std::exchange(injectedWriteFault, std::nullopt);
}

std::mutex stubPeerLock;
std::shared_ptr<const detail::StubPeer> stubPeer;  // guarded by stubPeerLock

}  // namespace

struct Connect::ReplyQueue {
  // One slot: the reply, or an end marker (null frame) when the reader stopped.
  explicit ReplyQueue(const asio::any_io_executor& ex) : chan(ex, 1) {}
  asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<detail::message>)> chan;
};

// ---------------------------------------------------------------------------
// Dialer

void ConnPool::Init(std::string host, std::uint16_t port, std::shared_ptr<asio::ssl::context> tlsCfg,
                    std::string sn) {
  host_ = std::move(host);
  port_ = port;
  // An IPv6 literal needs brackets to stay readable as host and port.
  addr_ = host_.empty() ? std::string()
                        : (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
                              std::to_string(port_);
  tlsCfg_ = std::move(tlsCfg);
  sn_ = std::move(sn);
}

asio::awaitable<errs::Result<std::unique_ptr<TlsStream>>> ConnPool::Dial(
    asio::strand<asio::any_io_executor> strand) {
  // The deadline watcher and the dial's own steps must not run at the same
  // time: both run on the connection's strand.
  co_return co_await onStrand(strand, dialOnStrand(strand));
}

asio::awaitable<errs::Result<std::unique_ptr<TlsStream>>> ConnPool::dialOnStrand(asio::any_io_executor ex) {
  if (addr_.empty() || !tlsCfg_) co_return errs::Error("host no available");
  auto stream = std::make_unique<TlsStream>(ex, *tlsCfg_);
  // The controller must show a certificate of the configured authority that
  // names the address dialled; SNI only for names, never for IP literals.
  stream->set_verify_mode(asio::ssl::verify_peer);
  stream->set_verify_callback(asio::ssl::host_name_verification(host_));
  if (!isIpLiteral(host_)) SSL_set_tlsext_host_name(stream->native_handle(), host_.c_str());

  auto st = std::make_shared<DialState>(ex, base::clock().waitFor(kDialTimeout));
  st->stream = stream.get();
  asio::co_spawn(ex, watchDeadline(st), asio::detached);
  const auto finish = [&] {
    st->done = true;
    st->timer.cancel();
  };

  auto [rec, endpoints] = co_await st->resolver.async_resolve(host_, std::to_string(port_), asTuple);
  if (rec || st->expired) {
    finish();
    if (st->expired) co_return errs::Error(fmt::format("dial tcp {}: i/o timeout", addr_));
    co_return errs::Error(fmt::format("dial tcp: lookup {}: {}", host_, rec.message()));
  }
  auto [cec, ep] = co_await asio::async_connect(stream->lowest_layer(), endpoints, asTuple);
  if (cec || st->expired) {
    finish();
    if (st->expired) co_return errs::Error(fmt::format("dial tcp {}: i/o timeout", addr_));
    co_return errs::Error(fmt::format("dial tcp {}: connect: {}", addr_, cec.message()));
  }
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, asTuple);
  finish();
  if (st->expired) co_return errs::Error("context deadline exceeded");
  if (hec) co_return errs::Error(fmt::format("tls handshake with {}: {}", addr_, hec.message()));
  co_return std::move(stream);
}

asio::awaitable<errs::Result<std::shared_ptr<Connect>>> ConnPool::Get(asio::any_io_executor ex) {
  auto strand = asio::make_strand(ex);
  auto raw = co_await Dial(strand);
  if (!raw.ok()) co_return raw.error();
  reached_.store(true);
  co_return std::make_shared<Connect>(strand, std::move(raw.value()), sn_);
}

// ---------------------------------------------------------------------------
// Connection

Connect::Connect(asio::strand<asio::any_io_executor> strand, std::unique_ptr<TlsStream> raw, std::string sn)
    : strand_(std::move(strand)),
      raw_(std::move(raw)),
      sn_(std::move(sn)),
      queue_(std::make_unique<ReplyQueue>(strand_)) {}

Connect::~Connect() {
  // The reader task holds the connection while it runs, so nothing else
  // touches the socket by now.
  if (raw_ && !isClosed_.exchange(true)) closeOnStrand();
}

void Connect::closeOnStrand() {
  if (!raw_) return;
  auto& socket = raw_->next_layer();
  boost::system::error_code ec;
  // Closing a socket with unread bytes (session tickets the controller sent
  // after the handshake, say) resets the connection, and a reset may cost the
  // controller the frame we just wrote. Drop what has arrived first.
  socket.non_blocking(true, ec);
  std::array<char, kReadChunk> unread{};
  while (!ec && socket.available(ec) > 0 && !ec) socket.read_some(asio::buffer(unread), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

errs::MaybeError Connect::Close() {
  if (isClosed_.exchange(true)) return std::nullopt;
  if (raw_) asio::dispatch(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
  return std::nullopt;
}

void Connect::resetOnStrand() {
  isClosed_.store(true);
  auto& socket = raw_->next_layer();
  boost::system::error_code ec;
  // A reset rather than a close: a close would leave the kernel trying to
  // deliver what the socket still holds of the frame, to a controller that
  // does not read it.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

asio::awaitable<boost::system::error_code> Connect::writeWithin(const std::string& bytes, Duration timeout) {
  // Without a deadline, a controller that stops reading would hold the
  // write, and with it the request, its frame and the connection, for good:
  // TCP only waits for room.
  asio::steady_timer timer(strand_, base::clock().waitFor(timeout));
  auto [order, ec, n, timerEc] =
      co_await asio::experimental::make_parallel_group(asio::async_write(*raw_, asio::buffer(bytes), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)n;
  // A frame the socket took whole has gone out, even when the time ran out
  // in the same moment: the late cancel found nothing left to stop.
  if (!ec) co_return ec;
  if (order[0] == 1 && !timerEc && ec == asio::error::operation_aborted) {
    resetOnStrand();
    co_return asio::error::timed_out;
  }
  co_return ec;
}

asio::awaitable<errs::MaybeError> Connect::writeOnStrand(std::string bytes, Duration timeout) {
  if (stub_ && !isClosed_.load()) {
    stubPending_ += (*stub_)(bytes);
    co_return std::nullopt;
  }
  if (!raw_ || isClosed_.load()) co_return errs::Error("write: use of closed network connection");
  if (auto ec = co_await writeWithin(bytes, timeout)) co_return writeError(ec);
  co_return std::nullopt;
}

asio::awaitable<errs::MaybeError> Connect::writeFrame(detail::message& frame, std::optional<Duration> timeout) {
  co_return co_await onStrand(strand_, writeOnStrand(frame.Marshal(), timeout.value_or(kDefaultReplyWait)));
}

void Connect::readerEnded(errs::Error why) {
  if (!ended_) ended_ = std::move(why);
  Close();
  // Wakes a waiting readReply; a reply already queued is taken first.
  queue_->chan.try_send(boost::system::error_code{}, nullptr);
}

asio::awaitable<void> Connect::readLoop() {
  auto self = shared_from_this();
  std::optional<errs::Error> fault;
  auto buffer = newControlBuffer(
      [this](detail::message m) {
        if (!waiting_ || m.Type == kTypePing) return;
        // A frame that finds the slot taken is dropped: the reader never blocks.
        queue_->chan.try_send(boost::system::error_code{}, std::make_shared<detail::message>(std::move(m)));
      },
      [&fault](const errs::Error& e) { fault = e; });
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    auto [ec, n] = co_await raw_->async_read_some(asio::buffer(chunk), asTuple);
    if (n > 0) {
      buffer.Write(std::string_view(chunk.data(), n));
      // A corrupt or oversize header poisons the stream: end the connection.
      if (buffer.hasError()) {
        readerEnded(fault ? *fault : errs::Error("corrupt frame"));
        co_return;
      }
    }
    if (ec) {
      readerEnded(errs::wrap("connection closed before the reply", errs::Error(ec.message())));
      co_return;
    }
  }
}

errs::Result<detail::message> Connect::readStubReply() {
  // What the peer answered is all there will be: read it through the same
  // frame reader as a socket's bytes, and without a reply it is the time-out.
  std::optional<detail::message> first;
  std::optional<errs::Error> fault;
  auto buffer = newControlBuffer(
      [&first](detail::message m) {
        if (!first && m.Type != kTypePing) first = std::move(m);
      },
      [&fault](const errs::Error& e) { fault = e; });
  buffer.Write(std::exchange(stubPending_, std::string()));
  if (first) return std::move(*first);
  if (buffer.hasError()) return endedEarly(fault ? *fault : errs::Error("corrupt frame"));
  return errs::Error("read timeout");
}

asio::awaitable<errs::Result<detail::message>> Connect::readReplyOnStrand(Duration timeout) {
  if (stub_) co_return readStubReply();
  if (!raw_) co_return errs::Error("read: use of closed network connection");
  if (!readerStarted_) {
    readerStarted_ = true;
    asio::co_spawn(strand_, readLoop(), asio::detached);
  }
  if (ended_) co_return endedEarly(*ended_);
  waiting_ = true;
  struct StopWaiting {
    bool& flag;
    ~StopWaiting() { flag = false; }
  } stop{waiting_};

  using namespace asio::experimental::awaitable_operators;
  auto wait = timeout;
  for (;;) {
    asio::steady_timer timer(strand_, base::clock().waitFor(wait));
    auto r = co_await (queue_->chan.async_receive(asTuple) || timer.async_wait(asTuple));
    if (r.index() == 0) {
      auto [ec, frame] = std::get<0>(std::move(r));
      if (ec) co_return errs::Error("read reply: " + ec.message());
      if (!frame) co_return endedEarly(ended_ ? *ended_ : errs::Error("connection closed before the reply"));
      co_return std::move(*frame);
    }
    if (auto [ec] = std::get<1>(r); ec) co_return errs::Error("read reply: " + ec.message());
    if (tryCount_ <= 0) co_return errs::Error("read timeout");
    --tryCount_;
    wait = std::chrono::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() / 2);
  }
}

asio::awaitable<errs::Result<detail::message>> Connect::readReply(std::optional<Duration> timeout) {
  co_return co_await onStrand(strand_, readReplyOnStrand(timeout.value_or(kDefaultReplyWait)));
}

asio::awaitable<errs::Result<Map>> Connect::sendOnStrand(Map req, std::optional<Duration> timeout) {
  const Duration wait = timeout.value_or(kDefaultReplyWait);
  req.Set("token", GetToken());
  const auto pool = detail::sharedControlPool();
  req.Set("sn", pool ? pool->sn() : std::string());

  // A request that cannot be written as JSON still goes out, with an empty body.
  detail::message frame;
  frame.Type = kTypeMethod;
  frame.Data = req.AsJSON();
  const std::string bytes = frame.Marshal();
  if (stub_ && !isClosed_.load()) {
    stubPending_ += (*stub_)(bytes);
  } else {
    if (!raw_ || isClosed_.load()) {
      co_return errs::wrap("raw.Write: connect write", errs::Error("use of closed network connection"));
    }
    boost::system::error_code ec;
    if (auto injected = takeInjectedWriteFault()) {
      ec = *injected;
    } else {
      ec = co_await writeWithin(bytes, wait);
    }
    if (ec) {
      glog::Glog.Error("[SendCustomMessage] => conn.raw.Write: {}", writeError(ec).message());
      // Only an aborted connection is worth a second try on a fresh one. The
      // controller software on Windows reports it as WSAECONNABORTED; its POSIX
      // counterpart is ECONNABORTED.
      if (ec != asio::error::connection_aborted) {
        co_return errs::wrap("raw.Write: connect write", writeError(ec));
      }
      closeOnStrand();
      auto fresh = co_await detail::getControlConnect(strand_);
      if (!fresh.ok()) co_return errs::wrap("reconnect failed", fresh.error());
      auto& other = *fresh.value();
      other.isClosed_.store(true);
      raw_ = std::move(other.raw_);
      isClosed_.store(false);
      if (auto ec2 = co_await writeWithin(bytes, wait))
        co_return errs::wrap("raw.Write retry: connect write", writeError(ec2));
    }
  }

  auto reply = co_await readReplyOnStrand(wait);
  if (!reply.ok()) {
    glog::Glog.Error("[SendCustomMessage] => conn.readReply: {}", reply.error().message());
    co_return errs::wrap("conn.readReply get error", reply.error());
  }
  auto& m = reply.value();
  if (m.Type != kTypeMethod) {
    co_return errs::Error(fmt::format("server response error {} {}", m.Type, m.Data));
  }
  auto body = maps::DecodeJSON(m.Data);
  if (!body.ok()) co_return errs::wrap("decode json ", body.error());
  co_return std::move(body.value());
}

asio::awaitable<errs::Result<Map>> Connect::SendCustomMessage(Map req, std::optional<Duration> timeout) {
  try {
    co_return co_await onStrand(strand_, sendOnStrand(req, timeout));
  } catch (const std::exception& fault) {
    glog::Glog.Error("recover SendCustomMessage: req:{}, {}", detail::maskedForLog(req), fault.what());
  }
  co_return Map();
}

// ---------------------------------------------------------------------------

namespace detail {

errs::Result<std::shared_ptr<asio::ssl::context>> makeTlsSettings(const std::string& certPem,
                                                                  const std::string& keyPem,
                                                                  const std::string& caPem) {
  const errs::Error noCert("请先创建证书");
  if (certPem.empty() || keyPem.empty()) return noCert;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  // The configured authority is the only trust root; an unreadable one leaves
  // the store empty, so every controller is refused.
  ctx->add_certificate_authority(asio::buffer(caPem), ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  ctx->use_certificate_chain(asio::buffer(certPem), ec);
  if (ec) return noCert;
  ctx->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(ctx->native_handle()) != 1) return noCert;
  return ctx;
}

namespace {

bool secretKey(std::string key) {
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"token", "password", "passwd", "pwd", "code", "secret", "key"}) {
    if (key.find(word) != std::string::npos) return true;
  }
  return false;
}

types::Any masked(const types::Any& v) {
  if (v.kind() == types::Kind::Map && v.object()) {
    auto copy = std::make_shared<types::Object>();
    for (const auto& [key, value] : *v.object()) {
      (*copy)[key] = secretKey(key) && !value.isAbsent() ? types::Any("***") : masked(value);
    }
    return types::Any(copy);
  }
  if (v.kind() == types::Kind::List && v.list()) {
    types::List copy;
    for (const auto& e : *v.list()) copy.push_back(masked(e));
    return types::Any(std::move(copy));
  }
  return v;
}

}  // namespace

void failNextMethodWriteForTest(boost::system::error_code ec) {
  std::lock_guard lock(injectedWriteLock);
  injectedWriteFault = ec;
}

void setStubPeerForTest(StubPeer peer) {
  std::lock_guard lock(stubPeerLock);
  stubPeer = peer ? std::make_shared<const StubPeer>(std::move(peer)) : nullptr;
}

std::shared_ptr<Connect> stubConnectForTest(asio::any_io_executor ex) {
  std::shared_ptr<const StubPeer> peer;
  {
    std::lock_guard lock(stubPeerLock);
    peer = stubPeer;
  }
  if (!peer) return nullptr;
  auto conn = std::make_shared<Connect>(asio::make_strand(ex), nullptr, std::string());
  conn->stub_ = std::move(peer);
  return conn;
}

std::string maskedForLog(const Map& req) {
  const auto copy = masked(types::Any(req));
  return Map(copy.kind() == types::Kind::Map ? copy.object() : nullptr).AsJSON();
}

}  // namespace detail

}  // namespace tavrel::clients
