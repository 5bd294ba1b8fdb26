/*
 * Turns an uncaught exception, or a fault reported directly, into one log line and an immediate
 * end of the process. Without a current exception the text stays "unknown fault".
 */
#include "shell/src/main/fault.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shell/src/bridge/log_sink.hpp"

namespace tavrel::shell {
namespace {

constexpr int kFaultStatus = 101;

[[noreturn]] void onTerminate() {
  QString description = "unknown fault";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      description = QString::fromUtf8(e.what());
    } catch (...) {
    }
  }
  fault(description);
}

}  // namespace

void log_panic(const QString& description) {
  auto& sink = bridge::LogSink::instance();
  if (!sink.running() || !sink.passes(bridge::Level::Error)) return;
  sink.write(bridge::Level::Error, "app", "Uncaught panic: " + description);
}

void installFaultHook() { std::set_terminate(onTerminate); }

void fault(const QString& description) {
  log_panic(description);
  // _Exit runs no destructors or exit handlers and need not flush streams, so pending output is
  // written first.
  std::fflush(stdout);
  std::_Exit(kFaultStatus);
}

}  // namespace tavrel::shell
