#include "shell/src/main/main_window.hpp"

#include <QCloseEvent>
#include <QFile>
#include <QScreen>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "shell/src/bridge/access_rules.hpp"
#include "shell/src/bridge/identity.hpp"
#include "shell/src/bridge/log_sink.hpp"
#include "shell/src/utils/child_process.hpp"

namespace tavrel::shell {
namespace {

QString resourceText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// A link the user followed out of the shell's page goes to the system's
// default handler, under the same rules as the page's own link opening.
void handOver(const QUrl& url) {
  const QString text = url.toString(QUrl::FullyEncoded);
  if (!bridge::linkAllowed(text)) {
    bridge::logInfo(QString("a link to a %1: address was not opened").arg(url.scheme()));
    return;
  }
  if (!openWithDesktopHandler(url)) bridge::logError(QString("a %1: link could not be opened").arg(url.scheme()));
}

class ShellPage : public QWebEnginePage {
 public:
  ShellPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    // A link that asks for a new window never opens one inside the shell.
    connect(this, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest& request) {
      if (request.isUserInitiated()) handOver(request.requestedUrl());
    });
  }

 protected:
  // The page's console stays in the page: the log sink already copies every
  // log line into it, so handing console lines back to the log would loop.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

  // The window shows the shell's own pages only, whoever asks it to go
  // elsewhere (the page, a link, a redirect, a debugging tool).
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    if (!isMainFrame || bridge::isOwnPage(url)) return true;
    if (type == NavigationTypeLinkClicked) {
      handOver(url);
    } else {
      bridge::logInfo(QString("the window stays on its own page: navigation to a %1: address refused").arg(url.scheme()));
    }
    return false;
  }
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
  // Checked on every call: the document now shown must be one of ours.
  bridge.setPageCheck([page] { return bridge::isOwnPage(page->url()); });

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
