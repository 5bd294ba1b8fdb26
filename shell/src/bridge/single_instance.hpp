#pragma once
// One running shell per user. The first start listens on a local socket named
// after the application identifier; a later start finds it, hands over its
// command line and working directory, and ends without a window.

#include <QLocalServer>
#include <QObject>
#include <QStringList>

namespace tavrel::bridge {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QObject* parent = nullptr);

  // The socket's path: $XDG_RUNTIME_DIR/com.morlek.dev.sock, or one in the
  // temporary directory named after the identifier and the user.
  static QString socketPath();

  // True when a running instance took `args` and `cwd`; the caller then ends.
  bool handOver(const QStringList& args, const QString& cwd);

  enum class Listen { Listening, AnotherRunning, Failed };
  // Starts listening for later starts. A socket left by a crashed instance
  // is replaced; one that answers belongs to an instance that started at the
  // same moment (AnotherRunning), and is left alone.
  Listen listen();

 signals:
  void secondInstance(const QStringList& args, const QString& cwd);

 private:
  void accept();
  QLocalServer server_;
};

}  // namespace tavrel::bridge
