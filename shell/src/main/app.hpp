#pragma once
// The whole shell: what run_app assembles and the hooks it installs.

#include <QNetworkAccessManager>
#include <QWebEngineProfile>

#include <memory>

#include "shell/src/bridge/kv_store.hpp"
#include "shell/src/bridge/page_bridge.hpp"
#include "shell/src/bridge/page_scheme.hpp"
#include "shell/src/bridge/plugins.hpp"
#include "shell/src/bridge/single_instance.hpp"
#include "shell/src/main/commands.hpp"
#include "shell/src/main/main_window.hpp"
#include "shell/src/main/tray.hpp"

namespace tavrel::shell {

struct ShellApp {
  ShellApp();
  ~ShellApp();

  TrayMenu tray;
  bridge::StoreRegistry stores;
  bridge::PageBridge bridge;
  bridge::SingleInstance singleInstance;
  QNetworkAccessManager network;
  Commands commands;
  bridge::PluginContext plugins;
  std::unique_ptr<bridge::PageScheme> scheme;
  QWebEngineProfile* profile = nullptr;  // owned by the application object
  std::unique_ptr<MainWindow> window;
};

// The life of the shell: returns the process's exit status.
int run_app(int argc, char** argv);

// A second start handed over its command line and working directory.
void on_second_instance(ShellApp& app, const QStringList& args, const QString& cwd);

}  // namespace tavrel::shell
