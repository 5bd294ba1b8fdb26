#pragma once
// The shell's one log sink: every line goes to a file in the log directory,
// to standard output and to the page's console, in the form
//   [2024-05-01][09:30:00][app][INFO] message
// (local date, local time, target, level). Debug and above pass; trace does
// not. Qt's own logging is routed here too, with the logging category as the
// target, so libraries that only know QtCore log with qCInfo(category) and
// reach the same file ("default" becomes "app").

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QString>

#include <functional>

namespace tavrel::bridge {

enum class Level { Trace, Debug, Info, Warn, Error };

const char* levelName(Level level);

// One line without its line break.
QString formatLogLine(const QDateTime& local, const QString& target, Level level, const QString& message);

class LogSink {
 public:
  using PageWriter = std::function<void(Level level, const QString& line)>;

  static LogSink& instance();

  // Opens `<logDir>/Tavrel.log` for appending and routes Qt's messages here.
  // Until this ran the sink is not running and writes nowhere.
  void start(const QString& logDir);
  bool running() const;
  bool passes(Level level) const { return level >= Level::Debug; }

  // Called from any thread; the page writer is called on the thread that
  // logs and must hand the line over itself.
  void setPageWriter(PageWriter writer);

  void write(Level level, const QString& target, const QString& message);

 private:
  LogSink() = default;
  mutable QRecursiveMutex lock_;  // guards file_, pageWriter_, running_ and line order
  QFile file_;
  PageWriter pageWriter_;
  bool running_ = false;
};

inline void logInfo(const QString& message) { LogSink::instance().write(Level::Info, "app", message); }
inline void logError(const QString& message) { LogSink::instance().write(Level::Error, "app", message); }
inline void logDebug(const QString& message) { LogSink::instance().write(Level::Debug, "app", message); }

}  // namespace tavrel::bridge
