#include "client-api/internal/middleware/waiting_connections.hpp"

namespace tavrel::middleware {

std::shared_ptr<WaitingConnections::Entry> WaitingConnections::add(asio::any_io_executor connectionStrand) {
  auto entry = std::make_shared<Entry>();
  entry->id = next_++;
  entry->strand = std::move(connectionStrand);
  live_.emplace(entry->id, entry);
  return entry;
}

bool WaitingConnections::closeOldest(std::optional<std::uint64_t> spare) {
  for (const auto& [id, entry] : live_) {
    if (id == spare || !entry->mayBeClosable.load(std::memory_order_relaxed)) continue;
    if (entry->closeAsked.exchange(true, std::memory_order_relaxed)) continue;
    asio::post(entry->strand, [entry = entry] {
      // It may have received a request, or proven itself, since: then it is
      // left alone. A closed one leaves the list when its task ends.
      if (entry->close && entry->closable)
        entry->close();
      else
        entry->closeAsked.store(false, std::memory_order_relaxed);
    });
    return true;
  }
  return false;
}

std::optional<std::uint64_t> WaitingConnections::newest() const {
  if (live_.empty()) return std::nullopt;
  return live_.rbegin()->first;
}

}  // namespace tavrel::middleware
