#pragma once
// One wirelace connection: a TCP or UDP socket whose writes are encrypted and
// whose reads are decrypted with the optional method of its options. TCP
// connections run a read loop that hands received bytes to a reassembly
// Buffer or to the handler; UDP connections only send.
//
// Threads: the read loop, OnConnect, OnMessage and the Buffer run on the
// task that dialled. Write takes no lock (each call is one socket write);
// IsClose and Close are safe from any task. Close is best called on the
// connection's executor; from elsewhere the socket is closed there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/wirelace/message/message.hpp"
#include "pkg/wirelace/options/options.hpp"
#include "pkg/wirelace/utils/maps/maps.hpp"

namespace tavrel::connection {

class Connection;

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs with the connection's lock held: must not call IsClose, Write or
  // Close of the same connection.
  virtual void OnClose(Connection& c, std::string_view reason) = 0;
  virtual void OnConnect(Connection& c) = 0;
  virtual void OnMessage(Connection& c, std::string_view bytes) = 0;
};

// Read buffers shared by every connection of the process: up to `capacity`
// buffers of `bufferLen` bytes; taking and giving back never wait.
class BytePool {
 public:
  BytePool(std::size_t capacity, std::size_t bufferLen) : capacity_(capacity), len_(bufferLen) {}
  // A pooled buffer, or a new one when none is free.
  std::vector<char> Get();
  // Keeps `b` for reuse unless the pool is full or `b` has another length.
  void Put(std::vector<char> b);
  std::size_t size() const;
  std::size_t bufferLen() const { return len_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<char>> free_;
  std::size_t capacity_;
  std::size_t len_;
};

// The process's pool: 10000 buffers of 64 KiB at most.
BytePool& bytePool();
// Connections made and not yet closed, process-wide.
std::int64_t countConnections();

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = std::variant<asio::ip::tcp::socket, asio::ip::udp::socket>;

  // Takes the next connection number (the first of the process is 1) and, for
  // TCP, calls OnConnect.
  static std::shared_ptr<Connection> make(Socket socket, std::shared_ptr<const options::Options> opts,
                                          std::shared_ptr<Handler> handler, bool isClient);
  ~Connection();

  // Encrypts `bytes` as a whole (when a method is set) and writes them in one
  // socket write. A closed connection sends nothing: 0 and no error. The
  // count is that of the bytes written (the encrypted form).
  errs::Result<std::size_t> Write(std::string_view bytes);
  // Closes once: OnClose(reason) under the lock, then the onClose callback,
  // then the socket. Later calls do nothing.
  errs::MaybeError Close(std::string_view reason);
  bool IsClose() const;

  // TCP: reads until the connection closes (end of stream: "client close";
  // no data within Timeout: "timeout"; other errors: their text).
  asio::awaitable<void> readLoop();

  std::int64_t connId() const { return connId_; }
  bool isUdp() const { return isUdp_; }
  bool isClient() const { return isClient_; }
  const std::string& remoteAddr() const { return remoteAddr_; }
  maps::Map& context() { return context_; }
  // Received bytes go to `b` instead of OnMessage. Set before the read loop.
  void setBuffer(std::shared_ptr<message::Buffer> b) { buffer_ = std::move(b); }
  void setOnClose(std::function<void()> f) { onClose_ = std::move(f); }

 private:
  Connection(Socket socket, std::shared_ptr<const options::Options> opts, std::shared_ptr<Handler> handler,
             bool isClient);
  void handOn(std::string_view bytes);
  errs::MaybeError closeSocket();

  Socket conn_;
  std::shared_ptr<message::Buffer> buffer_;
  std::shared_ptr<const options::Options> options_;
  bool isUdp_;
  bool isClosed_ = false;  // guarded by locker_
  std::string remoteAddr_;
  bool isClient_;
  std::int64_t connId_ = 0;
  mutable std::shared_mutex locker_;
  maps::Map context_;
  std::shared_ptr<Handler> handler_;
  std::function<void()> onClose_;
};

namespace detail {
// One error-level line on standard error (the process's standard logger).
void logError(std::string_view text);
}  // namespace detail

}  // namespace tavrel::connection
