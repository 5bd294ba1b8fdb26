#pragma once
// The one main window: a frameless, fixed 800×600 web view titled
// "Tavrel客户端", centred on the screen, showing the embedded page with
// window.tavrel installed before the page's scripts run.

#include <QWebChannel>
#include <QWebEngineView>

#include "shell/src/bridge/page_bridge.hpp"

namespace tavrel::shell {

class MainWindow : public QWebEngineView {
  Q_OBJECT

 public:
  MainWindow(bridge::PageBridge& bridge, QWebEngineProfile* profile);

  // Loads the page and shows the window centred on its screen.
  void open();

  // While guarded, a close request of the window system (close button of a
  // window manager, Alt+F4) does not close the window but is reported, so
  // the page can ask the user how to close.
  void setCloseGuard(bool on) { closeGuard_ = on; }
  // Closes the window even while guarded.
  void closeOnPurpose();

 signals:
  void closeRequested();
  void resized();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWebChannel channel_;
  bool closeGuard_ = false;
  bool closingOnPurpose_ = false;
};

}  // namespace tavrel::shell
