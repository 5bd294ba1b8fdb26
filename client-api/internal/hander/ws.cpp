#include "client-api/internal/hander/ws.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "client-api/internal/hander/body_decoder.hpp"
#include "client-api/internal/hander/dispatcher.hpp"
#include "client-api/internal/hander/envelope_ids.hpp"
#include "client-api/internal/hander/task.hpp"
#include "client-api/internal/middleware/origin_rule.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/json_depth.hpp"

namespace tavrel::hander {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using glog::Glog;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

std::atomic<std::size_t> sessionsAliveCount{0};
std::atomic<std::size_t> requestTasksAliveCount{0};
std::atomic<std::size_t> openRequestsPeakCount{0};

void raisePeak(std::size_t open) {
  auto peak = openRequestsPeakCount.load();
  while (open > peak && !openRequestsPeakCount.compare_exchange_weak(peak, open)) {
  }
}

// A message this large leaves many blocks of its parse in the allocator's
// arenas once freed; they are handed back to the system after it.
constexpr std::size_t largeMessageBytes = 1u << 20;

struct ReleaseAfterLargeMessage {
  bool large = false;
  void now() {
    if (large) base::releaseFreedMemory();
    large = false;
  }
  ~ReleaseAfterLargeMessage() { now(); }
};

void answerUpgradeRefusal(middleware::Context& c, http::status status, std::string_view cause) {
  auto& res = c.response();
  res.result(status);
  res.set("Sec-Websocket-Version", "13");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  middleware::stderrLine("upgrade: " + std::string(cause));
}

// The close notices that mean the peer went away (1001) or vanished without a
// close frame (1006); a connection that ended under us reads as 1006.
std::optional<std::string> peerGone(const boost::system::error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    if (reason.code == websocket::close_code::going_away)
      return fmt::format("websocket: close 1001 (going away){}", reason.reason.empty() ? std::string() : ": " + std::string(reason.reason.data(), reason.reason.size()));
    return std::nullopt;
  }
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
      ec == asio::error::broken_pipe || ec == beast::error::timeout)
    return "websocket: close 1006 (abnormal closure): " + ec.message();
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> WssHandler(middleware::Context& c) {
  const auto& req = c.request();
  if (!websocket::is_upgrade(req)) {
    answerUpgradeRefusal(c, http::status::bad_request,
                         "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
                         "'Connection' header");
    co_return;
  }
  if (!originAllowed(c.header("Origin"), c.header("Host"))) {
    answerUpgradeRefusal(c, http::status::forbidden, "websocket: request origin not allowed by Upgrader.CheckOrigin");
    co_return;
  }

  c.Hijack();
  Client::Conn conn(std::move(c.stream()));
  conn.read_message_max(Client::maxMessageBytes);
  conn.auto_fragment(false);  // one reply, one frame
  conn.write_buffer_bytes(1024);
  auto [ec] = co_await conn.async_accept(req, asTuple);
  if (ec) {
    middleware::stderrLine("upgrade: " + ec.message());
    co_return;
  }
  Glog.Info("upgrade success!\n");
  auto client = std::make_shared<Client>(std::move(conn), c.pool(), channelKeys());
  // Until its peer has sent a message sealed with the channel key, the
  // session serves nobody: it gets the request time for that, and near the
  // descriptor limit it may be closed to make room. The page sends its
  // first request as soon as the socket is open.
  client->requireProof(c.limits().requestTimeout, [&c] { c.Proven(); });
  c.ClosableUntilProven([weak = std::weak_ptr<Client>(client)] {
    if (auto self = weak.lock()) self->dropUnproven("closed to make room for a new connection");
  });
  co_await client->DealMsg();
}

Client::Client(Conn conn, asio::any_io_executor pool, ChannelKeys keys)
    : conn_(std::move(conn)),
      pool_(std::move(pool)),
      keys_(std::move(keys)),
      send_(conn_.get_executor(), sendSlots),
      writerStopped_(conn_.get_executor(), 1),
      slotFreed_(conn_.get_executor(), 1),
      writeGuard_(conn_.get_executor()),
      proofGuard_(conn_.get_executor()) {
  ++sessionsAliveCount;
}

Client::~Client() { --sessionsAliveCount; }

void Client::requireProof(std::chrono::milliseconds within, std::function<void()> proven) {
  unproven_ = true;
  proven_ = std::move(proven);
  proofGuard_.expires_after(base::clock().waitFor(within));
  proofGuard_.async_wait([weak = weak_from_this(), within](const boost::system::error_code& ec) {
    if (ec) return;  // proven, or the session closed
    if (auto self = weak.lock())
      self->dropUnproven(fmt::format("no message sealed with the channel key within {}", base::formatDuration(within)));
  });
}

