#pragma once
// The control channel's dialer and its one-request connections.
//
// Every controller request opens a fresh mutual-TLS connection through the
// shared dialer, writes one frame, waits for one reply and is closed by its
// owner. Nothing here is long-lived, and nothing blocks a thread: the dial,
// the writes and every wait are Asio operations on coroutines, so a stalled
// controller holds only the request that waits on it, and cancelling the
// request's task cancels its wait. A write has a deadline as a reply wait
// has: a controller that stops reading holds a request no longer than one
// that stops answering.
//
// Each Connect runs its socket work on a strand of its own: the reader task
// that feeds the reassembly buffer and the owner's writes and waits never
// touch the TLS stream at the same time, whatever thread pool runs them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client-api/internal/clients/control_frame.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/wirelace/utils/maps/maps.hpp"

namespace tavrel::clients {

// A JSON object of the control channel (request or reply).
using maps::Map;
using Duration = std::chrono::steady_clock::duration;

// The reply wait of a method request; a login passes 30 s, the protected
// address request 10 s.
inline constexpr Duration kDefaultReplyWait = std::chrono::seconds(15);
// One deadline over TCP connect and TLS handshake.
inline constexpr Duration kDialTimeout = std::chrono::seconds(5);
// Extra reply waits (each half as long as the one before) on a connection.
inline constexpr int kReplyRetries = 2;

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

class Connect;

namespace detail {
// A stand-in controller for tests (setStubPeerForTest): the bytes written in,
// the bytes it answers.
using StubPeer = std::function<std::string(std::string_view sent)>;
// The stub connection every dial gives while a peer is set, or null.
std::shared_ptr<Connect> stubConnectForTest(asio::any_io_executor ex);
}  // namespace detail

// The dialer of the controller in use. It holds no connections: each Get dials anew.
class ConnPool {
 public:
  // Keeps the controller's address and the TLS settings. The device serial
  // `sn` goes with every method request (empty when no device information is
  // available).
  void Init(std::string host, std::uint16_t port, std::shared_ptr<asio::ssl::context> tlsCfg, std::string sn);

  // A fresh connection, on a strand of `ex`.
  asio::awaitable<errs::Result<std::shared_ptr<Connect>>> Get(asio::any_io_executor ex);
  // Whether any Get of this dialer has reached the controller.
  bool reached() const noexcept { return reached_.load(); }

  // TCP connect and TLS handshake, with one 5 s deadline over both; the
  // controller's certificate must chain to the configured authority and name
  // the host dialled. Fails with "host no available" when no address is set.
  // The dial runs on `strand`, and the stream is bound to it.
  asio::awaitable<errs::Result<std::unique_ptr<TlsStream>>> Dial(asio::strand<asio::any_io_executor> strand);

  // "host:port" as dialled ("[v6]:port" for IPv6 literals).
  const std::string& addr() const noexcept { return addr_; }
  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }
  const std::string& sn() const noexcept { return sn_; }

 private:
  asio::awaitable<errs::Result<std::unique_ptr<TlsStream>>> dialOnStrand(asio::any_io_executor ex);

  std::string host_;
  std::uint16_t port_ = 0;
  std::string addr_;
  std::string sn_;
  std::shared_ptr<asio::ssl::context> tlsCfg_;
  std::atomic<bool> reached_{false};
};

// One connection to the controller, for one request.
//
// Owners call Close when done; the reader task closes it too when the peer
// closes or a read fails, and a write that runs out of time resets it. All
// operations may be called from any executor.
class Connect : public std::enable_shared_from_this<Connect> {
 public:
  // A connection over `raw` (which may be null: such a connection has no
  // socket, and the senders that allow it send nothing). `raw` must be bound
  // to `strand`.
  Connect(asio::strand<asio::any_io_executor> strand, std::unique_ptr<TlsStream> raw, std::string sn);
  ~Connect();
  Connect(const Connect&) = delete;
  Connect& operator=(const Connect&) = delete;

