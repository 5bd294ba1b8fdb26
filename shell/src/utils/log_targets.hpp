#pragma once
// The shell's log targets. The log sink writes a line's category as its
// target, so these names are what the log file shows in brackets.

#include <QLoggingCategory>

namespace tavrel::shell {

Q_DECLARE_LOGGING_CATEGORY(logApp)      // "app": the shell's own lines
Q_DECLARE_LOGGING_CATEGORY(logPosture)  // "app::client::windows": device posture

}  // namespace tavrel::shell