void Client::proofArrived() {
  if (!unproven_ || !dropCause_.empty()) return;
  unproven_ = false;
  proofGuard_.cancel();
  if (auto proven = std::exchange(proven_, nullptr)) proven();
}

void Client::dropUnproven(std::string cause) {
  if (!unproven_ || closed_ || !dropCause_.empty()) return;
  dropCause_ = std::move(cause);
  // The read under way fails, and the read loop closes the session with this cause.
  beast::get_lowest_layer(conn_).close();
}

asio::awaitable<void> Client::DealMsg() {
  spawnGuarded(conn_.get_executor(), writer(), "recover writer: ");
  Glog.Info("will deal msg\n");
  try {
    co_await callback();
  } catch (const std::exception& fault) {
    Glog.Error("recover callback for block: {}", fault.what());
  }
  Glog.Info("DealMsg() is done");
  co_await Close("DealMsg() is done");
}

asio::awaitable<void> Client::callback() {
  for (;;) {
    co_await waitForRequestSlot();
    // Declared first, so it runs once everything this message made is freed.
    ReleaseAfterLargeMessage release;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await conn_.async_read(buffer, asTuple);
    release.large = n >= largeMessageBytes;
    if (ec && !dropCause_.empty()) {
      co_await Close(dropCause_);
      co_return;
    }
    if (ec == websocket::error::message_too_big) {
      // The stream has already answered with a close of code 1009 and
      // dropped the connection; nothing of the message was kept.
      Glog.Error("ws conn ReadMessage() error:{}", ec.message());
      co_await Close();
      co_return;
    }
    if (ec) {
      if (auto gone = peerGone(ec, conn_.reason())) {
        Glog.Info("ws connection is closed by remote peer. {}", *gone);
        co_await Close();
        co_return;
      }
      if (buffer.size() == 0 || ec == websocket::error::closed) {
        // No data message had begun, or the peer sent a close frame: the
        // message type is unknown (-1).
        Glog.Info("msgType:{} 接收到ws关闭请求, 服务器断开ws连接\n", -1);
        co_await Close();
        co_return;
      }
      std::string text = "ws conn ReadMessage() error:" + ec.message();
      Glog.Error("{}", text);
      std::string error = "本地服务错误：消息读取异常";
      co_await queueUnknown(std::move(error), std::move(text));
      continue;
    }

    // Text and binary messages alike carry the Base64 text.
    const auto data = buffer.cdata();
    const std::string_view payload(static_cast<const char*>(data.data()), data.size());
    auto opened = openFrame(payload, keys_);
    if (opened.base64Failure) {
      std::string cause = opened.base64Failure->message();
      Glog.Error("read json string error:{}", cause);
      std::string error = "base64 解码失败";
      co_await queueUnknown(std::move(error), std::move(cause));
      continue;
    }
    if (opened.decryptFailure) {
      std::string cause = opened.decryptFailure->message();
      Glog.Error("AES 解密失败{}", cause);
      std::string error = "AES 解密失败";
      co_await queueUnknown(std::move(error), std::move(cause));
      continue;
    }
    proofArrived();
    // A request that is not JSON as a whole keeps no field and is answered
    // as an unknown method; what can still be read of its method and reqId
    // goes into the reply, so that the page can match it. Its method is
    // not run: nothing else of it can be trusted.
    auto parsed = detail::parse(opened.plain);
    if (!parsed) {
      auto ids = scanEnvelopeIds(opened.plain);
      Glog.Debug("undecodable request: Method[{}] ReqId[{}]", ids.method, ids.reqId);
      co_await queueUndecodable(std::move(ids));
      continue;
    }
    WssReqMsg req;
    (void)decodeParsedInto(*parsed, req);
    // What the message made is given back before its request runs.
    parsed = Json();
    buffer = beast::flat_buffer();
    opened = OpenedFrame();
    release.now();
    Glog.Debug("request arrived: Method[{}] ReqId[{}]", req.Method, req.ReqId);
    if (answersAtOnce(req.Method)) {
      co_await answerAtOnce(std::move(req));
      continue;
    }
    requestOpened();
    spawnGuarded(pool_, requestTask(shared_from_this(), std::move(req)), "recover errMsg: ");
  }
}

