/*
 * Carries a connection from its creation in make, through traffic, to one effective Close, and
 * keeps the process-wide live count. For TCP, readLoop borrows a pooled buffer, waits for data
 * under a deadline and passes each piece to handOn, which decrypts it for the Buffer or the
 * handler. Write goes the other way, encrypting before it sends. Close and the destructor both
 * consult isClosed_, so that a connection leaves the count once.
 */
#include "pkg/wirelace/connection/connection.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "pkg/base/clock.hpp"

namespace tavrel::connection {
namespace {

std::atomic<std::int64_t> liveConnections{0};
std::mutex sharedLocker;    // guards lastConnId
std::int64_t lastConnId = 0;

constexpr std::size_t kPoolBuffers = 10000;
constexpr std::size_t kReadBufferLen = 64 * 1024;

// IPv6 addresses get brackets so that the colon before the port cannot be read as part of the
// address. The result is empty when the socket cannot name its peer.
template <class S>
std::string endpointText(const S& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace

void detail::logError(std::string_view text) {
  const std::time_t t = std::chrono::system_clock::to_time_t(base::clock().now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // The precision argument bounds the print because a string_view need not end in a null byte.
  std::fprintf(stderr, "%s [ERROR] %.*s\n", stamp, static_cast<int>(text.size()), text.data());
}

// ---- pool -------------------------------------------------------------------

std::vector<char> BytePool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  // Allocated after the lock is released, so a slow allocation does not hold up other users of the
  // pool.
  return std::vector<char>(len_);
}

void BytePool::Put(std::vector<char> b) {
  // This check keeps every pooled buffer at len_ bytes, which lets Get hand one out without
  // resizing it. Old contents are not cleared, so a reader may use just the bytes its own read
  // filled in.
  if (b.size() != len_) return;
  std::lock_guard lock(mu_);
  if (free_.size() < capacity_) free_.push_back(std::move(b));
}

std::size_t BytePool::size() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

BytePool& bytePool() {
  // The pool starts empty and grows by returned buffers; when full it holds 10000 * 65536 bytes,
  // which is 625 MiB.
  static BytePool pool(kPoolBuffers, kReadBufferLen);
  return pool;
}

std::int64_t countConnections() { return liveConnections.load(); }

// ---- connection -------------------------------------------------------------

Connection::Connection(Socket socket, std::shared_ptr<const options::Options> opts, std::shared_ptr<Handler> handler,
                       bool isClient)
    : conn_(std::move(socket)),
      options_(opts ? std::move(opts) : std::make_shared<const options::Options>()),
      isUdp_(std::holds_alternative<asio::ip::udp::socket>(conn_)),
      isClient_(isClient),
      context_(std::make_shared<types::Object>()),
      handler_(std::move(handler)) {}

Connection::~Connection() {
  // A connection dropped without Close still leaves the live count.
  std::unique_lock lock(locker_);
  if (!isClosed_) liveConnections.fetch_sub(1);
}

std::shared_ptr<Connection> Connection::make(Socket socket, std::shared_ptr<const options::Options> opts,
                                             std::shared_ptr<Handler> handler, bool isClient) {
  std::shared_ptr<Connection> c(new Connection(std::move(socket), std::move(opts), std::move(handler), isClient));
  liveConnections.fetch_add(1);
  {
    std::lock_guard lock(sharedLocker);
    c->connId_ = ++lastConnId;
  }
  // Called last, so the handler already sees the final connId and a connection owned by a
  // shared_ptr, which shared_from_this in Close and readLoop relies on.
  if (!c->isUdp_ && c->handler_) c->handler_->OnConnect(*c);
  return c;
}

bool Connection::IsClose() const {
  std::shared_lock lock(locker_);
  return isClosed_;
}

errs::Result<std::size_t> Connection::Write(std::string_view bytes) {
  if (IsClose()) return std::size_t{0};
  // Declared outside the branch because bytes may point into it until the send below is done.
  std::string sealed;
  if (options_->EncryptMethod) {
    auto e = options_->EncryptMethod->Encrypt(bytes);
    if (!e) {
      // Nothing is sent rather than the plain bytes.
      detail::logError("encrypt failed: " + e.error().message());
      return e.error();
    }
    sealed = std::move(*e);
    bytes = sealed;
  }
  boost::system::error_code ec;
  std::size_t n = 0;
  // UDP sends the bytes as one datagram, while asio::write repeats partial writes until everything
  // is sent or an error occurs.
  if (auto* u = std::get_if<asio::ip::udp::socket>(&conn_))
    n = u->send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
  else
    n = asio::write(std::get<asio::ip::tcp::socket>(conn_), asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return errs::Error("write: " + ec.message());
  return n;
}

errs::MaybeError Connection::closeSocket() {
  boost::system::error_code ec;
  std::visit([&ec](auto& s) { s.close(ec); }, conn_);
  if (ec) return errs::Error("close: " + ec.message());
  return std::nullopt;
}

errs::MaybeError Connection::Close(std::string_view reason) {
  if (IsClose()) return std::nullopt;
  bool marked = false;
  {
    std::unique_lock lock(locker_);
    // Checked again under the exclusive lock, since two callers can both pass the first check. The
    // one that sets marked does the rest of the closing.
    if (!isClosed_) {
      if (handler_) handler_->OnClose(*this, reason);
      isClosed_ = true;
      liveConnections.fetch_sub(1);
      marked = true;
    }
  }
  if (!marked) return std::nullopt;
  // Runs after the lock is released, so the callback may itself call IsClose or Close.
  if (onClose_) onClose_();
  auto ex = std::visit([](auto& s) { return s.get_executor(); }, conn_);
  const auto* io = ex.target<asio::io_context::executor_type>();
  // A stopped context would not run a posted handler, so the socket is closed directly in that
  // case.
  if (!io || io->running_in_this_thread() || io->context().stopped()) return closeSocket();
  // A socket is not safe to close under a read running on another thread;
  // close it where its operations run.
  asio::post(ex, [self = shared_from_this()] { self->closeSocket(); });
  return std::nullopt;
}

void Connection::handOn(std::string_view bytes) {
  if (!buffer_ && !handler_) return;
  std::string plain;
  if (options_->EncryptMethod) {
    auto d = options_->EncryptMethod->Decrypt(bytes);
    if (!d) {
      detail::logError("decrypt failed: " + d.error().message());
      return;
    }
    plain = std::move(*d);
    bytes = plain;
  }
  if (buffer_)
    buffer_->Write(bytes);
  else
    handler_->OnMessage(*this, bytes);
}

asio::awaitable<void> Connection::readLoop() {
  if (IsClose() || isUdp_) co_return;
  auto self = shared_from_this();
  auto& sock = std::get<asio::ip::tcp::socket>(conn_);
  // Taken while the socket is open, because a closed one can no longer report its peer.
  remoteAddr_ = endpointText(sock);
  std::vector<char> buf = bytePool().Get();
  const auto timeout = options_->Timeout;
  asio::steady_timer deadline(sock.get_executor());
  // Shared with the timer's handler, which may run after this frame is gone;
  // the generation tells a stale expiry from the current one.
  struct Watch {
    std::atomic<std::uint64_t> gen{0};
    std::atomic<bool> timedOut{false};
  };
  auto watch = std::make_shared<Watch>();
  auto arm = [&] {
    // A zero timeout means no deadline at all.
    if (timeout.count() == 0) return;
    // Moving the deadline cannot recall a handler that is already queued as expired. If wait 1 is
    // queued when data arrives, arm raises gen to 2, and the old handler sees 2 != 1 and returns.
    const std::uint64_t gen = ++watch->gen;
    deadline.expires_after(base::clock().waitFor(timeout));
    deadline.async_wait([watch, gen, self](boost::system::error_code ec) {
      if (ec || watch->gen.load() != gen) return;  // re-armed or cancelled
      // Set before the cancel, so that the read loop, woken by the aborted read, can tell a
      // timeout from other errors.
      watch->timedOut = true;
      boost::system::error_code ignored;
      std::get<asio::ip::tcp::socket>(self->conn_).cancel(ignored);
    });
  };
  arm();
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      arm();
      handOn(std::string_view(buf.data(), n));
    }
    // Tested along with ec because the timer can fire just after a read has succeeded, when there
    // is nothing left to cancel.
    const bool timedOut = watch->timedOut.load();
    if (!ec && !timedOut) continue;
    ++watch->gen;
    deadline.cancel();
    bytePool().Put(std::move(buf));
    std::string reason;
    if (timedOut)
      reason = "timeout";
    else if (ec == asio::error::eof)
      reason = "client close";
    else
      reason = ec.message();
    // If another caller closed the connection first, the read ends with an error and this call
    // changes nothing.
    Close(reason);
    co_return;
  }
}

}  // namespace tavrel::connection
