/*
 * Builds one posture record by matching the running processes and the installed products against a
 * single table, then adding the local ports and the first usable MAC address. The two matches meet
 * through the table's row number: a process hit sets a flag for its row, and a product hit on the
 * same row copies that flag into its entry. The operating system's caption and version travel
 * separately, from queryOsInfo through a shared, locked cache, and reach the collection only as
 * arguments.
 */
#include "shell/src/client/windows/posture.hpp"

#include <QJsonArray>

#include <array>

#include "shell/src/platform/platform.hpp"
#include "shell/src/utils/debug_text.hpp"
#include "shell/src/utils/installed_software.hpp"
#include "shell/src/utils/log_targets.hpp"
#include "shell/src/utils/port_list.hpp"

namespace tavrel::shell::posture {
namespace {

// The row number links a program's process to its product; comparisons are
// exact (same characters, same case).
struct Watched {
  const char* processName;  // image name without ".exe"
  const char* displayName;
};
// The declared size must follow the rows: a row dropped without lowering the 10 would leave an
// entry with null names.
const std::array<Watched, 10> kWatchedSoftware = {{
    {"MsMpEng", "Windows Defender"},
    {"QQ", "腾讯qq"},
    {"DingTalk", "钉钉"},
    {"WXWork", "企业微信"},
    {"WeChat", "微信"},
    {"360tray", "360安全卫士"},
    {"Sysdiag", "火绒安全"},
    {"LenovoPcManager", "联想电脑管家"},
    {"QQPC", "腾讯电脑管家"},
    {"MSPCManager", "微软电脑管家"},
}};

// Looks at the first six bytes only, so 00 00 00 00 00 00 ff counts as all zero and is skipped,
// while 0a1b2c3d4e5f gives "0A:1B:2C:3D:4E:5F". Shorter addresses are passed over, and nullopt
// means no entry qualified.
std::optional<QString> firstMac(const std::vector<QByteArray>& addresses) {
  for (const QByteArray& a : addresses) {
    if (a.size() < 6) continue;
    const QByteArray six = a.left(6);
    if (six.count('\0') == 6) continue;
    return QString::fromLatin1(six.toHex(':').toUpper());
  }
  return std::nullopt;
}

}  // namespace

QJsonObject SystemInfo::toJson() const {
  QJsonArray apps;
  for (const auto& a : appList)
    apps.append(QJsonObject{{QStringLiteral("name"), a.name}, {QStringLiteral("version"), a.version},
                            {QStringLiteral("state"), a.state}});
  return QJsonObject{
      {QStringLiteral("mac"), mac},
      {QStringLiteral("osNameTitle"), osNameTitle},
      {QStringLiteral("osVersion"), osVersion},
      {QStringLiteral("portList"), QJsonArray::fromStringList(portList)},
      {QStringLiteral("processList"), QJsonArray::fromStringList(processList)},
      {QStringLiteral("appList"), apps},
  };
}

QString logForm(const AppInfo& app) {
  return QStringLiteral("AppInfo { name: ") + quotedText(app.name) + QStringLiteral(", version: ") +
         quotedText(app.version) + QStringLiteral(", state: ") + QLatin1String(app.state ? "true" : "false") + QStringLiteral(" }");
}

QString logForm(const OsInfo& os) {
  return QStringLiteral("OsInfo { name: ") + quotedText(os.name) + QStringLiteral(", version: ") +
         quotedText(os.version) + QStringLiteral(" }");
}

QString logForm(const std::vector<AppInfo>& apps) {
  QStringList items;
  for (const auto& a : apps) items << logForm(a);
  return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

errs::Result<SystemInfo> collectSystemInfo(const QString& osCaption, const QString& osVersion) {
  auto& system = platform::current();
  SystemInfo info;
  info.osNameTitle = osCaption;
  info.osVersion = osVersion;

  // A missing MAC address fails the collection only after the other steps.
  auto adapters = system.adapterAddresses();

  // One flag per table row, all false at first; the process loop has to finish before the product
  // loop reads them.
  std::array<bool, kWatchedSoftware.size()> running{};
  for (const auto& process : system.processes()) {
    QString bare = process.imageName;
    // The removal is case-sensitive, so "QQ.EXE" keeps its ending and matches no row, while
    // "QQ.exe" and a plain "QQ" both match.
    bare.remove(QStringLiteral(".exe"));
    for (std::size_t row = 0; row < kWatchedSoftware.size(); ++row) {
      if (bare == QString::fromUtf8(kWatchedSoftware[row].processName)) {
        running[row] = true;
        info.processList << process.imageName;
        break;
      }
    }
  }

  auto installed = getInstalledSoftware();
  if (!installed) return errs::wrap("collect system info", installed.error());
  for (const auto& [name, version] : *installed) {
    for (std::size_t row = 0; row < kWatchedSoftware.size(); ++row) {
      if (name == QString::fromUtf8(kWatchedSoftware[row].displayName)) {
        // A product listed twice gives two entries, in the order of the installed list rather than
        // the table's.
        info.appList.push_back({name, version, running[row]});
        break;
      }
    }
  }
  qCDebug(logPosture).noquote() << "app_list: " + logForm(info.appList);

  info.portList = getPortList();

  // Tested this late, an adapter error gives way to a software error when both occur, and the app
  // list has already been logged.
  if (!adapters) return errs::wrap("collect system info", adapters.error());
  auto mac = firstMac(*adapters);
  if (!mac) return errs::Error("collect system info: no network adapter with a MAC address");
  info.mac = *mac;
  return info;
}

errs::Result<OsInfo> queryOsInfo() {
  auto os = platform::current().operatingSystem();
  if (!os) return os.error();
  // The outer result reports a failed query; the inner optional is empty when the platform has no
  // description to give.
  if (!*os) return errs::Error("无法获取操作系统的信息");
  return OsInfo{(*os)->name, (*os)->version};
}

OsInfoCache& osInfoCache() {
  static OsInfoCache cache;
  return cache;
}

OsInfo cachedOsInfo() {
  auto& cache = osInfoCache();
  // Waits while the set-up step holds the lock, so a caller arriving during set-up gets the stored
  // result and not the defaults. The mutex is not recursive: a thread already holding it must not
  // call this.
  std::lock_guard guard(cache.lock);
  return cache.value;
}

}  // namespace tavrel::shell::posture