asio::awaitable<void> Client::answerAtOnce(WssReqMsg req) {
  std::optional<WssRespMsg> reply;
  try {
    ReleaseAfterLargeMessage release{req.Body.size() >= largeMessageBytes};
    reply = co_await answer(std::move(req));
  } catch (...) {
    logFault("recover errMsg: ", std::current_exception());
    co_return;
  }
  if (send_.try_send(boost::system::error_code{}, std::move(*reply))) co_return;
  // The queue is full (the peer reads slowly): the reply waits for a slot in
  // a task of its own, counted as an open request, so the read loop goes on
  // up to the bound of open requests as it does for a request of the pool.
  requestOpened();
  spawnGuarded(conn_.get_executor(), queueWhenRoom(shared_from_this(), std::move(*reply)), "recover errMsg: ");
}

asio::awaitable<WssRespMsg> Client::answer(WssReqMsg req) {
  Glog.Debug("deal request: Method[{}] ReqId[{}]", req.Method, req.ReqId);
  Resp resp;
  co_await dispatch(req, resp);
  setCode(resp);
  WssRespMsg reply{std::move(req.Method), std::move(resp), std::move(req.ReqId)};
  Glog.Debug("reply ready: Method[{}] ReqId[{}]", reply.Method, reply.ReqId);
  co_return reply;
}

asio::awaitable<void> Client::queueWhenRoom(std::shared_ptr<Client> self, WssRespMsg reply) {
  OpenRequest ended{*self};
  // Throws when the session closed meanwhile: the reply is dropped and the
  // task's guard logs it.
  co_await self->send_.async_send(boost::system::error_code{}, std::move(reply), asio::use_awaitable);
}

asio::awaitable<void> Client::waitForRequestSlot() {
  // A request that ends after the count was read leaves its signal in the
  // slot, so the wait below cannot miss it.
  while (openRequests_.load() >= maxOpenRequests) {
    auto [ec] = co_await slotFreed_.async_receive(asTuple);
    (void)ec;
  }
}

void Client::requestOpened() {
  raisePeak(++openRequests_);
  ++requestTasksAliveCount;
}

void Client::requestEnded() {
  --openRequests_;
  --requestTasksAliveCount;
  slotFreed_.try_send(boost::system::error_code{});
}

asio::awaitable<void> Client::requestTask(std::shared_ptr<Client> self, WssReqMsg req) {
  // However the task ends (reply queued, dropped at close, or a fault).
  OpenRequest ended{*self};
  WssRespMsg reply;
  {
    ReleaseAfterLargeMessage release{req.Body.size() >= largeMessageBytes};
    reply = co_await answer(std::move(req));
  }
  // The reply queue lives on the connection's strand, where the writer waits
  // on it: a channel is not safe to touch from two threads at once, and this
  // task runs on the pool. Throws when the session closed meanwhile, also
  // while waiting for a slot: the reply is dropped and the task's guard logs it.
  auto enqueue = [](std::shared_ptr<Client> client, WssRespMsg msg) -> asio::awaitable<void> {
    co_await client->send_.async_send(boost::system::error_code{}, std::move(msg), asio::use_awaitable);
  };
  auto queued = enqueue(self, std::move(reply));
  auto strand = self->conn_.get_executor();
  co_await asio::co_spawn(strand, std::move(queued), asio::use_awaitable);
}

asio::awaitable<void> Client::queueUndecodable(EnvelopeIds ids) {
  Resp resp;
  notSupported(resp);
  setCode(resp);
  WssRespMsg reply{std::move(ids.method), std::move(resp), std::move(ids.reqId)};
  co_await send_.async_send(boost::system::error_code{}, std::move(reply), asio::use_awaitable);
}

asio::awaitable<void> Client::queueUnknown(std::string error, std::string systemMsg) {
  Resp resp;
  resp.Error = std::move(error);
  resp.SystemMsg = std::move(systemMsg);
  // Named, not a temporary inside the co_await: GCC 12 mishandles the
  // lifetime of such temporaries.
  WssRespMsg reply{"UNKNOWN", std::move(resp), ""};
  co_await send_.async_send(boost::system::error_code{}, std::move(reply), asio::use_awaitable);
}

asio::awaitable<void> Client::writer() {
  auto self = shared_from_this();
  // Told when the writer ends, by a fault too; not when its frame is only
  // destroyed with its io_context (Close() is not waiting then).
  std::exception_ptr fault;
  try {
    co_await writeQueued();
  } catch (...) {
    fault = std::current_exception();
  }
  writerDone_ = true;
  writerStopped_.try_send(boost::system::error_code{});
  if (fault) std::rethrow_exception(fault);
  if (!closed_) co_return;
  // Close() and the end of the session go on first and are logged before this.
  co_await asio::post(conn_.get_executor(), asio::use_awaitable);
  Glog.Info("receive ws close signal");
}

