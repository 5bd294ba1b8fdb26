#pragma once
// The device posture the shell gathers for the controller: MAC address,
// operating system, local ports in use, which watched programs run and which
// watched products are installed.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

#include "pkg/base/errors.hpp"

namespace tavrel::shell::posture {

struct AppInfo {
  QString name;
  QString version;
  bool state = false;  // a process of the same watched program was running
};

struct OsInfo {
  QString name = QStringLiteral("Unknown");
  QString version = QStringLiteral("0.0");
};

struct SystemInfo {
  QString mac;
  QString osNameTitle;
  QString osVersion;
  QStringList portList;
  QStringList processList;
  std::vector<AppInfo> appList;

  // Keys mac, osNameTitle, osVersion, portList, processList, appList
  // ({name, version, state}).
  QJsonObject toJson() const;
};

// The log forms: `AppInfo { name: "x", version: "y", state: true }`,
// `OsInfo { name: "x", version: "y" }`, lists in square brackets.
QString logForm(const AppInfo& app);
QString logForm(const OsInfo& os);
QString logForm(const std::vector<AppInfo>& apps);

// Builds the record with the given caption and version; fails as a whole
// when no MAC address is found, the adapters cannot be listed or the
// installed software cannot be read.
errs::Result<SystemInfo> collectSystemInfo(const QString& osCaption, const QString& osVersion);

// The operating system's caption and version, read once at start-up by the
// set-up step, which stores the result in osInfoCache() under its lock and
// holds that lock until the step returns.
errs::Result<OsInfo> queryOsInfo();

struct OsInfoCache {
  std::mutex lock;  // guards value
  OsInfo value;     // "Unknown" and "0.0" until the set-up step stores the query's result
};
OsInfoCache& osInfoCache();

// A copy of the cached caption and version, taken under the cache's lock.
OsInfo cachedOsInfo();

}  // namespace tavrel::shell::posture
