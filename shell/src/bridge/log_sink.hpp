#pragma once
// The shell's one log sink: every line goes to a file in the log directory,
// to standard output and to the page's console, in the form
//   [2024-05-01][09:30:00][app][INFO] message
// (local date, local time, target, level). Debug and above pass; trace does
// not. Qt's own logging is routed here too, with the logging category as the
// target, so libraries that only know QtCore log with qCInfo(category) and
// reach the same file ("default" becomes "app").
//
// Log files are named tavrel_<local date>_<n>.log. A file holds one day's
// lines up to a size limit; the next line past the limit or past midnight
// opens the next file. Only the newest few files are kept, so the directory
// stays bounded even when the page's clean-up of old days does not run. The
// page's clean-up reads the date between the two "_" of a name.

#include <QDate>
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

// The name of the n-th log file of a day: tavrel_2024-05-01_1.log.
QString logFileName(const QDate& day, int n);

struct LogFileLimits {
  qint64 maxBytes = 4 * 1024 * 1024;  // a line that would pass it goes to the next file
  int keepFiles = 10;                 // newest files kept, the one being written included
};

class LogSink {
 public:
  using PageWriter = std::function<void(Level level, const QString& line)>;
  using Clock = std::function<QDateTime()>;

  static LogSink& instance();

  // Appends to today's newest log file in `logDir` (a new one when it is
  // full) and routes Qt's messages here. Until this ran the sink is not
  // running and writes nowhere.
  void start(const QString& logDir, LogFileLimits limits = {});
  bool running() const;
  bool passes(Level level) const { return level >= Level::Debug; }

  // Called from any thread; the page writer is called on the thread that
  // logs and must hand the line over itself.
  void setPageWriter(PageWriter writer);

  // Local time of the lines and of the file names (tests move it).
  void setClock(Clock clock);

  // The file being written, or empty before the first line.
  QString currentFile() const;

  void write(Level level, const QString& target, const QString& message);

 private:
  LogSink() = default;
  void openFileFor(const QDate& day, qint64 nextLineBytes);
  void dropOldFiles();

  mutable QRecursiveMutex lock_;  // guards everything below and the line order
  QString dir_;
  LogFileLimits limits_;
  QFile file_;
  QDate fileDay_;
  int fileNumber_ = 0;
  PageWriter pageWriter_;
  Clock clock_;
  bool running_ = false;
};

inline void logInfo(const QString& message) { LogSink::instance().write(Level::Info, "app", message); }
inline void logWarn(const QString& message) { LogSink::instance().write(Level::Warn, "app", message); }
inline void logError(const QString& message) { LogSink::instance().write(Level::Error, "app", message); }
inline void logDebug(const QString& message) { LogSink::instance().write(Level::Debug, "app", message); }

}  // namespace tavrel::bridge
