/*
 * Reads the saved transport and the launch-at-login choice from an already loaded store, taking a
 * value only when its JSON type fits.
 */
#include "shell/src/main/settings.hpp"

namespace tavrel::shell {

AppSettings load_settings(const bridge::Store& store) {
  AppSettings settings;
  const QJsonValue launch = store.get(kLaunchAtLoginKey);
  if (launch.isBool()) settings.launch_at_login = launch.toBool();
  const QJsonValue protocol = store.get(kProtocolKey);
  if (protocol.isString()) settings.protocol = protocol.toString();
  return settings;
}

}  // namespace tavrel::shell
