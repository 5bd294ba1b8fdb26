/*
 * Appends log lines to one file, renames it to a time-stamped backup when the next line would pass
 * the size limit, and prunes or gzips backups on a background thread. A write takes fileLock_,
 * lets makeRoomFor open or rotate the file, then appends. Opening and rotating request a clean-up
 * through flags guarded by cleanupLock_; the first request starts the thread, which works on the
 * backups without taking fileLock_. A process-wide registry lets an exit hook stop and join these
 * threads. A stopped writer can still write, but it starts no further clean-up.
 */
#include "client-api/utils/glog/rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/clock.hpp"

namespace tavrel::glog {
namespace {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

constexpr std::string_view kCompressSuffix = ".gz";

// Takes the error number as an argument so that a caller can save errno before a close overwrites
// it.
errs::Error sysError(std::string_view op, const fs::path& path, int err) {
  return errs::Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

// "2024-07-19T08-30-00.000" in UTC.
std::string backupStamp(SysTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Division truncates towards zero, so times before 1970 need one second less. For -1 ms this
  // gives second -1 and, below, millisecond 999.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &utc);
  return fmt::format("{}.{:03}", buf, (ms % 1000 + 1000) % 1000);
}

// Reverses backupStamp, and decides which files count as backups: a name whose middle part fails
// here is never removed or compressed. `out` is set only on success.
bool parseStamp(std::string_view s, SysTime& out) {
  // YYYY-MM-DDTHH-MM-SS.mmm
  if (s.size() != 23) return false;
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm utc{};
  utc.tm_year = num(0, 4) - 1900;
  utc.tm_mon = num(5, 2) - 1;
  utc.tm_mday = num(8, 2);
  utc.tm_hour = num(11, 2);
  utc.tm_min = num(14, 2);
  utc.tm_sec = num(17, 2);
  if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 || utc.tm_min > 59 ||
      utc.tm_sec > 59) {
    return false;
  }
  out = std::chrono::system_clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(num(20, 3));
  return true;
}

struct OldFile {
  fs::path path;
  SysTime stamp;
};

// Gzips `src` into `dst` with `src`'s permissions, then removes `src`. Once
// `stop` is set the work is abandoned: `dst` is removed and `src` stays.
errs::MaybeError compressFile(const fs::path& src, const fs::path& dst, const std::atomic<bool>& stop) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", src, errno);
  struct stat st{};
  ::fstat(in, &st);
  // O_TRUNC lets a later run start over on a partial archive left by an interrupted one. The umask
  // can narrow the mode given here, hence the fchmod that follows.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return sysError("open", dst, err);
  }
  ::fchmod(out, st.st_mode & 07777);
  gzFile gz = gzdopen(out, "wb");
  errs::MaybeError failure;
  if (!gz) {
    ::close(out);
    failure = errs::Error("gzip " + dst.string() + ": cannot start compression");
  } else {
    char buf[64 * 1024];
    // `stop` is checked once per 64 KiB block, so a shutdown does not have to wait for a large
    // file to finish.
    while (!failure && !stop.load()) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = sysError("read", src, errno);
      } else if (n == 0) {
        break;
      } else if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
        failure = errs::Error("gzip " + dst.string() + ": write failed");
      }
    }
    // gzclose flushes the remaining data and also closes `out`, so its result must be checked
    // before the source may be deleted. An earlier failure takes precedence.
    if (gzclose(gz) != Z_OK && !failure) failure = errs::Error("gzip " + dst.string() + ": close failed");
  }
  ::close(in);
  std::error_code ec;
  if (failure || stop.load()) {
    fs::remove(dst, ec);
    return failure;
  }
  // remove returns false without an error when the file is already gone, and that counts as
  // success.
  if (!fs::remove(src, ec) && ec) return errs::Error("remove " + src.string() + ": " + ec.message());
  return std::nullopt;
}

