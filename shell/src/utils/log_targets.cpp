/*
 * Defines the two logging categories that shell code logs through.
 */
#include "shell/src/utils/log_targets.hpp"

namespace tavrel::shell {

Q_LOGGING_CATEGORY(logApp, "app")
Q_LOGGING_CATEGORY(logPosture, "app::client::windows")

}  // namespace tavrel::shell
