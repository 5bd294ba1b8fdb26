/*
 * Brings the shell to its ready state at start and then acts on tray events. Set-up needs the main
 * window: it gives it a shadow, fills the shared OS cache, reads the settings and marks the saved
 * transport in the menu. A transport chosen later goes the other way: it is saved to the same
 * store, announced to the page, then marked.
 */
#include "shell/src/main/setup.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/src/bridge/log_sink.hpp"
#include "shell/src/client/windows/posture.hpp"
#include "shell/src/main/fault.hpp"
#include "shell/src/main/settings.hpp"
#include "shell/src/utils/window_shadow.hpp"

namespace tavrel::shell {
namespace {

void writeStdout(const QString& line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fflush(stdout);
}

MainWindow& mainWindow(ShellApp& app) {
  if (!app.window) fault("the main window is missing");
  return *app.window;
}

bridge::Store& settingsStore(ShellApp& app) {
  bridge::Store* store = app.stores.open(kSettingsFile);
  if (store == nullptr) fault("settings.json cannot be opened");
  return *store;
}

}  // namespace

void set_window_shadow(ShellApp& app) {
  MainWindow& window = mainWindow(app);
  // winId() makes the native window if there is none yet, so the shadow can be set before the
  // window is first shown.
  const WId handle = window.winId();
  if (handle == 0) fault("the main window has no native handle");
  setWindowShadow(static_cast<std::uintptr_t>(handle));
}

void setup_app(ShellApp& app) {
  set_window_shadow(app);

  std::optional<posture::OsInfo> os;
  QString error;
  // The lambda writes os and error by reference; join() before the first read keeps the two
  // threads from racing on them. An exception leaving a std::thread would terminate the process,
  // so both catches turn it into text for fault() on this thread.
  std::thread query([&] {
    try {
      errs::Result<posture::OsInfo> result = posture::queryOsInfo();
      if (result) {
        os = *result;
      } else {
        error = QString::fromStdString(result.error().message());
      }
    } catch (const std::exception& e) {
      error = "线程失败: " + QString::fromUtf8(e.what());
    } catch (...) {
      error = "线程失败: Any { .. }";
    }
  });
  query.join();
  if (!os) fault(error);

  posture::OsInfoCache& cache = posture::osInfoCache();
  // Held until set-up returns: page commands only read the cache afterwards.
  std::lock_guard<std::mutex> cacheLock(cache.lock);
  cache.value = *os;
  bridge::logInfo("OS information: " + posture::logForm(cache.value));

  bridge::Store& store = settingsStore(app);
  (void)store.load();  // no file yet, or a damaged one: defaults
  const AppSettings settings = load_settings(store);
  writeStdout("protocol " + settings.protocol);
  writeStdout(QString("launch_at_login ") + (settings.launch_at_login ? "true" : "false"));
  // Any other text leaves both marks off.
  app.tray.setChecked(settings.protocol, true);
}

void handle_tray_event(ShellApp& app, const TrayEvent& event) {
  switch (event.kind) {
    case TrayEvent::Kind::LeftClick:
    case TrayEvent::Kind::RightClick:
      return;
    case TrayEvent::Kind::DoubleClick:
      mainWindow(app).show();
      return;
    case TrayEvent::Kind::ItemChosen:
      break;
  }
  MainWindow& window = mainWindow(app);
  bridge::Store& store = settingsStore(app);
  const QString& id = event.id;
  if (id == "log") {
    app.bridge.emitEvent("export-log", QString(""));
  } else if (id == "udp" || id == "tcp") {
    store.set(kProtocolKey, id);
    // Saving comes first: if it fails, the fault is raised before the page or the marks take on a
    // transport that is not on disk.
    if (std::optional<QString> failure = store.save()) fault(*failure);
    app.bridge.emitEvent("protocol-change", id);
    app.tray.setChecked(id, true);
    // The two marks are not exclusive by themselves: choosing tcp marks tcp above and has to clear
    // udp here.
    app.tray.setChecked(id == "udp" ? "tcp" : "udp", false);
  } else if (id == "show") {
    window.show();
  } else if (id == "quit") {
    app.commands.quitApp();
  }
}

}  // namespace tavrel::shell