// Writes straight to standard error instead of going through a log writer, and ignores a failure
// to do so.
void reportCleanupFailure(const errs::Error& e) {
  const std::string line = fmt::format("log clean-up: {}\n", e.message());
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

// Every writer alive. Glog's writer is never freed, so without the exit hook
// its clean-up thread would go on while exit destroys the static objects it
// uses (the clock among them). The hook is registered when the first
// clean-up thread starts, after those objects were made, so exit runs it
// before any of them is destroyed.
struct LiveWriters {
  std::mutex liveLock;  // guards the fields below; taken before a writer's cleanupLock_
  std::vector<RotatingWriter*> all;
  bool exitHookSet = false;
  pid_t hookPid = 0;
};

LiveWriters& liveWriters() {
  static auto* w = new LiveWriters;  // never destroyed: the exit hook needs it
  return *w;
}

void stopEveryCleanup() {
  auto& w = liveWriters();
  std::lock_guard lock(w.liveLock);
  // A forked child inherits the hook but none of the threads: nothing to stop.
  if (::getpid() != w.hookPid) return;
  // Joining while liveLock is held cannot deadlock on that lock, because the clean-up threads
  // never take it.
  for (auto* writer : w.all) writer->stopCleanup();
}

void setExitHook() {
  auto& w = liveWriters();
  std::lock_guard lock(w.liveLock);
  if (w.exitHookSet) return;
  w.exitHookSet = true;
  w.hookPid = ::getpid();
  std::atexit(stopEveryCleanup);
  std::at_quick_exit(stopEveryCleanup);
}

}  // namespace

RotatingWriter::RotatingWriter(RotateOptions options) : options_(std::move(options)) {
  auto& w = liveWriters();
  std::lock_guard lock(w.liveLock);
  w.all.push_back(this);
}

RotatingWriter::~RotatingWriter() {
  {
    auto& w = liveWriters();
    std::lock_guard lock(w.liveLock);  // waits for an exit hook that is stopping this writer
    std::erase(w.all, this);
  }
  stopCleanup();
  if (fd_ >= 0) ::close(fd_);
}

// May be called more than once, by the exit hook and then the destructor. The thread handle is
// moved out under the lock, so only one caller joins it. The join happens after the lock is
// released, since cleanupLoop needs that lock to finish. stopping_ is never reset.
void RotatingWriter::stopCleanup() {
  std::thread cleaner;
  {
    std::lock_guard lock(cleanupLock_);
    stopping_ = true;
    cleaner = std::move(cleaner_);
  }
  cleanupCv_.notify_all();
  if (cleaner.joinable()) cleaner.join();
}

errs::MaybeError RotatingWriter::write(std::string_view line) {
  std::lock_guard lock(fileLock_);
  if (auto err = makeRoomFor(line.size())) return err;
  return append(line);
}

// Joins consecutive lines that fit the open file into one write, and flushes them before any
// rotation so that order is kept. `failed` is called once per failed batch or refused line, and
// later lines are still tried. It runs with fileLock_ held, so it must not write to this same
// writer.
void RotatingWriter::writeLines(std::span<const std::string> lines,
                                const std::function<void(const errs::Error&)>& failed) {
  std::lock_guard lock(fileLock_);
  std::string pending;  // lines that fit the open file, not yet written
  const auto writePending = [&] {
    if (pending.empty()) return;
    if (auto err = append(pending)) failed(*err);
    pending.clear();
  };
  for (const auto& line : lines) {
    const auto len = static_cast<std::int64_t>(line.size());
    // Pending bytes are not in size_ yet, so they are added here. With a limit of 100, size_ 50
    // and 30 pending, a 20-byte line still fits, but a 21-byte one flushes and then rotates.
    if (fd_ < 0 || size_ + static_cast<std::int64_t>(pending.size()) + len > options_.maxSize) {
      writePending();
      if (auto err = makeRoomFor(line.size())) {
        failed(*err);
        continue;
      }
    }
    pending += line;
  }
  writePending();
}

