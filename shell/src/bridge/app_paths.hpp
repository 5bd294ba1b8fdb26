#pragma once
// The directories the shell and its page work in. On Linux they follow the
// XDG base directories, so a test points XDG_DATA_HOME elsewhere to get a
// fresh user.

#include <QString>

namespace tavrel::bridge {

// The user's data directory ($XDG_DATA_HOME or ~/.local/share).
QString dataDir();
// dataDir()/com.morlek.dev: settings.json and the files the page writes.
QString appDataDir();
// appDataDir()/logs: the shell's log files.
QString appLogDir();
// The directory of the running executable, where the helper programs ship.
QString executableDir();

}  // namespace tavrel::bridge
