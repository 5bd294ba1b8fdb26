#include "shell/src/bridge/single_instance.hpp"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <sys/stat.h>
#include <unistd.h>

#include "shell/src/bridge/identity.hpp"

namespace tavrel::bridge {
namespace {
constexpr int kHandOverWaitMs = 3000;
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

// The socket lives in a directory only this user can enter, so no other
// user can hand over to, or stand in for, the running shell.
QString SingleInstance::socketPath() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime + "/" + kIdentifier + ".sock";
  const QString dir = QDir::tempPath() + "/" + kIdentifier + "-" + QString::number(::getuid());
  ::mkdir(QFile::encodeName(dir).constData(), 0700);
  return dir + "/single-instance.sock";
}

bool SingleInstance::handOver(const QStringList& args, const QString& cwd) {
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(kHandOverWaitMs)) return false;
  QJsonObject payload{{"args", QJsonArray::fromStringList(args)}, {"cwd", cwd}};
  socket.write(QJsonDocument(payload).toJson(QJsonDocument::Compact) + "\n");
  if (!socket.waitForBytesWritten(kHandOverWaitMs)) return false;
  // The running instance closes its end once it has read the line.
  socket.waitForDisconnected(kHandOverWaitMs);
  return true;
}

SingleInstance::Listen SingleInstance::listen() {
  // No socket options: with them Qt renames its socket over an existing
  // one, and a start racing the first would take its place.
  if (server_.listen(socketPath())) return Listen::Listening;
  QLocalSocket probe;
  probe.connectToServer(socketPath());
  if (probe.waitForConnected(kHandOverWaitMs)) return Listen::AnotherRunning;
  // Nobody answers there: the socket file is stale.
  QLocalServer::removeServer(socketPath());
  return server_.listen(socketPath()) ? Listen::Listening : Listen::Failed;
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) return;
      const QJsonObject payload = QJsonDocument::fromJson(socket->readLine()).object();
      socket->disconnectFromServer();
      QStringList args;
      for (const QJsonValue& v : payload.value("args").toArray()) args << v.toString();
      emit secondInstance(args, payload.value("cwd").toString());
    });
  }
}

}  // namespace tavrel::bridge
