#pragma once
// Unrecoverable faults of the shell. `log_panic` writes the one line
// "Uncaught panic: <description>" at error level under the `app` target
// (when the log sink runs) and nothing to standard error; `fault` then ends
// the process with status 101, without a dialog and without saving anything.

#include <QString>

namespace tavrel::shell {

void log_panic(const QString& description);

// Installs log_panic for exceptions nobody caught (std::terminate).
void installFaultHook();

[[noreturn]] void fault(const QString& description);

}  // namespace tavrel::shell
