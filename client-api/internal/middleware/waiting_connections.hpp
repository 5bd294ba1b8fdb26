#pragma once
// The engine's connections in the order they were accepted, so that near the
// descriptor limit the oldest one that holds nothing under way can be closed
// to make room for a new one: a connection still waiting for a request, or
// one a handler took over whose peer has not yet proven itself (a websocket
// session that has sent no message sealed with the channel key). Closing it
// costs its peer at most a new connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "pkg/base/asio.hpp"

namespace tavrel::middleware {

class WaitingConnections {
 public:
  // One connection, shared by its serving task and this list.
  struct Entry {
    std::uint64_t id = 0;
    asio::any_io_executor strand;  // the connection's
    // Both on the connection's strand: how to close the connection while it
    // may be closed (its stream's close while it serves HTTP, the session's
    // own way once a handler took it over), and whether it may be, as it may
    // from accept on. A close asked for before the connection's task has run
    // comes after its start on the same strand, so `close` is set then.
    std::function<void()> close;
    bool closable = true;
    // The same flag for the accept loop to look at; the connection's strand
    // decides.
    std::atomic<bool> mayBeClosable{true};
    // A close has been asked for and not yet found the connection busy: the
    // accept loop does not choose it again meanwhile.
    std::atomic<bool> closeAsked{false};

    // On the connection's strand.
    void setClosable(bool c) noexcept {
      closable = c;
      mayBeClosable.store(c, std::memory_order_relaxed);
    }
  };

  // The rest runs on the accept loop's strand only.
  std::shared_ptr<Entry> add(asio::any_io_executor connectionStrand);
  void remove(std::uint64_t id) { live_.erase(id); }
  void clear() { live_.clear(); }
  // Closes the oldest connection that may be closed (on its own strand, where
  // it is checked again: one found busy there stays, and may be chosen again
  // later), other than the one numbered `spare`. False when none may be.
  bool closeOldest(std::optional<std::uint64_t> spare = std::nullopt);
  // The number of the connection added last, if any.
  std::optional<std::uint64_t> newest() const;
  std::size_t size() const noexcept { return live_.size(); }

 private:
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Entry>> live_;
};

}  // namespace tavrel::middleware
