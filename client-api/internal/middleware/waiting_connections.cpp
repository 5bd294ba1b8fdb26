#include "client-api/internal/middleware/waiting_connections.hpp"

namespace tavrel::middleware {

std::shared_ptr<WaitingConnections::Entry> WaitingConnections::add(asio::any_io_executor connectionStrand) {
  auto entry = std::make_shared<Entry>();
  entry->id = next_++;
  entry->strand = std::move(connectionStrand);
  live_.emplace(entry->id, entry);
  return entry;
}

bool WaitingConnections::closeOldest() {
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (!it->second->mayBeWaiting.load(std::memory_order_relaxed)) continue;
    auto entry = std::move(it->second);
    live_.erase(it);
    asio::post(entry->strand, [entry] {
      // It may have received a request since: then it is left alone.
      if (entry->stream && entry->waiting) entry->stream->close();
    });
    return true;
  }
  return false;
}

}  // namespace tavrel::middleware
