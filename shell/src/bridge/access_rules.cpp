/*
 * Decides by fixed rules whether a helper program may run, a URL is the shell's own page, a link
 * may be opened, or a path lies in a permitted area. The functions share no mutable state and only
 * answer; starting, opening or touching is left to the caller. The path check is the one that
 * reads the disk, since it must know which part of a path exists and where its links lead.
 */
#include "shell/src/bridge/access_rules.hpp"
#include "shell/src/bridge/identity.hpp"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace tavrel::bridge {
namespace {

struct Place {
  bool variable;
  const char* text;  // fixed text, unused for a variable place
};

struct SidecarRule {
  const char* name;
  const char* program;  // file name beside the executable
  int count;
  Place places[3];
};

const SidecarRule kSidecars[] = {
    {"sidecar/vpn", "vpn", 2, {{true, ""}, {true, ""}}},
    {"sidecar/v2ray", "v2ray", 3, {{false, "run"}, {false, "-config"}, {true, ""}}},
    {"sidecar/client", "client", 2, {{false, "-port"}, {true, ""}}},
};

// Resolves the existing leading part of `path` through the file system and
// appends the rest unchanged.
QString canonicalPrefix(const QString& cleanPath) {
  // With /data/a a link to /srv/a and nothing below it, /data/a/new/x.txt is cut back to /data/a
  // while rest grows to /new/x.txt, giving /srv/a/new/x.txt.
  QString existing = cleanPath;
  QString rest;
  while (!existing.isEmpty() && !QFileInfo::exists(existing)) {
    const int slash = existing.lastIndexOf('/');
    if (slash <= 0) {
      existing = "/";
      break;
    }
    rest = existing.mid(slash) + rest;
    existing = existing.left(slash);
  }
  const QString canonical = QFileInfo(existing).canonicalFilePath();
  if (canonical.isEmpty()) return cleanPath;
  return QDir::cleanPath(canonical + rest);
}

}  // namespace

std::variant<SidecarCommand, QString> resolveSidecar(const QString& name, const QStringList& args,
                                                     const QString& executableDir) {
  static const QRegularExpression kValue(R"(\S+)");
  for (const SidecarRule& rule : kSidecars) {
    if (name != QLatin1String(rule.name)) continue;
    // Too many arguments are refused here; too few fail only at a variable place, since fixed
    // places need nothing from the page.
    if (args.size() > rule.count) {
      return QString("sidecar %1 takes %2 arguments, got %3").arg(name).arg(rule.count).arg(args.size());
    }
    SidecarCommand command{executableDir + "/" + rule.program, {}};
    for (int index = 0; index < rule.count; ++index) {
      const Place& place = rule.places[index];
      if (!place.variable) {
        command.args << QString::fromLatin1(place.text);
      } else if (index >= args.size()) {
        return QString("sidecar %1: argument %2 is missing").arg(name).arg(index);
      } else if (!kValue.match(args[index]).hasMatch()) {
        return QString("sidecar %1: argument %2 does not match \\S+").arg(name).arg(index);
      } else {
        command.args << args[index];
      }
    }
    return command;
  }
  return QString("sidecar %1 is not allowed").arg(name);
}

bool isOwnPage(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String("localhost") &&
         url.port() == -1 && url.userInfo().isEmpty();
}

bool linkAllowed(const QString& url) {
  static const QRegularExpression kLink(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return kLink.match(url).hasMatch();
}

bool inFileArea(const QString& path, const QStringList& roots) {
  if (!QDir::isAbsolutePath(path)) return false;
  const QString target = canonicalPrefix(QDir::cleanPath(path));
  for (const QString& root : roots) {
    const QString base = canonicalPrefix(QDir::cleanPath(root));
    // The added slash keeps /data/app2 out of the root /data/app; a root of / already ends in one.
    if (target == base || target.startsWith(base.endsWith('/') ? base : base + "/")) return true;
  }
  return false;
}

}  // namespace tavrel::bridge
