#pragma once
// What the page may start, open and touch. Each rule is checked before
// anything happens; a refusal starts, opens or touches nothing.

#include <QString>
#include <QStringList>
#include <QUrl>

#include <variant>

namespace tavrel::bridge {

// Helper programs. A variable place takes the page's value at that position,
// which must contain a non-blank character ("\S+"); a fixed place always gets
// the table's text, whatever the page passed there.
struct SidecarCommand {
  QString program;  // full path beside the executable
  QStringList args;
};

// `name` is "sidecar/vpn", "sidecar/v2ray" or "sidecar/client". The result
// is the command to run or the refusal's text.
std::variant<SidecarCommand, QString> resolveSidecar(const QString& name, const QStringList& args,
                                                     const QString& executableDir);

// True when `url` belongs to the shell's own embedded origin,
// tavrel://localhost/ (no user part, no port). Only such pages may use the
// page bridge, and the window never leaves them.
bool isOwnPage(const QUrl& url);

// True when `url` may be handed to the system's default handler:
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool linkAllowed(const QString& url);

// True when the absolute `path` lies below one of `roots` (or is one), after
// "." and ".." are resolved and symbolic links of the existing part of the
// path are followed, so a link inside a root cannot lead out of it.
bool inFileArea(const QString& path, const QStringList& roots);

}  // namespace tavrel::bridge
