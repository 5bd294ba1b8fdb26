#pragma once
// The websocket session on /dll: the upgrade, the read loop, one task per
// request, the single writer fed by a 50-reply queue, and the close.
//
// Threads: the session runs on its connection's strand (reader, writer and
// Close, and the requests whose branch answers at once); request tasks run
// anywhere on the work pool and only touch `send` (from the strand) and the
// count of open requests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client-api/internal/hander/dto.hpp"
#include "client-api/internal/hander/envelope.hpp"
#include "client-api/internal/hander/envelope_ids.hpp"
#include "client-api/internal/middleware/engine.hpp"
#include "client-api/internal/middleware/origin_rule.hpp"
#include "pkg/base/asio.hpp"

namespace tavrel::hander {

// Route handler of GET /dll: upgrades and runs the session; returns when the
// session has ended.
asio::awaitable<void> WssHandler(middleware::Context& c);

// The upgrade's origin rule (see the middleware's origin rule).
using middleware::originAllowed;

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Conn = beast::websocket::stream<beast::tcp_stream>;
  using SendQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, WssRespMsg)>;
  using CloseSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  using SlotSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  static constexpr std::size_t sendSlots = 50;
  // The largest message read. Far above any real request (a posture record
  // with thousands of applications is a few hundred KiB once sealed); a
  // larger one is refused with a close of code 1009 and ends the session.
  static constexpr std::size_t maxMessageBytes = 16u << 20;
  // How long one reply may take to write. A peer that stops reading would
  // otherwise hold the writer, and with it Close() and the connection's
  // descriptor, for good; past this the connection is closed under the write.
  static constexpr std::chrono::seconds writeTimeout{30};
  // Request tasks whose reply has not reached `send` yet, at most. The read
  // loop reads no further while this many are open, so a peer that sends and
  // never reads holds a bounded share of the sidecar (these tasks and the
  // queue's replies); TCP's flow control then holds the peer back. The user
  // interface has a handful of requests open at a time.
  static constexpr std::size_t maxOpenRequests = 100;

  // `conn` has completed its handshake; request tasks go to `pool`.
  Client(Conn conn, asio::any_io_executor pool, ChannelKeys keys);
  ~Client();

  // A peer that has sent no message sealed with the channel key (one that
  // opens with `keys`) holds the session without using it. Once this is
  // called, such a peer is dropped when `within` passes (a nominal time,
  // waited through the process clock); `proven` runs on the strand when its
  // first sealed message arrives. Before DealMsg(), on the strand.
  void requireProof(std::chrono::milliseconds within, std::function<void()> proven);
  // Ends the session of a peer that has not proven itself yet; `cause` is
  // logged as the cause of its close. Nothing once it has. On the strand.
  void dropUnproven(std::string cause);

  // Runs the session in the calling task (on the connection's strand).
  asio::awaitable<void> DealMsg();
  // Encrypts `msg` and writes it as one text message. Writer task only.
  asio::awaitable<void> SendMsg(const WssRespMsg& msg);
  // Ends the session once: stops the writer, closes the queue, releases the
  // request tasks waiting for a slot (their replies are dropped and logged)
  // and closes the connection (no close frame). Later calls return at once.
  asio::awaitable<void> Close(std::string_view cause = {});

 private:
  asio::awaitable<void> callback();
  asio::awaitable<void> writer();
  // The writer's loop: until the queue is closed, or Close() and the queue is empty.
  asio::awaitable<void> writeQueued();
  asio::awaitable<void> queueUnknown(std::string error, std::string systemMsg);
  // The reply to an envelope that is not JSON as a whole.
  asio::awaitable<void> queueUndecodable(EnvelopeIds ids);
  asio::awaitable<void> waitForRequestSlot();
  // An open request counts from requestOpened() until the task that holds
  // it ends, however it ends (reply queued, dropped at close, or a fault).
  void requestOpened();
  void requestEnded();
  struct OpenRequest {
    Client& client;
    ~OpenRequest() { client.requestEnded(); }
  };
  void armWriteGuard();
  void proofArrived();
  static asio::awaitable<void> requestTask(std::shared_ptr<Client> self, WssReqMsg req);
  // A request whose branch answers at once, in the read loop: its reply goes
  // to the queue without a task, unless the queue is full.
  asio::awaitable<void> answerAtOnce(WssReqMsg req);
  // Runs the branch and makes the reply; logs as a request task does.
  static asio::awaitable<WssRespMsg> answer(WssReqMsg req);
  // An open request's reply that waits for a slot of the queue.
  static asio::awaitable<void> queueWhenRoom(std::shared_ptr<Client> self, WssRespMsg reply);

  Conn conn_;
  asio::any_io_executor pool_;
  ChannelKeys keys_;
  SendQueue send_;
  CloseSignal writerStopped_;  // one slot: the writer has ended
  std::atomic<std::size_t> openRequests_{0};
  SlotSignal slotFreed_;  // one slot: a request ended since the read loop last looked
  // The write time-out (on the strand): the deadline of the write under way.
  asio::steady_timer writeGuard_;
  std::chrono::steady_clock::time_point writeDeadline_;
  bool writing_ = false;
  bool writeGuardArmed_ = false;
  bool writeTimedOut_ = false;  // of the write under way
  // The proof of the key (on the strand): its deadline, who is told of it,
  // and whether it is still awaited.
  asio::steady_timer proofGuard_;
  std::function<void()> proven_;
  bool unproven_ = false;
  std::string dropCause_;  // why an unproven peer was dropped
  bool closed_ = false;
  bool writerDone_ = false;  // the writer has ended (Close then has nobody to hand the signal to)
};

namespace detail {
// Process-wide figures for tests: sessions whose record is alive, and request
// tasks started and not yet ended.
std::size_t sessionsAlive() noexcept;
std::size_t requestTasksAlive() noexcept;
// The most request tasks one session has had open at once.
std::size_t openRequestsPeak() noexcept;
}  // namespace detail

}  // namespace tavrel::hander
