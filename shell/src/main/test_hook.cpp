/*
 * Lets a test process drive the running shell over a local socket. Each line received is read as a
 * JSON object, run() carries it out against the live tray and window, and the result goes back as
 * one compact line on the same socket.
 */
#include "shell/src/main/test_hook.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>

#include "shell/src/main/app.hpp"
#include "shell/src/main/fault.hpp"
#include "shell/src/main/setup.hpp"

namespace tavrel::shell {
namespace {

QJsonObject state(ShellApp& app) {
  QJsonObject marks;
  for (const char* id : {"show", "quit", "log", "udp", "tcp"}) {
    if (QAction* a = app.tray.item(id)) {
      marks.insert(id, QJsonObject{{"title", a->text()}, {"checked", a->isChecked()}, {"enabled", a->isEnabled()}});
    }
  }
  QJsonObject window;
  if (app.window) {
    window = {{"title", app.window->windowTitle()},
              {"width", app.window->width()},
              {"height", app.window->height()},
              {"visible", app.window->isVisible()},
              {"frameless", bool(app.window->windowFlags() & Qt::FramelessWindowHint)}};
  }
  return {{"items", marks},
          {"trayAvailable", QSystemTrayIcon::isSystemTrayAvailable()},
          {"trayVisible", app.tray.icon().isVisible()},
          {"menuOpen", app.tray.icon().contextMenu() != nullptr && app.tray.icon().contextMenu()->isVisible()},
          {"window", window}};
}

QJsonObject run(ShellApp& app, const QJsonObject& request) {
  const QString op = request.value("op").toString();
  if (op == "tray") {
    QAction* item = app.tray.item(request.value("id").toString());
    if (item == nullptr) return {{"error", "no such item"}};
    // trigger() runs the item's handler before it returns, so a state request sent next already
    // sees the new marks. A disabled item does nothing, yet the answer is still ok.
    item->trigger();
    return {{"ok", true}};
  }
  if (op == "trayEvent") {
    const QString kind = request.value("kind").toString();
    // Any kind other than double or left, a missing one included, counts as a right click.
    const TrayEvent::Kind k = kind == "double" ? TrayEvent::Kind::DoubleClick
                              : kind == "left" ? TrayEvent::Kind::LeftClick
                                               : TrayEvent::Kind::RightClick;
    handle_tray_event(app, {k, {}});
    return {{"ok", true}};
  }
  if (op == "state") return state(app);
  // A plain close() is subject to the close guard, so ok does not mean that the window has closed.
  if (op == "systemClose") {
    // What the window system's close request does to the window.
    if (app.window) app.window->close();
    return {{"ok", true}};
  }
  if (op == "panic") fault(request.value("text").toString());
  return {{"error", "unknown op"}};
}

}  // namespace

void installTestHook(ShellApp& app) {
  const QString path = qEnvironmentVariable("TAVREL_TEST_HOOK");
  if (path.isEmpty()) return;
  auto* server = new QLocalServer(&app.bridge);
  // Clears a socket file left behind by a run that crashed, which would make listen() fail.
  QLocalServer::removeServer(path);
  if (!server->listen(path)) fault("test hook cannot listen on " + path);
  QObject::connect(server, &QLocalServer::newConnection, server, [server, &app] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, &app] {
        // readyRead can bring half a line or several at once: a partial line stays buffered until
        // its newline arrives.
        while (socket->canReadLine()) {
          // Text that is not a JSON object reads as an empty one, so it is answered with "unknown
          // op".
          const QJsonObject request = QJsonDocument::fromJson(socket->readLine()).object();
          socket->write(QJsonDocument(run(app, request)).toJson(QJsonDocument::Compact) + "\n");
        }
      });
    }
  });
}

}  // namespace tavrel::shell
