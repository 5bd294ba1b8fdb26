#pragma once
// The shell's settings in the store file settings.json.

#include <QString>

#include "shell/src/bridge/kv_store.hpp"

namespace tavrel::shell {

inline constexpr char kSettingsFile[] = "settings.json";
inline constexpr char kProtocolKey[] = "appSettings.protocol";
inline constexpr char kLaunchAtLoginKey[] = "appSettings.launchAtLogin";

struct AppSettings {
  QString protocol = QStringLiteral("udp");  // tunnel transport, "udp" or "tcp"
  bool launch_at_login = false;
};

// Never fails: a missing key or a value of another JSON type reads as the
// default ("udp", false).
AppSettings load_settings(const bridge::Store& store);

}  // namespace tavrel::shell
