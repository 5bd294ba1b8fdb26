#pragma once
// The engine's connections in the order they were accepted, so that near the
// descriptor limit the oldest one still waiting for a request can be closed
// to make room for a new one. A connection waiting for a request has nothing
// under way: closing it costs its peer at most a new connection.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "pkg/base/asio.hpp"

namespace tavrel::middleware {

class WaitingConnections {
 public:
  // One connection, shared by its serving task and this list.
  struct Entry {
    std::uint64_t id = 0;
    asio::any_io_executor strand;  // the connection's
    // Both on the connection's strand: its stream while it serves HTTP, and
    // whether it waits for a request (or for the rest of one), as it does
    // from accept on. A close asked for before the connection's task has
    // run comes after its start on the same strand, so `stream` is set then.
    beast::tcp_stream* stream = nullptr;
    bool waiting = true;
    // The same flag for the accept loop to look at; the connection's strand
    // decides.
    std::atomic<bool> mayBeWaiting{true};

    // On the connection's strand.
    void setWaiting(bool w) noexcept {
      waiting = w;
      mayBeWaiting.store(w, std::memory_order_relaxed);
    }
  };

  // The rest runs on the accept loop's strand only.
  std::shared_ptr<Entry> add(asio::any_io_executor connectionStrand);
  void remove(std::uint64_t id) { live_.erase(id); }
  void clear() { live_.clear(); }
  // Closes the oldest connection that is waiting for a request (on its own
  // strand, where it is checked again). False when none is.
  bool closeOldest();
  std::size_t size() const noexcept { return live_.size(); }

 private:
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Entry>> live_;
};

}  // namespace tavrel::middleware
