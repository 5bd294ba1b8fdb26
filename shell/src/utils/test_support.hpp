#pragma once
// Helpers shared by the shell core's tests.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace tavrel::shell::testing {

// The one application object of a test program (kept to the end on purpose:
// destroying it at exit races with Qt's own teardown).
inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "shell_core_test";
  static char* argv[] = {name, nullptr};
  static auto* instance = new QCoreApplication(argc, argv);
  return *instance;
}

inline QString sourceDir() { return QString::fromLocal8Bit(qgetenv("TAVREL_SOURCE_DIR")); }

// A running copy of /bin/sleep under the file name `name`, so the process
// snapshot sees a program of that name; killed and collected on destruction.
class NamedProcess {
 public:
  NamedProcess(const QTemporaryDir& dir, const QString& name) {
    const QString path = dir.filePath(name);
    if (!QFile::exists(path)) {
      QFile::copy(QStringLiteral("/bin/sleep"), path);
      QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    process_.start(path, {QStringLiteral("300")});
    process_.waitForStarted();
  }
  ~NamedProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished();
    }
  }
  qint64 pid() const { return process_.processId(); }
  bool running() const { return process_.state() == QProcess::Running; }
  // Collects the process's end; true when it ended by a signal.
  bool waitKilled() {
    process_.waitForFinished(10000);
    return process_.exitStatus() == QProcess::CrashExit;
  }

 private:
  QProcess process_;
};

}  // namespace tavrel::shell::testing
