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

 private:
  QWebChannel channel_;
};

}  // namespace tavrel::shell
