#pragma once
// Starting a task: every coroutine of the session is started through
// spawnGuarded(), which installs its fault guard. A fault ends only that
// task and is logged at error level as "<guardText><fault>".

#include <exception>
#include <string>
#include <string_view>

#include "client-api/utils/glog/glog.hpp"
#include "pkg/base/asio.hpp"

namespace tavrel::hander {

// The guard's log line for the fault `e` (none when `e` is null).
inline void logFault(std::string_view guardText, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& fault) {
    glog::Glog.Error("{}{}", guardText, fault.what());
  } catch (...) {
    glog::Glog.Error("{}{}", guardText, "unknown fault");
  }
}

template <class Executor, class T>
void spawnGuarded(const Executor& ex, asio::awaitable<T> task, std::string guardText) {
  asio::co_spawn(ex, std::move(task), [guardText = std::move(guardText)](std::exception_ptr e, auto&&...) {
    logFault(guardText, e);
  });
}

}  // namespace tavrel::hander