asio::awaitable<void> Client::writeQueued() {
  for (;;) {
    WssRespMsg msg;
    if (closed_) {
      // Close() waits while what is already queued is written.
      if (!send_.try_receive([&](boost::system::error_code, WssRespMsg queued) { msg = std::move(queued); })) co_return;
    } else {
      // Close() cancels this wait.
      auto [ec, next] = co_await send_.async_receive(asTuple);
      if (ec && closed_) continue;
      if (ec) co_return;  // the queue was closed
      msg = std::move(next);
    }
    Glog.Debug("writing reply: Method[{}] ReqId[{}]", msg.Method, msg.ReqId);
    co_await SendMsg(msg);
  }
}

asio::awaitable<void> Client::SendMsg(const WssRespMsg& msg) {
  std::string json;
  try {
    json = encodeReply(msg);
    Glog.Info("ReqId[{}] Method[{}]", msg.ReqId, msg.Method);
  } catch (const std::exception& e) {
    Glog.Error("json encoding of the reply failed: {}", e.what());
  }
  Glog.Debug("sending: ReqId[{}] Method[{}]", msg.ReqId, msg.Method);
  auto frame = sealFrame(json, keys_);
  if (!frame) {
    Glog.Error("Reply: ReqId[{}] Method[{}] error:{}", msg.ReqId, msg.Method, frame.error().message());
    co_return;
  }
  conn_.text(true);
  // The write is bounded: when the time-out passes first, the connection is
  // closed under it (both run on the connection's strand), which fails the
  // write and, with it, the session.
  writeDeadline_ = std::chrono::steady_clock::now() + base::clock().waitFor(writeTimeout);
  writing_ = true;
  writeTimedOut_ = false;
  armWriteGuard();
  auto [ec, n] = co_await conn_.async_write(asio::buffer(*frame), asTuple);
  writing_ = false;
  if (ec) {
    Glog.Error("Reply: ReqId[{}] Method[{}] error:{}", msg.ReqId, msg.Method,
               writeTimedOut_ ? std::string("write time-out") : ec.message());
  } else {
    Glog.Info("Reply: ReqId[{}] Method[{}]", msg.ReqId, msg.Method);
  }
}

void Client::armWriteGuard() {
  // One timer serves every write: it is set when none is pending and, when
  // it fires while a later write is under way, set again for that write's
  // deadline. A timer set and cancelled for each reply cost two system calls
  // and a hand-off per reply.
  if (writeGuardArmed_) return;
  writeGuardArmed_ = true;
  writeGuard_.expires_at(writeDeadline_);
  writeGuard_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->writeGuardArmed_ = false;
    if (ec || !self->writing_) return;  // cancelled at close, or idle: the next write sets it
    if (std::chrono::steady_clock::now() < self->writeDeadline_) {
      self->armWriteGuard();
      return;
    }
    self->writeTimedOut_ = true;
    beast::get_lowest_layer(self->conn_).close();
  });
}

asio::awaitable<void> Client::Close(std::string_view cause) {
  if (closed_) co_return;
  closed_ = true;
  Glog.Info("Close by:{}", cause);
  // Returns once the writer has written what was queued and stopped: the
  // writer's wait for a reply ends here, its write (if any) runs on.
  if (!writerDone_) {
    send_.cancel();
    auto [ec] = co_await writerStopped_.async_receive(asTuple);
    (void)ec;
  }
  // Closing a channel wakes its receivers only: the request tasks waiting for
  // a slot in the full queue would wait for ever, each holding its reply and
  // the session. Cancelling releases them; it must come first, while the
  // channel still knows them as senders. Both run on the strand, as every send
  // does, so no send comes in between.
  send_.cancel();
  send_.close();
  writeGuard_.cancel();
  proofGuard_.cancel();
  proven_ = nullptr;  // it refers to the upgrade's request, which ends with the session
  beast::error_code ignored;
  beast::get_lowest_layer(conn_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(conn_).socket().close(ignored);
}

namespace detail {
std::size_t sessionsAlive() noexcept { return sessionsAliveCount.load(); }
std::size_t requestTasksAlive() noexcept { return requestTasksAliveCount.load(); }
std::size_t openRequestsPeak() noexcept { return openRequestsPeakCount.load(); }
}  // namespace detail

}  // namespace tavrel::hander
