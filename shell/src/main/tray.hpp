#pragma once
// The tray icon and its menu:
//   显示 (show) · 退出 (quit) · 帮助 ▸ 导出日志 (log) · ── ·
//   隧道协议切换 ▸ UDP协议（默认） (udp), TCP协议 (tcp)
// The menu only reports events; what they do is handle_tray_event.

#include <QAction>
#include <QHash>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>

namespace tavrel::shell {

struct TrayEvent {
  enum class Kind { ItemChosen, LeftClick, RightClick, DoubleClick };
  Kind kind;
  QString id;  // for ItemChosen
};

class TrayMenu : public QObject {
  Q_OBJECT

 public:
  explicit TrayMenu(QObject* parent = nullptr);

  // Shows the icon; events go to `handler` from then on.
  void install(const QIcon& icon, std::function<void(const TrayEvent&)> handler);

  // The item with this id, or nullptr.
  QAction* item(const QString& id) const { return items_.value(id); }
  void setChecked(const QString& id, bool checked);

  QSystemTrayIcon& icon() { return icon_; }

 private:
  QAction* addItem(QMenu* menu, const QString& id, const QString& title);

  QMenu menu_;
  QSystemTrayIcon icon_;
  QHash<QString, QAction*> items_;
  std::function<void(const TrayEvent&)> handler_;
};

}  // namespace tavrel::shell
