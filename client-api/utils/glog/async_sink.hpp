#pragma once
// A sink that takes lines off the caller's path: write() queues the line and
// returns, and one thread of the sink's own hands the lines to the target in
// the order write() took them, in batches a few milliseconds apart while
// lines keep coming. Nothing is dropped: when the queue holds its
// maximum, write() waits for room.
//
// flush() returns once every line queued before it was handed on; stop()
// does the same, ends the thread for good, and later lines go to the target
// directly. Both are safe to call from any thread. waitDrained() is the one
// call that may be made from a fatal-signal handler: it takes no lock and
// gives up after the time it is given.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client-api/utils/glog/rotating_writer.hpp"

namespace tavrel::glog {

class AsyncSink final : public Sink {
 public:
  // `maxQueuedBytes` bounds what the queue holds (at least one line always fits).
  explicit AsyncSink(std::shared_ptr<Sink> target, std::size_t maxQueuedBytes = 4 * 1024 * 1024);
  ~AsyncSink() override;
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;

  // Queues `line`; the target's errors are reported on standard error by the
  // writing thread. After stop(), writes to the target at once.
  errs::MaybeError write(std::string_view line) override;
  void flush() override;
  void stop();

  // Polls, without a lock, until every line queued so far was handed on or
  // `limit` has passed; async-signal-safe.
  void waitDrained(std::chrono::milliseconds limit) const noexcept;

 private:
  void drainLoop();

  const std::shared_ptr<Sink> target_;
  const std::size_t maxQueuedBytes_;

  std::mutex queueLock_;  // guards the fields below up to the thread
  std::condition_variable work_;     // the drainer waits here for lines or stop
  std::condition_variable progress_; // writers wait here for room or a flush
  std::vector<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool drainerIdle_ = false;
  int flushesWaiting_ = 0;
  bool stopped_ = false;
  std::thread drainer_;

  // Counted under queueLock_, read by waitDrained() without it.
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> handedOn_{0};
};

}  // namespace tavrel::glog
