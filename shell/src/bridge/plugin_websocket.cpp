#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QPointer>
#include <QWebSocket>
#include <QtEndian>

#include <cmath>

#include "shell/src/bridge/plugins.hpp"
#include "shell/src/platform/platform.hpp"

namespace tavrel::bridge::plugins {
namespace {

// Process ids the kernel can hand out (at most 2^22 on Linux, 2^32 - 1 on
// Windows).
constexpr double kLargestPid = 4294967295.0;

shell::platform::SocketEnd endOf(const QHostAddress& address, quint16 port) {
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    const quint32 v4 = qToBigEndian(address.toIPv4Address());
    return {QByteArray(reinterpret_cast<const char*>(&v4), sizeof v4), port};
  }
  const Q_IPV6ADDR v6 = address.toIPv6Address();
  return {QByteArray(reinterpret_cast<const char*>(v6.c), sizeof v6.c), port};
}

// Whether process `pid` holds the far end of `socket`'s connection: on
// loopback, whether that process is the one that serves it.
bool servedBy(const QWebSocket& socket, qint64 pid) {
  return shell::platform::current().holdsTcpSocket(pid, endOf(socket.peerAddress(), socket.peerPort()),
                                                   endOf(socket.localAddress(), socket.localPort()));
}

// Sockets live in the shell; frames and failures reach the page as events on
// the channel the page chose for the socket.
class WebSocketClient : public QObject {
 public:
  explicit WebSocketClient(PageBridge* bridge) : QObject(bridge), bridge_(bridge) {
    QObject::connect(bridge, &PageBridge::pageReset, this, &WebSocketClient::closeAll);
  }

  void open(const QJsonObject& args, const Reply& reply) {
    std::optional<QString> url = textArg(args, "url", reply);
    if (!url) return;
    std::optional<QString> channel = textArg(args, "channel", reply);
    if (!channel) return;
    const QUrl target(*url);
    if (!target.isValid() || (target.scheme() != "ws" && target.scheme() != "wss")) {
      reply(QJsonValue(), QString("not a websocket address: %1").arg(*url));
      return;
    }
    // The process that must serve the connection, when the page names one:
    // the local service it started, and not whatever else took its port.
    qint64 server = 0;
    if (const QJsonValue given = args.value("servedBy"); !given.isUndefined() && !given.isNull()) {
      const double pid = given.toDouble(-1);
      if (!given.isDouble() || pid < 1 || pid > kLargestPid || std::floor(pid) != pid) {
        reply(QJsonValue(), "invalid args `servedBy` for websocket connect: a process id is a positive integer");
        return;
      }
      server = static_cast<qint64>(pid);
    }
    // No Origin header: the local service refuses browser origins.
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    const int id = nextId_++;
    auto opened = std::make_shared<bool>(false);
    auto failed = std::make_shared<bool>(false);
    // Answered already: connected, but not to the process the page named.
    auto refused = std::make_shared<bool>(false);
    const QString events = *channel;

    connect(socket, &QWebSocket::connected, this, [this, socket, id, opened, refused, server, url = *url, reply] {
      if (server != 0 && !servedBy(*socket, server)) {
        // Nothing of the page's has reached that program: the upgrade request
        // carries no data of the page.
        *refused = true;
        reply(QJsonValue(), QString("websocket at %1 is not served by process %2").arg(url).arg(server));
        socket->abort();
        return;
      }
      *opened = true;
      sockets_.insert(id, socket);
      reply(QJsonValue(id), {});
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, events](const QString& text) {
      bridge_->emitEvent(events, QJsonObject{{"type", "Text"}, {"data", text}});
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, events](const QByteArray& bytes) {
      QJsonArray data;
      for (char b : bytes) data.append(static_cast<int>(static_cast<unsigned char>(b)));
      bridge_->emitEvent(events, QJsonObject{{"type", "Binary"}, {"data", data}});
    });
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this, socket, events, opened, failed, refused, reply](QAbstractSocket::SocketError error) {
              if (*refused) return;
              if (!*opened) {
                *failed = true;
                reply(QJsonValue(), QString("IO error: %1").arg(socket->errorString()));
                socket->deleteLater();
                return;
              }
              *failed = true;
              // A reset and a peer that vanished without a closing handshake
              // both mean the local service is gone.
              const bool reset = error == QAbstractSocket::RemoteHostClosedError;
              bridge_->emitEvent(events, reset ? QString(kPeerResetText) : QString("IO error: %1").arg(socket->errorString()));
            });
    connect(socket, &QWebSocket::disconnected, this, [this, socket, id, events, opened, failed] {
      const bool known = sockets_.remove(id) > 0;
      if (*opened && known && !*failed) {
        bridge_->emitEvent(events, QJsonObject{{"type", "Close"},
                                               {"data", QJsonObject{{"code", int(socket->closeCode())},
                                                                    {"reason", socket->closeReason()}}}});
      }
      if (!*opened && !*failed) *failed = true;
      socket->deleteLater();
    });
    socket->open(target);
  }

  void send(const QJsonObject& args, const Reply& reply) {
    QWebSocket* socket = sockets_.value(args.value("id").toInt(-1));
    std::optional<QString> text = textArg(args, "text", reply);
    if (!text) return;
    if (socket == nullptr) {
      reply(QJsonValue(), "websocket is not connected");
      return;
    }
    socket->sendTextMessage(*text);
    reply(QJsonValue(), {});
  }

  void disconnect(const QJsonObject& args, const Reply& reply) {
    const int id = args.value("id").toInt(-1);
    QWebSocket* socket = sockets_.take(id);
    if (socket == nullptr) {
      reply(QJsonValue(), {});
      return;
    }
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(args.value("code").toInt(1000)),
                  args.value("reason").toString());
    reply(QJsonValue(), {});
  }

 private:
  void closeAll() {
    const auto sockets = sockets_;
    sockets_.clear();
    for (QWebSocket* socket : sockets) socket->abort();
  }

  PageBridge* bridge_;
  QHash<int, QPointer<QWebSocket>> sockets_;
  int nextId_ = 1;
};

}  // namespace

void installWebSocket(PluginContext& ctx) {
  auto* client = new WebSocketClient(ctx.bridge);
  ctx.bridge->addOperation("plugin:websocket|connect",
                           [client](const QJsonObject& a, const Reply& r) { client->open(a, r); });
  ctx.bridge->addOperation("plugin:websocket|send",
                           [client](const QJsonObject& a, const Reply& r) { client->send(a, r); });
  ctx.bridge->addOperation("plugin:websocket|disconnect",
                           [client](const QJsonObject& a, const Reply& r) { client->disconnect(a, r); });
}

}  // namespace tavrel::bridge::plugins
