#pragma once
// Serves the embedded page files to the web view under tavrel://localhost/.
// Each request decompresses its file in memory; a path that is not a key of
// the table fails with "not found" and is never looked up on disk.

#include <QWebEngineUrlSchemeHandler>

#include "shell/src/bridge/embedded_files.hpp"

namespace tavrel::bridge {

class PageScheme : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  PageScheme(EmbeddedFiles files, QObject* parent = nullptr);

  // Declares the scheme to the web engine; must run before the QApplication exists.
  static void registerScheme();

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  EmbeddedFiles files_;
};

}  // namespace tavrel::bridge
