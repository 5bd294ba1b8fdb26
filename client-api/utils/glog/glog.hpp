#pragma once
// The sidecar's one levelled logger, `Glog`, and the default logger that
// writes to standard error. Both write the same line format:
//   time=<RFC 3339 local, whole seconds> level=<word> msg=<text> func=<caller> file=<path:line>
// Values made only of letters, digits and - . / @ ^ _ + are written plain,
// any other value in double quotes with backslash escapes.
//
// Messages use fmt's "{}" placeholders. Never pass a request body, reply
// data, password, code, token, secret or key to a log call.

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "pkg/base/errors.hpp"

namespace tavrel::glog {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// The level word of a line ("panic" … "trace").
std::string_view levelWord(Level level) noexcept;

// A format text together with the place it was written, so every log call
// reports its caller without naming it.
struct Site {
  template <class S>
  Site(const S& format, std::source_location where = std::source_location::current())  // NOLINT
      : format(format), where(where) {}
  std::string_view format;
  std::source_location where;
};

class Logger {
 public:
  // Writes one line if `level` is at or above the logger's level. A fatal call
  // ends the process with status 1 once its line is written (also when the
  // level drops it); a panic line is only written.
  void write(Level level, std::string_view message, const std::source_location& where);

  template <class... A> void Panic(Site s, A&&... a) { log(Level::Panic, s, std::forward<A>(a)...); }
  template <class... A> void Fatal(Site s, A&&... a) { log(Level::Fatal, s, std::forward<A>(a)...); }
  template <class... A> void Error(Site s, A&&... a) { log(Level::Error, s, std::forward<A>(a)...); }
  template <class... A> void Warning(Site s, A&&... a) { log(Level::Warning, s, std::forward<A>(a)...); }
  template <class... A> void Info(Site s, A&&... a) { log(Level::Info, s, std::forward<A>(a)...); }
  template <class... A> void Debug(Site s, A&&... a) { log(Level::Debug, s, std::forward<A>(a)...); }
  template <class... A> void Trace(Site s, A&&... a) { log(Level::Trace, s, std::forward<A>(a)...); }

  bool enabled(Level level) const noexcept;

  struct Impl;
  constexpr explicit Logger(Impl* impl) : impl_(impl) {}

 private:
  template <class... A>
  void log(Level level, const Site& s, A&&... a) {
    if (!enabled(level) && level != Level::Fatal) return;
    if constexpr (sizeof...(A) == 0) {
      write(level, s.format, s.where);
    } else {
      write(level, fmt::vformat(s.format, fmt::make_format_args(a...)), s.where);
    }
  }
  Impl* impl_;
};

// The sidecar's logger: standard error until init() points it at dll.log.
extern Logger Glog;
// The default logger: standard error, level info, no caller reporting.
extern Logger StdLog;

// Start-up of the logger, before the local service starts: opens "dll.log" in
// `dir` (created 0600, appended), switches caller reporting on, points Glog at
// the rotating writer (10 MiB, 3 old files, 7 days, gzip, UTC names) through a
// queue that a thread of its own drains, and sets the level to info. The error names the file and the cause.
errs::MaybeError init(const std::filesystem::path& dir = ".");

// Returns once every line Glog took so far is in its file. Lines reach the
// file from a thread of their own; call this before ending the process
// without exit handlers (_Exit) or before reading the file back. A fatal line,
// a normal exit and a crash signal flush by themselves.
void flush();

// For tests: the level of Glog (info after init()).
void setLevel(Level level);

// Runs `op` and logs its errors: "[into]" (debug), for each set error an error
// line "[into]get error err1<text>" / "[into]get error err2<text>", "[out]" (debug).
errs::Errors2 FnLog2errRetrun(const std::function<errs::Errors2()>& op,
                              std::source_location where = std::source_location::current());

}  // namespace tavrel::glog
