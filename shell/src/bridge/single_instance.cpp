#include "shell/src/bridge/single_instance.hpp"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <unistd.h>

#include "shell/src/bridge/identity.hpp"

namespace tavrel::bridge {
namespace {
constexpr int kHandOverWaitMs = 3000;
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

QString SingleInstance::socketPath() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime + "/" + kIdentifier + ".sock";
  return QDir::tempPath() + "/" + kIdentifier + "-" + QString::number(::getuid()) + ".sock";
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

bool SingleInstance::listen() {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(socketPath())) return true;
  // Nobody answered handOver, so a socket file left there is stale.
  QLocalServer::removeServer(socketPath());
  return server_.listen(socketPath());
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
