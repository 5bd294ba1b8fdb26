#include "client-api/utils/glog/async_sink.hpp"

#include <time.h>

#include <cstdio>

namespace tavrel::glog {
namespace {
// How long lines may wait in the queue while more come.
constexpr auto kLinger = std::chrono::milliseconds(20);
}  // namespace

AsyncSink::AsyncSink(std::shared_ptr<Sink> target, std::size_t maxQueuedBytes)
    : target_(std::move(target)), maxQueuedBytes_(maxQueuedBytes), drainer_([this] { drainLoop(); }) {}

AsyncSink::~AsyncSink() { stop(); }

errs::MaybeError AsyncSink::write(std::string_view line) {
  std::unique_lock lock(queueLock_);
  if (stopped_) {
    // Whatever was queued before the stop goes first.
    progress_.wait(lock, [&] { return handedOn_.load() == queued_.load(); });
    lock.unlock();
    return target_->write(line);
  }
  progress_.wait(lock, [&] { return queue_.empty() || queuedBytes_ + line.size() <= maxQueuedBytes_ || stopped_; });
  if (stopped_) {
    lock.unlock();
    return write(line);
  }
  queue_.emplace_back(line);
  queuedBytes_ += line.size();
  queued_.fetch_add(1);
  // A drainer that is collecting takes the line with its next batch: only an
  // idle one, or a queue half full, needs the (costly) wake-up.
  if (drainerIdle_ || queuedBytes_ >= maxQueuedBytes_ / 2) {
    drainerIdle_ = false;
    work_.notify_one();
  }
  return std::nullopt;
}

void AsyncSink::flush() {
  {
    std::unique_lock lock(queueLock_);
    const std::uint64_t upTo = queued_.load();
    ++flushesWaiting_;
    work_.notify_one();
    progress_.wait(lock, [&] { return handedOn_.load() >= upTo; });
    --flushesWaiting_;
  }
  target_->flush();
}

void AsyncSink::stop() {
  std::thread drainer;
  {
    std::lock_guard lock(queueLock_);
    stopped_ = true;
    drainer = std::move(drainer_);
  }
  work_.notify_one();
  progress_.notify_all();
  if (drainer.joinable() && drainer.get_id() != std::this_thread::get_id()) drainer.join();
}

void AsyncSink::waitDrained(std::chrono::milliseconds limit) const noexcept {
  const std::uint64_t upTo = queued_.load();
  const timespec tick{0, 1'000'000};
  for (auto waited = std::chrono::milliseconds(0); handedOn_.load() < upTo && waited < limit;
       waited += std::chrono::milliseconds(1)) {
    ::nanosleep(&tick, nullptr);
  }
}

void AsyncSink::drainLoop() {
  std::vector<std::string> batch;
  std::unique_lock lock(queueLock_);
  for (;;) {
    while (queue_.empty() && !stopped_) {
      drainerIdle_ = true;
      work_.wait(lock);
    }
    drainerIdle_ = false;
    if (queue_.empty()) return;  // stopped, and everything was handed on
    // Lines of a busy period are collected for a moment, so that the period
    // costs the writers one wake-up of this thread, not one a line.
    work_.wait_for(lock, kLinger, [&] {
      return stopped_ || flushesWaiting_ > 0 || queuedBytes_ >= maxQueuedBytes_ / 2;
    });
    batch.swap(queue_);
    queuedBytes_ = 0;
    progress_.notify_all();  // room for writers that waited
    lock.unlock();
    // One system call for the batch, where the target can.
    target_->writeLines(batch, [](const errs::Error& err) {
      std::fprintf(stderr, "Failed to write to log, %s\n", err.message().c_str());
    });
    const auto count = batch.size();
    batch.clear();
    lock.lock();
    handedOn_.fetch_add(count);
    progress_.notify_all();
  }
}

}  // namespace tavrel::glog
