#include "client-api/utils/glog/glog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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
  glogImpl.sink.store(keep(std::move(writer)), std::memory_order_release);
  glogImpl.level.store(Level::Info);
  return std::nullopt;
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