  // Closes the socket once; later calls do nothing.
  errs::MaybeError Close();
  bool isClosed() const noexcept { return isClosed_.load(); }
  bool hasSocket() const noexcept { return raw_ != nullptr; }
  // The device serial of the dialer that made this connection.
  const std::string& sn() const noexcept { return sn_; }

  // Writes `frame` (marshalled once: its id stays on a resend) in one write,
  // within `timeout` (15 s when absent; a login passes its reply wait). When
  // the controller has not taken the whole frame by then, the connection is
  // reset and the write fails with "write: i/o timeout".
  asio::awaitable<errs::MaybeError> writeFrame(detail::message& frame, std::optional<Duration> timeout = std::nullopt);

  // Waits for the first reply frame that is not a ping: `timeout` (15 s when
  // absent), then again for half as long while extra waits remain. Ends with
  // "read timeout" when all waits ran out, or at once when the connection ends
  // (peer closed, read failed, corrupt or oversize header) with the cause
  // wrapped: "read timeout: <cause>".
  asio::awaitable<errs::Result<detail::message>> readReply(std::optional<Duration> timeout = std::nullopt);

  // Sends a method request (type 255) with the session token and the device
  // serial added, and returns the reply's JSON object. The write gets
  // `timeout` as well (see writeFrame): past it the request fails with
  // "raw.Write: connect write: write: i/o timeout". The reply's own "error"
  // member is left to the caller.
  asio::awaitable<errs::Result<Map>> SendCustomMessage(Map req, std::optional<Duration> timeout = std::nullopt);

 private:
  struct ReplyQueue;

  asio::awaitable<errs::MaybeError> writeOnStrand(std::string bytes, Duration timeout);
  asio::awaitable<boost::system::error_code> writeWithin(const std::string& bytes, Duration timeout);
  void resetOnStrand();
  asio::awaitable<errs::Result<detail::message>> readReplyOnStrand(Duration timeout);
  asio::awaitable<errs::Result<Map>> sendOnStrand(Map req, std::optional<Duration> timeout);
  asio::awaitable<void> readLoop();
  void closeOnStrand();
  void readerEnded(errs::Error why);

  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<TlsStream> raw_;
  std::string sn_;
  std::atomic<bool> isClosed_{false};
  int tryCount_ = kReplyRetries;

  // Reader state; touched on the strand only.
  bool readerStarted_ = false;
  bool waiting_ = false;
  std::optional<errs::Error> ended_;
  std::unique_ptr<ReplyQueue> queue_;

  // A connection to the test peer: its answers not yet read.
  std::shared_ptr<const detail::StubPeer> stub_;
  std::string stubPending_;
  errs::Result<detail::message> readStubReply();
  friend std::shared_ptr<Connect> detail::stubConnectForTest(asio::any_io_executor);
};

namespace detail {

// Builds the TLS client settings: the client certificate and key (PEM), the
// authority certificate as the only trust root, TLS 1.2 at least, peer
// verification on. Fails with "请先创建证书" when the pair is missing or
// unusable.
errs::Result<std::shared_ptr<asio::ssl::context>> makeTlsSettings(const std::string& certPem,
                                                                  const std::string& keyPem,
                                                                  const std::string& caPem);

// Tests only: the next method request's first write fails with `ec` without
// sending anything (the aborted-connection retry cannot be provoked on
// loopback sockets).
void failNextMethodWriteForTest(boost::system::error_code ec);

// Tests and fuzz targets only: while a peer is set, every connection to the
// controller is made without a socket and nothing reaches the network; each
// frame written on one is handed to the peer as its wire bytes, and what the
// peer returns is read back as the bytes the controller sent (frames, pings,
// garbage alike). An empty peer ends this. Set it while no request runs.
void setStubPeerForTest(StubPeer peer);

// The request as it may appear in a log line: the token, passwords, codes,
// secrets and keys replaced by "***".
std::string maskedForLog(const Map& req);

}  // namespace detail

}  // namespace tavrel::clients
