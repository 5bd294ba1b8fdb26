/*
 * Builds the tray menu and turns both menu choices and icon clicks into TrayEvents for one
 * handler. Items are looked up by id in a hash, and nothing is reported until install() has stored
 * the handler.
 */
#include "shell/src/main/tray.hpp"

namespace tavrel::shell {

TrayMenu::TrayMenu(QObject* parent) : QObject(parent) {
  addItem(&menu_, "show", "显示");
  addItem(&menu_, "quit", "退出");
  QMenu* help = menu_.addMenu("帮助");
  addItem(help, "log", "导出日志");
  menu_.addSeparator();
  QMenu* protocol = menu_.addMenu("隧道协议切换");
  addItem(protocol, "udp", "UDP协议（默认）")->setCheckable(true);
  addItem(protocol, "tcp", "TCP协议")->setCheckable(true);
}

QAction* TrayMenu::addItem(QMenu* menu, const QString& id, const QString& title) {
  QAction* action = menu->addAction(title);
  action->setObjectName(id);
  // A checkable action flips its own mark when chosen; the marks are only
  // ever set by the tray handler, so undo the flip before it runs.
  connect(action, &QAction::triggered, this, [this, action, id](bool) {
    // With udp marked, choosing tcp makes Qt mark tcp; this clears it again, and the handler then
    // marks tcp and clears udp. setChecked() emits toggled, not triggered, so this slot is not
    // entered again.
    if (action->isCheckable()) action->setChecked(!action->isChecked());
    if (handler_) handler_({TrayEvent::Kind::ItemChosen, id});
  });
  items_.insert(id, action);
  return action;
}

void TrayMenu::install(const QIcon& icon, std::function<void(const TrayEvent&)> handler) {
  handler_ = std::move(handler);
  icon_.setIcon(icon);
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (!handler_) return;
    switch (reason) {
      case QSystemTrayIcon::DoubleClick: handler_({TrayEvent::Kind::DoubleClick, {}}); break;
      case QSystemTrayIcon::Trigger: handler_({TrayEvent::Kind::LeftClick, {}}); break;
      case QSystemTrayIcon::Context: handler_({TrayEvent::Kind::RightClick, {}}); break;
      default: break;
    }
  });
  icon_.show();
}

void TrayMenu::setChecked(const QString& id, bool checked) {
  // value() gives nullptr for an unknown id, so a saved transport that names no item is ignored.
  if (QAction* action = items_.value(id)) action->setChecked(checked);
}

}  // namespace tavrel::shell
