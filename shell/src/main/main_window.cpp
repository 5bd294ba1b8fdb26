#include "shell/src/main/main_window.hpp"

#include <QCloseEvent>
#include <QFile>
#include <QScreen>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "shell/src/bridge/identity.hpp"

namespace tavrel::shell {
namespace {

QString resourceText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// The page's console stays in the page: the log sink already copies every
// log line into it, so handing console lines back to the log would loop.
class ShellPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
};

}  // namespace

MainWindow::MainWindow(bridge::PageBridge& bridge, QWebEngineProfile* profile) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setWindowTitle(QString::fromUtf8(bridge::kWindowTitle));
  // Not resizable by the user: the page is laid out for exactly this size.
  setFixedSize(800, 600);

  auto* page = new ShellPage(profile, this);
  setPage(page);
  channel_.registerObject("tavrelHost", &bridge);
  page->setWebChannel(&channel_);

  QWebEngineScript script;
  script.setName("tavrel-bridge");
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(resourceText(":/qtwebchannel/qwebchannel.js") + "\n" +
                       resourceText(":/tavrel/page_bridge.js"));
  page->scripts().insert(script);

  connect(page, &QWebEnginePage::loadStarted, &bridge, &bridge::PageBridge::resetPage);
  // A new page has not asked for the guard yet.
  connect(page, &QWebEnginePage::loadStarted, this, [this] { closeGuard_ = false; });
}

void MainWindow::closeOnPurpose() {
  closingOnPurpose_ = true;
  close();
  closingOnPurpose_ = false;
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  emit resized();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closeGuard_ && !closingOnPurpose_) {
    event->ignore();
    emit closeRequested();
    return;
  }
  QWebEngineView::closeEvent(event);
}

void MainWindow::open() {
  setUrl(QUrl(QString::fromLatin1(bridge::kPageUrl)));
  if (QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }
  show();
  activateWindow();
}

}  // namespace tavrel::shell
