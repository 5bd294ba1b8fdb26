// The operating system's name, installed software, connection table, the
// holder of a connection and network adapters on Linux.

#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include <cstring>

#include "shell/src/platform/linux/linux_platform.hpp"
#include "pkg/base/socket_table.hpp"

namespace tavrel::shell::platform {
namespace linux_records {
namespace {

// One value of an os-release line: shell-style quoting, as the format asks.
QString unquote(const QByteArray& raw) {
  QByteArray out;
  char quote = 0;
  for (qsizetype i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
    } else if (c == '\\' && i + 1 < raw.size() && (quote == 0 || std::strchr("\"\\$`", raw[i + 1]))) {
      out += raw[++i];
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out += c;
    }
  }
  return QString::fromUtf8(out);
}

}  // namespace

QHash<QString, QString> parseOsRelease(const QByteArray& text) {
  QHash<QString, QString> values;
  for (const QByteArray& rawLine : text.split('\n')) {
    const QByteArray line = rawLine.trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    const auto eq = line.indexOf('=');
    if (eq <= 0) continue;
    values.insert(QString::fromUtf8(line.left(eq)), unquote(line.mid(eq + 1)));
  }
  return values;
}

std::vector<InstalledProduct> parseDpkgStatus(const QByteArray& text) {
  std::vector<InstalledProduct> out;
  QByteArray package, version, status;
  bool any = false;
  const auto finish = [&] {
    // Only packages that are installed now count; removed packages keep a
    // record while their configuration files remain.
    const auto words = status.simplified().split(' ');
    if (any && !package.isEmpty() && !version.isEmpty() && words.last() == "installed")
      out.push_back({QString::fromUtf8(package), QString::fromUtf8(version)});
    package.clear(), version.clear(), status.clear();
    any = false;
  };
  for (const QByteArray& rawLine : text.split('\n')) {
    QByteArray line = rawLine;
    if (line.endsWith('\r')) line.chop(1);
    if (line.trimmed().isEmpty()) {
      finish();
      continue;
    }
    if (line.startsWith(' ') || line.startsWith('\t')) continue;  // continuation of a long field
    const auto colon = line.indexOf(':');
    if (colon <= 0) continue;
    any = true;
    const QByteArray field = line.left(colon);
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (field == "Package") package = value;
    else if (field == "Version") version = value;
    else if (field == "Status") status = value;
  }
  finish();
  return out;
}

std::vector<std::uint16_t> parseNetTable(const QByteArray& text) {
  std::vector<std::uint16_t> ports;
  const auto lines = text.split('\n');
  // The first line names the columns.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const auto fields = lines[i].simplified().split(' ');
    // "sl local_address rem_address st ...", local_address = HEXADDR:HEXPORT
    if (fields.size() < 4) continue;
    const QByteArray& local = fields[1];
    const auto colon = local.lastIndexOf(':');
    if (colon < 0 || local.size() - colon - 1 != 4) continue;
    bool ok = false;
    const uint port = local.mid(colon + 1).toUInt(&ok, 16);
    if (ok) ports.push_back(static_cast<std::uint16_t>(port));
  }
  return ports;
}

QByteArray netTableEnd(const SocketEnd& end, bool inV6Table) {
  QByteArray address = end.address;
  if (address.size() == 4 && inV6Table) address = QByteArray(10, '\0') + QByteArray(2, '\xff') + address;
  if (address.size() == 16 && !inV6Table) return {};
  return QByteArray::fromStdString(
      base::socketTableEnd(std::string_view(address.constData(), static_cast<std::size_t>(address.size())), end.port));
}

std::optional<std::uint64_t> socketInode(const QByteArray& text, const QByteArray& own, const QByteArray& far) {
  if (own.isEmpty() || far.isEmpty()) return std::nullopt;
  const std::string wantedOwn = own.toStdString(), wantedFar = far.toStdString();
  const auto lines = text.split('\n');
  // The first line names the columns.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const auto row = base::socketTableRow(std::string_view(lines[i].constData(), static_cast<std::size_t>(lines[i].size())));
    if (!row || row->own != wantedOwn || row->far != wantedFar) continue;
    // A socket that no program holds any more (closed, waiting out its
    // last packets) shows inode 0.
    if (row->inode != 0) return row->inode;
  }
  return std::nullopt;
}

}  // namespace linux_records

