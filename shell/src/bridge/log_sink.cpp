/*
 * Writes each passing line under one lock to the day's log file, to standard output and to the
 * page writer if one is set. Qt messages enter through a handler that start installs, and take the
 * same path as direct calls to write. Before a line goes out, write compares its date and size
 * with the current file and, where needed, has openFileFor pick the next one, which then deletes
 * the oldest. The directory is listed anew at each change of file, so numbering continues after a
 * restart.
 */
#include "shell/src/bridge/log_sink.hpp"

#include <QDir>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>

namespace tavrel::bridge {
namespace {

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  Level level = Level::Info;
  switch (type) {
    case QtDebugMsg: level = Level::Debug; break;
    case QtInfoMsg: level = Level::Info; break;
    case QtWarningMsg: level = Level::Warn; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = Level::Error; break;
  }
  QString target = context.category ? QString::fromUtf8(context.category) : QString("app");
  if (target == "default") target = "app";
  LogSink::instance().write(level, target, message);
}

struct LogFile {
  QDate day;
  int number;
  QString name;
};

// The sink's own files in `dir`, oldest first.
std::vector<LogFile> logFilesIn(const QString& dir) {
  // Stricter than the glob below: names outside this form are neither counted nor deleted. Nine
  // digits at most keep the number within an int.
  static const QRegularExpression pattern(R"(^tavrel_(\d{4}-\d{2}-\d{2})_([1-9]\d{0,8})\.log$)");
  std::vector<LogFile> files;
  for (const QString& name : QDir(dir).entryList({"tavrel_*_*.log"}, QDir::Files)) {
    const QRegularExpressionMatch m = pattern.match(name);
    if (!m.hasMatch()) continue;
    const QDate day = QDate::fromString(m.captured(1), "yyyy-MM-dd");
    if (!day.isValid()) continue;
    files.push_back({day, m.captured(2).toInt(), name});
  }
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    // Compares numbers, not names, since by name _10 would sort before _2.
    return a.day != b.day ? a.day < b.day : a.number < b.number;
  });
  return files;
}

}  // namespace

const char* levelName(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

QString formatLogLine(const QDateTime& local, const QString& target, Level level, const QString& message) {
  // The multi-argument arg() fills all places in one pass, so a %1 inside the message is not
  // replaced.
  return QString("[%1][%2][%3][%4] %5")
      .arg(local.toString("yyyy-MM-dd"), local.toString("HH:mm:ss"), target, QString(levelName(level)), message);
}

QString logFileName(const QDate& day, int n) {
  return QString("tavrel_%1_%2.log").arg(day.toString("yyyy-MM-dd")).arg(n);
}

LogSink& LogSink::instance() {
  static LogSink sink;
  return sink;
}

void LogSink::start(const QString& logDir, LogFileLimits limits) {
  QMutexLocker guard(&lock_);
  QDir().mkpath(logDir);
  file_.close();
  dir_ = logDir;
  limits_ = limits;
  // No line's date equals a null day, so the first line after a start opens a file.
  fileDay_ = QDate();
  fileNumber_ = 0;
  running_ = true;
  qInstallMessageHandler(qtMessageHandler);
}

bool LogSink::running() const {
  QMutexLocker guard(&lock_);
  return running_;
}

void LogSink::setPageWriter(PageWriter writer) {
  QMutexLocker guard(&lock_);
  pageWriter_ = std::move(writer);
}

void LogSink::setClock(Clock clock) {
  QMutexLocker guard(&lock_);
  clock_ = std::move(clock);
}

QString LogSink::currentFile() const {
  QMutexLocker guard(&lock_);
  return fileNumber_ > 0 ? dir_ + "/" + logFileName(fileDay_, fileNumber_) : QString();
}

void LogSink::openFileFor(const QDate& day, qint64 nextLineBytes) {
  file_.close();
  // Today's newest file while it has room (a restart continues it), else the next one.
  int number = 1;
  for (const LogFile& f : logFilesIn(dir_)) {
    if (f.day == day) number = std::max(number, f.number);
  }
  const QFileInfo newest(dir_ + "/" + logFileName(day, number));
  // With a limit of 100 bytes, a file of 90 takes a line of 10 but sends one of 11 to the next
  // number. An empty file takes a line of any length.
  if (newest.exists() && newest.size() > 0 && newest.size() + nextLineBytes > limits_.maxBytes) ++number;
  fileDay_ = day;
  fileNumber_ = number;
  file_.setFileName(dir_ + "/" + logFileName(day, number));
  // A log file that cannot be opened still leaves standard output and the
  // page; the next day tries again.
  (void)file_.open(QIODevice::WriteOnly | QIODevice::Append);
  dropOldFiles();
}

void LogSink::dropOldFiles() {
  const QString current = logFileName(fileDay_, fileNumber_);
  std::vector<LogFile> files = logFilesIn(dir_);
  // The file being written is always kept and counts as one of the kept.
  int others = static_cast<int>(std::count_if(files.begin(), files.end(),
                                              [&](const LogFile& f) { return f.name != current; }));
  // With keepFiles 10 and 12 files, the current one included, others is 11 and keepOthers 9, so
  // the two oldest go.
  const int keepOthers = std::max(0, limits_.keepFiles - 1);
  for (const LogFile& f : files) {
    if (others <= keepOthers) break;
    if (f.name == current) continue;
    QFile::remove(dir_ + "/" + f.name);
    --others;
  }
}

void LogSink::write(Level level, const QString& target, const QString& message) {
  if (!passes(level)) return;
  // The lock is recursive, so a Qt message raised on this thread during the write re-enters
  // instead of deadlocking.
  QMutexLocker guard(&lock_);
  if (!running_) return;
  // Read once, so the date in the line and the one used to choose the file agree.
  const QDateTime now = clock_ ? clock_() : QDateTime::currentDateTime();
  const QString line = formatLogLine(now, target, level, message);
  const QByteArray bytes = line.toUtf8() + '\n';
  const bool full = file_.isOpen() && file_.size() > 0 && file_.size() + bytes.size() > limits_.maxBytes;
  if (now.date() != fileDay_ || full) openFileFor(now.date(), bytes.size());
  if (file_.isOpen()) {
    file_.write(bytes);
    file_.flush();
  }
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fflush(stdout);
  // Runs with the lock held, so a slow page writer holds up other threads that log.
  if (pageWriter_) pageWriter_(level, line);
}

}  // namespace tavrel::bridge
