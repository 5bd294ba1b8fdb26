#include "shell/src/main/app.hpp"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QJsonArray>

#include <cstdio>
#include <cstdlib>

#include "client-api/utils/deployment/deployment.hpp"
#include "shell/src/bridge/app_paths.hpp"
#include "shell/src/bridge/identity.hpp"
#include "shell/src/bridge/log_sink.hpp"
#include "shell/src/main/fault.hpp"
#include "shell/src/main/setup.hpp"
#include "shell/src/main/test_hook.hpp"
#include "shell/src/platform/end_requests.hpp"

// Administrator rights: the Windows build asks for elevation in its manifest
// so every helper runs elevated. On Linux the shell runs as the invoking user
// and asks for nothing; what needed the rights there is granted per program:
// the tunnel probe's raw ICMP socket needs CAP_NET_RAW (or root), and the
// tunnel helper brings its own privileges.

namespace tavrel::shell {

ShellApp::ShellApp() : stores(bridge::appDataDir()) {
  plugins.bridge = &bridge;
  plugins.stores = &stores;
  plugins.network = &network;
}

ShellApp::~ShellApp() = default;

void on_second_instance(ShellApp& app, const QStringList& args, const QString& cwd) {
  app.bridge.emitEvent("single-instance", QJsonObject{{"args", QJsonArray::fromStringList(args)}, {"cwd", cwd}});
}

int run_app(int argc, char** argv) {
  bridge::PageScheme::registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QCoreApplication::setApplicationName(bridge::kIdentifier);
  QCoreApplication::setApplicationVersion(bridge::kVersion);

  // A second start hands over and ends before anything else exists.
  bridge::SingleInstance probe;
  if (probe.handOver(QCoreApplication::arguments(), QDir::currentPath())) return 0;

  // The deployment's settings (channel key and IV, log-archive password,
  // download page) are needed by the page from its first request on.
  {
    auto settings = deployment::load(deployment::defaultPath(QCoreApplication::applicationFilePath().toStdString()));
    if (!settings) {
      std::fprintf(stderr, "Tavrel cannot start: %s\n", settings.error().message().c_str());
      return 1;
    }
    deployment::setCurrent(std::move(*settings));
  }

  // 1. The tray menu (built with the application object).
  ShellApp app;
  // 2. The fault hook.
  installFaultHook();
  // 3. Plug-ins: websocket client, store, log, file transfer, single instance.
  QDir().mkpath(bridge::appDataDir());
  bridge::LogSink::instance().start(bridge::appLogDir());
  bridge::LogSink::instance().setPageWriter([bridge = &app.bridge](bridge::Level level, const QString& line) {
    QMetaObject::invokeMethod(
        bridge, [bridge, level, line] {
          bridge->emitEvent("tavrel://log", QJsonObject{{"level", bridge::levelName(level)}, {"line", line}});
        },
        Qt::QueuedConnection);
  });
  switch (app.singleInstance.listen()) {
    case bridge::SingleInstance::Listen::Listening:
      break;
    case bridge::SingleInstance::Listen::AnotherRunning:
      // Another start won the race to the socket: hand over to it after all.
      return probe.handOver(QCoreApplication::arguments(), QDir::currentPath()) ? 0 : 1;
    case bridge::SingleInstance::Listen::Failed:
      fault("the single-instance socket cannot be opened: " + bridge::SingleInstance::socketPath());
  }
  QObject::connect(&app.singleInstance, &bridge::SingleInstance::secondInstance, &app.bridge,
                   [&app](const QStringList& args, const QString& cwd) { on_second_instance(app, args, cwd); });

  // 4. The tray handler and the page's commands.
  app.commands.setExitHandler([](int status) {
    std::fflush(stdout);
    std::_Exit(status);
  });
  app.bridge.setCommands({&Commands::has, [&app](const QString& name, const QJsonObject& args,
                                                 const bridge::PageBridge::Reply& reply) {
                            app.commands.invoke(name, args, reply);
                          }});

  // 5. The page: embedded files, window, plug-in table.
  app.scheme = std::make_unique<bridge::PageScheme>(bridge::EmbeddedFiles(bridge::pageFiles()));
  app.profile = new QWebEngineProfile(QStringLiteral("Tavrel"), &application);
  app.profile->installUrlSchemeHandler(bridge::kPageScheme, app.scheme.get());
  app.window = std::make_unique<MainWindow>(app.bridge, app.profile);
  app.plugins.window = app.window.get();
  app.plugins.guardClose = [&app](bool on) { app.window->setCloseGuard(on); };
  // The main window is the only one: closing it ends the application, also
  // when it was hidden to the tray first (Qt quits on its own only when a
  // visible last window closes).
  app.plugins.closeWindow = [&app] {
    app.window->closeOnPurpose();
    QCoreApplication::quit();
  };
  // Ending the session or stopping the program ends it as closing the window
  // does, past the page's hide-or-quit question.
  platform::onEndRequest(&app.bridge, app.plugins.closeWindow);
  QObject::connect(app.window.get(), &MainWindow::resized, &app.bridge, [&app] {
    app.bridge.emitEvent("tavrel://resized", bridge::plugins::innerSizeOf(app.window.get()));
  });
  QObject::connect(app.window.get(), &MainWindow::closeRequested, &app.bridge,
                   [&app] { app.bridge.emitEvent("tavrel://close-requested", QJsonValue()); });
  bridge::installPageApi(app.plugins);

  const QIcon icon(":/tavrel/icon.png");
  application.setWindowIcon(icon);

  // 6. Run: window, tray, set-up, then events until the application ends.
  app.window->open();
  app.tray.install(icon, [&app](const TrayEvent& event) { handle_tray_event(app, event); });
  setup_app(app);
  installTestHook(app);

  QObject::connect(&application, &QCoreApplication::aboutToQuit, [&app] {
    for (const QString& failure : app.stores.saveChanged()) bridge::logError(failure);
  });
  const int status = application.exec();
  app.window.reset();
  return status;
}

}  // namespace tavrel::shell
