#pragma once
// Texts written into the shell's output and log lines in quoted form:
// double quotes around, a backslash before every backslash and double quote,
// control characters as escapes (\n, \t, \r, \0, otherwise \u{hex}).

#include <QString>

namespace tavrel::shell {

QString quotedText(const QString& text);

}  // namespace tavrel::shell
