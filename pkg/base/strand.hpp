#pragma once
// Running a piece of a coroutine on a strand.
//
// The sidecar's pool has several threads. Awaitables raced with `||` or `&&`,
// and parallel groups, start their branches on the executor of the task that
// awaits them; on the bare pool the branches then complete on different
// threads at once, while the group's shared state (its operations, its
// cancellation signals, the frames of the branches) is not made for that. On
// one strand the branches still overlap their waits, but their code never runs
// at the same time. Work that only waits on I/O and timers loses nothing by it.

#include <optional>
#include <utility>

#include "pkg/base/asio.hpp"

namespace tavrel::base {

// Runs `op` on `strand` and resumes the caller on its own executor with the
// result. A fault in `op` reaches the caller; cancelling the caller cancels `op`.
template <class T>
asio::awaitable<T> onStrand(asio::strand<asio::any_io_executor> strand, asio::awaitable<T> op) {
  // The optional lets results without a default value cross co_spawn.
  auto r = co_await asio::co_spawn(
      strand,
      [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); }(
          std::move(op)),
      asio::use_awaitable);
  co_return std::move(*r);
}

inline asio::awaitable<void> onStrand(asio::strand<asio::any_io_executor> strand, asio::awaitable<void> op) {
  co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

// Runs `op` on a fresh strand of the caller's executor (see above).
template <class T>
asio::awaitable<T> onOwnStrand(asio::awaitable<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await onStrand(std::move(strand), std::move(op));
}

}  // namespace tavrel::base