namespace {

// Descriptors of one process looked at before giving up: far more than any
// helper opens, few enough that a lookup stays quick.
constexpr int kDescriptorsRead = 65536;

// Whether the process whose /proc directory is `procDir` has a descriptor of
// socket `inode`.
bool holdsSocket(const QString& procDir, std::uint64_t inode) {
  DIR* dir = ::opendir((procDir + QLatin1String("/fd")).toLocal8Bit().constData());
  if (!dir) return false;
  const QByteArray wanted = "socket:[" + QByteArray::number(qulonglong(inode)) + ']';
  bool held = false;
  for (int n = 0; !held && n < kDescriptorsRead; ++n) {
    const dirent* e = ::readdir(dir);
    if (!e) break;
    char target[64];
    const ssize_t length = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
    held = length == wanted.size() && std::memcmp(target, wanted.constData(), length) == 0;
  }
  ::closedir(dir);
  return held;
}

}  // namespace

bool LinuxPlatform::holdsTcpSocket(std::int64_t pid, const SocketEnd& own, const SocketEnd& far) {
  if (pid <= 0) return false;
  // Sockets of IPv4 connections are in the IPv4 table, unless a program
  // listening on IPv6 for both accepted them: then they are in the IPv6
  // table under mapped addresses.
  for (const bool v6 : {false, true}) {
    const QByteArray ownText = linux_records::netTableEnd(own, v6);
    const QByteArray farText = linux_records::netTableEnd(far, v6);
    if (ownText.isEmpty() || farText.isEmpty()) continue;
    QFile f(paths_.proc + QLatin1String(v6 ? "/net/tcp6" : "/net/tcp"));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const auto inode = linux_records::socketInode(f.readAll(), ownText, farText);
    if (inode) return holdsSocket(paths_.proc + QLatin1Char('/') + QString::number(pid), *inode);
  }
  return false;
}

errs::Result<std::optional<OsCaption>> LinuxPlatform::operatingSystem() {
  for (const QString& path : paths_.osRelease) {
    if (!QFileInfo::exists(path)) continue;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return errs::Error(("read " + path + ": " + f.errorString()).toStdString());
    const auto values = linux_records::parseOsRelease(f.readAll());
    return std::optional<OsCaption>(OsCaption{values.value(QStringLiteral("PRETTY_NAME")),
                                              values.value(QStringLiteral("VERSION_ID"))});
  }
  return std::optional<OsCaption>();
}

errs::Result<std::vector<InstalledProduct>> LinuxPlatform::installedSoftware() {
  QFile f(paths_.dpkgStatus);
  if (!f.open(QIODevice::ReadOnly))
    return errs::Error(("read " + paths_.dpkgStatus + ": " + f.errorString()).toStdString());
  return linux_records::parseDpkgStatus(f.readAll());
}

std::optional<std::vector<std::uint16_t>> LinuxPlatform::connectionLocalPorts() {
  std::optional<std::vector<std::uint16_t>> ports;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    QFile f(paths_.proc + QLatin1String("/net/") + QLatin1String(table));
    if (!f.open(QIODevice::ReadOnly)) continue;  // no IPv6 on this system, for example
    const auto rows = linux_records::parseNetTable(f.readAll());
    if (!ports) ports.emplace();
    ports->insert(ports->end(), rows.begin(), rows.end());
  }
  return ports;
}

errs::Result<std::vector<QByteArray>> LinuxPlatform::adapterAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errs::Error(std::string("list network adapters: ") + std::strerror(errno));
  std::vector<QByteArray> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    out.emplace_back(reinterpret_cast<const char*>(ll->sll_addr), std::min<int>(ll->sll_halen, sizeof ll->sll_addr));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tavrel::shell::platform
