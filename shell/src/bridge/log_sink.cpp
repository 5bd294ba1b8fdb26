#include "shell/src/bridge/log_sink.hpp"

#include <QDir>
#include <QMutexLocker>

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
  return QString("[%1][%2][%3][%4] %5")
      .arg(local.toString("yyyy-MM-dd"), local.toString("HH:mm:ss"), target, QString(levelName(level)), message);
}

LogSink& LogSink::instance() {
  static LogSink sink;
  return sink;
}

void LogSink::start(const QString& logDir) {
  QMutexLocker guard(&lock_);
  QDir().mkpath(logDir);
  file_.setFileName(logDir + "/Tavrel.log");
  // A log file that cannot be opened still leaves standard output and the page.
  (void)file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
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

void LogSink::write(Level level, const QString& target, const QString& message) {
  if (!passes(level)) return;
  QMutexLocker guard(&lock_);
  if (!running_) return;
  const QString line = formatLogLine(QDateTime::currentDateTime(), target, level, message);
  const QByteArray bytes = line.toUtf8() + '\n';
  if (file_.isOpen()) {
    file_.write(bytes);
    file_.flush();
  }
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fflush(stdout);
  if (pageWriter_) pageWriter_(level, line);
}

}  // namespace tavrel::bridge
