#pragma once
// A log file that rotates by size: when the next line would take the file past
// its maximum it is renamed to <name>-<UTC time>.<ext> and a new empty file
// with the same permissions is started. After each opening and each rotation
// a background clean-up keeps the newest old files, drops those past the
// maximum age and gzips the rest.
//
// The clean-up thread is stopped and joined when the writer is destroyed and,
// for a writer that lives as long as the process (Glog's), when the process
// exits, before the static objects it may use are destroyed. A compression
// stopped half-way is abandoned: the uncompressed file stays for the next
// clean-up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/errors.hpp"

namespace tavrel::glog {

// Where formatted lines go. Each write is one whole line; writers serialise.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual errs::MaybeError write(std::string_view line) = 0;
  // Writes `lines` in order, each as write() would; `failed` is told what
  // failed. A sink may hand several lines to the system at once.
  virtual void writeLines(std::span<const std::string> lines, const std::function<void(const errs::Error&)>& failed) {
    for (const auto& line : lines)
      if (auto err = write(line)) failed(*err);
  }
  // Returns once every line written so far has reached the file (or wherever
  // the sink puts lines); a sink that writes at once has nothing to do.
  virtual void flush() {}
};

struct RotateOptions {
  std::filesystem::path file;
  std::int64_t maxSize = 10 * 1024 * 1024;
  int maxBackups = 3;
  std::chrono::hours maxAge = std::chrono::hours(7 * 24);
  bool compress = true;
};

class RotatingWriter final : public Sink {
 public:
  explicit RotatingWriter(RotateOptions options);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `line` whole (opening the file on first use, rotating first when
  // needed). A line longer than the maximum size is refused and not written.
  errs::MaybeError write(std::string_view line) override;
  // The same for each line, with one system call for the lines that go to
  // the same file (rotation still comes between the lines where write() would
  // rotate); a failed call is reported once for the lines it held.
  void writeLines(std::span<const std::string> lines, const std::function<void(const errs::Error&)>& failed) override;

  // Blocks until every clean-up asked for so far has finished or the
  // clean-up has been stopped (for tests).
  void waitForCleanup();

  // Ends the background clean-up for good and waits for its thread; later
  // rotations start none. Called by the destructor and at process exit.
  void stopCleanup();

 private:
  // Under fileLock_: opens the file, or rotates it, so that `bytes` more fit.
  errs::MaybeError makeRoomFor(std::size_t bytes);
  // Under fileLock_: writes `bytes` whole to the open file.
  errs::MaybeError append(std::string_view bytes);
  errs::MaybeError openExistingOrNew(std::size_t writeLen);
  errs::MaybeError openNew();
  errs::MaybeError rotate();
  void requestCleanup();
  void cleanupLoop();
  void cleanupOnce();

  const RotateOptions options_;

  std::mutex fileLock_;  // guards fd_ and size_
  int fd_ = -1;
  std::int64_t size_ = 0;

  std::mutex cleanupLock_;  // guards the fields below
  std::condition_variable cleanupCv_;
  bool cleanupPending_ = false;
  bool cleanupRunning_ = false;
  std::atomic<bool> stopping_{false};  // written under cleanupLock_, read anywhere
  std::thread cleaner_;
};

// The writer init() gave Glog, nullptr before init() (for tests).
RotatingWriter* glogFileWriter();

}  // namespace tavrel::glog