// On success fd_ is open and `bytes` more fit within maxSize, which is itself allowed. A line
// longer than maxSize is refused before anything is touched, as no rotation could make it fit.
errs::MaybeError RotatingWriter::makeRoomFor(std::size_t bytes) {
  const auto len = static_cast<std::int64_t>(bytes);
  if (len > options_.maxSize) {
    return errs::Error(fmt::format("write length {} exceeds maximum file size {}", len, options_.maxSize));
  }
  if (fd_ < 0) return openExistingOrNew(bytes);
  if (size_ + len > options_.maxSize) return rotate();
  return std::nullopt;
}

errs::MaybeError RotatingWriter::append(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Bytes written before the error are in the file, so they must count towards its size.
      size_ += static_cast<std::int64_t>(done);
      return sysError("write", options_.file, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(bytes.size());
  return std::nullopt;
}

// Runs when no file is open, either on the first write or after a failed rotation. It continues an
// existing file if the line fits. The size comes from stat because the file may hold data from an
// earlier run.
errs::MaybeError RotatingWriter::openExistingOrNew(std::size_t writeLen) {
  requestCleanup();
  struct stat st{};
  if (::stat(options_.file.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return sysError("stat", options_.file, errno);
  }
  if (st.st_size + static_cast<std::int64_t>(writeLen) > options_.maxSize) return rotate();
  const int fd = ::open(options_.file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // an unreadable old file is moved aside, not fatal
  fd_ = fd;
  size_ = st.st_size;
  return std::nullopt;
}

// Expects fd_ to be closed already, as it is overwritten without a close. A file in the way is
// renamed, so app.log becomes something like app-2024-07-19T08-30-00.000.log, and its permissions
// carry over to the new one.
errs::MaybeError RotatingWriter::openNew() {
  std::error_code ec;
  fs::create_directories(options_.file.parent_path().empty() ? fs::path(".") : options_.file.parent_path(), ec);
  if (ec) return errs::Error("make directories for " + options_.file.string() + ": " + ec.message());

  mode_t mode = 0600;
  struct stat st{};
  if (::stat(options_.file.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    const auto stem = options_.file.stem().string();
    const auto ext = options_.file.extension().string();
    const fs::path backup =
        options_.file.parent_path() / (stem + "-" + backupStamp(base::clock().now()) + ext);
    if (::rename(options_.file.c_str(), backup.c_str()) != 0) return sysError("rename", options_.file, errno);
  }
  const int fd = ::open(options_.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", options_.file, errno);
  ::fchmod(fd, mode);  // the umask must not narrow or change what the old file had
  fd_ = fd;
  size_ = 0;
  return std::nullopt;
}

// If openNew fails, fd_ stays -1, so the next write goes through openExistingOrNew and tries
// again. Clean-up is requested only after success, when the new backup is there to be found.
errs::MaybeError RotatingWriter::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  auto err = openNew();
  if (!err) requestCleanup();
  return err;
}

void RotatingWriter::requestCleanup() {
  // Called before cleanupLock_ is taken, because liveLock has to come first in the lock order.
  setExitHook();
  std::lock_guard lock(cleanupLock_);
  if (stopping_) return;  // the old files wait for the next clean-up
  cleanupPending_ = true;
  // Reached only while not stopping: stopCleanup leaves cleaner_ empty, so without the check above
  // a new thread would start that nobody joins.
  if (!cleaner_.joinable()) cleaner_ = std::thread([this] { cleanupLoop(); });
  cleanupCv_.notify_all();
}

// Returns once no round is running and none is due. A request left over after stopping does not
// count, since no thread will serve it.
void RotatingWriter::waitForCleanup() {
  std::unique_lock lock(cleanupLock_);
  cleanupCv_.wait(lock, [this] { return !cleanupRunning_ && (!cleanupPending_ || stopping_); });
}

void RotatingWriter::cleanupLoop() {
  std::unique_lock lock(cleanupLock_);
  while (true) {
    cleanupCv_.wait(lock, [this] { return cleanupPending_ || stopping_; });
    if (stopping_) return;
    // Cleared before the work starts, so a request arriving during a round sets it again and
    // causes another. Several requests in that time merge into one round.
    cleanupPending_ = false;
    cleanupRunning_ = true;
    // Released during the file work so that a writer's request, or stopCleanup, does not wait for
    // it.
    lock.unlock();
    cleanupOnce();
    lock.lock();
    cleanupRunning_ = false;
    cleanupCv_.notify_all();
  }
}

// Lists the backups, picks those to delete by count and then by age, deletes them, and compresses
// what is left. Deleting first avoids gzipping files that are about to go. A limit of zero or less
// is off.
void RotatingWriter::cleanupOnce() {
  if (options_.maxBackups <= 0 && options_.maxAge.count() <= 0 && !options_.compress) return;

  const auto dir = options_.file.parent_path().empty() ? fs::path(".") : options_.file.parent_path();
  const auto prefix = options_.file.stem().string() + "-";
  const auto ext = options_.file.extension().string();
  std::vector<OldFile> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const auto name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // For app.log, "app-2024-07-19T08-30-00.000.log.gz" loses its prefix, then ".gz", then ".log",
    // leaving the stamp. The live file lacks the "app-" prefix and is never picked.
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.ends_with(kCompressSuffix)) rest.remove_suffix(kCompressSuffix.size());
    if (!rest.ends_with(ext)) continue;
    rest.remove_suffix(ext.size());
    SysTime stamp;
    if (parseStamp(rest, stamp)) files.push_back({entry.path(), stamp});
  }
  if (ec) {
    reportCleanupFailure(errs::Error("read log directory " + dir.string() + ": " + ec.message()));
    return;
  }
  // Newest first, so the count limit below keeps the most recent backups.
  std::stable_sort(files.begin(), files.end(), [](const OldFile& a, const OldFile& b) { return a.stamp > b.stamp; });

  std::vector<fs::path> remove;
  if (options_.maxBackups > 0 && static_cast<std::size_t>(options_.maxBackups) < files.size()) {
    // A file and its compressed form count as one.
    std::vector<std::string> kept;
    std::vector<OldFile> remaining;
    for (const auto& f : files) {
      auto base = f.path.filename().string();
      if (std::string_view(base).ends_with(kCompressSuffix)) base.resize(base.size() - kCompressSuffix.size());
      if (std::find(kept.begin(), kept.end(), base) == kept.end()) kept.push_back(base);
      // With maxBackups 2 and backups A.log, A.log.gz, B.log and C.log from newest to oldest, both
      // A files count as one, B is the second, and C is removed.
      if (kept.size() > static_cast<std::size_t>(options_.maxBackups)) {
        remove.push_back(f.path);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  if (options_.maxAge.count() > 0) {
    // Age comes from the stamp in the name, not the file's modification time. A backup exactly at
    // the cutoff is kept.
    const auto cutoff = base::clock().now() - options_.maxAge;
    std::vector<OldFile> remaining;
    for (const auto& f : files) {
      if (f.stamp < cutoff) {
        remove.push_back(f.path);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  for (const auto& p : remove) {
    // Stopping between files leaves the rest in place for a later clean-up to find.
    if (stopping_) return;
    if (!fs::remove(p, ec) && ec) reportCleanupFailure(errs::Error("remove " + p.string() + ": " + ec.message()));
  }
  if (options_.compress) {
    for (const auto& f : files) {
      if (stopping_) return;
      if (f.path.extension() == kCompressSuffix) continue;
      if (auto err = compressFile(f.path, fs::path(f.path.string() + std::string(kCompressSuffix)), stopping_)) {
        reportCleanupFailure(*err);
      }
    }
  }
}

}  // namespace tavrel::glog
