#include "client-api/utils/glog/glog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "client-api/utils/glog/async_sink.hpp"
#include "client-api/utils/glog/line_format.hpp"
#include "client-api/utils/glog/rotating_writer.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::glog {
namespace {

// Standard error, one whole line per write.
class StderrSink final : public Sink {
 public:
  errs::MaybeError write(std::string_view line) override {
    std::lock_guard lock(stderrLock_);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(2, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errs::Error(std::string("write /dev/stderr: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }

 private:
  std::mutex stderrLock_;
};

// Loggers live for the whole process and may be used from any thread until
// its last moment, so neither they nor any sink they ever wrote to is freed.
struct Sinks {
  std::mutex sinksLock;
  std::vector<std::shared_ptr<Sink>> all;
};
Sinks& sinks() {
  static auto* s = new Sinks;
  return *s;
}
Sink* keep(std::shared_ptr<Sink> sink) {
  auto& s = sinks();
  std::lock_guard lock(s.sinksLock);
  s.all.push_back(std::move(sink));
  return s.all.back().get();
}
Sink* stderrSink() {
  static Sink* s = keep(std::make_shared<StderrSink>());
  return s;
}

}  // namespace

struct Logger::Impl {
  std::atomic<Level> level{Level::Info};
  std::atomic<bool> reportCaller{false};
  std::atomic<Sink*> sink{nullptr};  // nullptr: standard error
};

namespace {
constinit Logger::Impl glogImpl;
constinit Logger::Impl stdLogImpl;
std::atomic<RotatingWriter*> glogWriter{nullptr};
std::atomic<AsyncSink*> glogQueue{nullptr};

// At exit every line logged so far reaches the file; lines logged later (by
// other exit handlers) are written at once.
void stopGlogQueue() {
  if (auto* q = glogQueue.load()) q->stop();
}

// A crash must not take the lines still queued with it: the writing thread
// is still running, so the handler only waits (briefly, without a lock) for
// it, then lets the signal do what it did before.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previousFaultActions[std::size(kFaultSignals)];

void onFault(int signo, siginfo_t* info, void*) {
  if (auto* q = glogQueue.load()) q->waitDrained(std::chrono::seconds(2));
  for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) {
    if (kFaultSignals[i] == signo) ::sigaction(signo, &previousFaultActions[i], nullptr);
  }
  // A fault of an instruction happens again on return, now handled as
  // before; a signal that was sent is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(signo);
}

void installFaultHandler() {
  struct sigaction action {};
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) {
    ::sigaction(kFaultSignals[i], &action, &previousFaultActions[i]);
  }
}
}  // namespace

RotatingWriter* glogFileWriter() { return glogWriter.load(); }

constinit Logger Glog(&glogImpl);
constinit Logger StdLog(&stdLogImpl);

std::string_view levelWord(Level level) noexcept {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

bool Logger::enabled(Level level) const noexcept {
  return static_cast<int>(level) <= static_cast<int>(impl_->level.load(std::memory_order_relaxed));
}

void Logger::write(Level level, std::string_view message, const std::source_location& where) {
  if (enabled(level)) {
    const bool withCaller = impl_->reportCaller.load(std::memory_order_relaxed);
    const std::string line = detail::formatLine(base::clock().now(), level, message, withCaller ? &where : nullptr);
    Sink* sink = impl_->sink.load(std::memory_order_acquire);
    if (!sink) sink = stderrSink();
    if (auto err = sink->write(line)) {
      std::fprintf(stderr, "Failed to write to log, %s\n", err->message().c_str());
    }
  }
  if (level == Level::Fatal) {
    flush();
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

errs::MaybeError init(const std::filesystem::path& dir) {
  const auto path = (dir / "dll.log").lexically_normal();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errs::Error("open " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
  glogImpl.reportCaller.store(true);
  auto writer = std::make_shared<RotatingWriter>(RotateOptions{.file = path});
  glogWriter.store(writer.get());
  // The file is written by a thread of its own, off the callers' paths.
  auto queue = std::make_shared<AsyncSink>(std::move(writer));
  AsyncSink* previous = glogQueue.exchange(queue.get());
  glogImpl.sink.store(keep(std::move(queue)), std::memory_order_release);
  if (previous) {
    // A second start (tests): the old file gets what was queued for it, and
    // a caller still holding the old queue writes through at once.
    previous->stop();
  } else {
    std::atexit(stopGlogQueue);
    installFaultHandler();
  }
  glogImpl.level.store(Level::Info);
  return std::nullopt;
}

void flush() {
  if (Sink* sink = glogImpl.sink.load(std::memory_order_acquire)) sink->flush();
}

void setLevel(Level level) { glogImpl.level.store(level); }

errs::Errors2 FnLog2errRetrun(const std::function<errs::Errors2()>& op, std::source_location where) {
  Glog.write(Level::Debug, "[into]", where);
  errs::Errors2 result = op();
  if (result.user) Glog.write(Level::Error, "[into]get error err1" + result.user->message(), where);
  if (result.detail) Glog.write(Level::Error, "[into]get error err2" + result.detail->message(), where);
  Glog.write(Level::Debug, "[out]", where);
  return result;
}

}  // namespace tavrel::glog
