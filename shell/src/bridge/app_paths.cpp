/*
 * Builds the shell's directories as path strings and creates none of them; the log directory hangs
 * below the identifier's directory, which hangs below the user's data directory.
 */
#include "shell/src/bridge/app_paths.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include "shell/src/bridge/identity.hpp"

namespace tavrel::bridge {

QString dataDir() {
  return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
}

QString appDataDir() { return dataDir() + "/" + kIdentifier; }

QString appLogDir() { return appDataDir() + "/logs"; }

QString executableDir() { return QCoreApplication::applicationDirPath(); }

}  // namespace tavrel::bridge
