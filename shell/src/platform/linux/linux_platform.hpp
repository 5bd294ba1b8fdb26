#pragma once
// The shell's platform layer on Linux. The system's records are read from
// files under configurable roots so the parsers can be run on fixtures:
//   processes            /proc/<pid>/exe, falling back to /proc/<pid>/comm;
//                        their origin from exe, status (Uid) and environ
//   operating system     os-release (PRETTY_NAME as caption, VERSION_ID)
//   installed software   the dpkg status database (Package, Version)
//   connection table     /proc/net/tcp, tcp6, udp, udp6
//   a socket's holder    its inode in /proc/net/tcp[6], then /proc/<pid>/fd
//   adapters             getifaddrs (link-layer addresses, system order)

#include <QHash>
#include <QString>
#include <QStringList>

#include "shell/src/platform/platform.hpp"

namespace tavrel::shell::platform {

struct LinuxPaths {
  QString proc = QStringLiteral("/proc");
  // Tried in order; the first that exists describes the system.
  QStringList osRelease = {QStringLiteral("/etc/os-release"), QStringLiteral("/usr/lib/os-release")};
  QString dpkgStatus = QStringLiteral("/var/lib/dpkg/status");
  // The link to the running executable; empty means <proc>/self/exe.
  QString selfExe;
};

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(LinuxPaths paths = {}) : paths_(std::move(paths)) {}

  std::vector<Process> processes() override;
  bool terminate(const Process& process) override;
  std::optional<ProcessOrigin> origin(std::int64_t pid) override;
  std::int64_t currentUser() override;
  errs::Result<std::vector<QByteArray>> adapterAddresses() override;
  errs::Result<std::optional<OsCaption>> operatingSystem() override;
  errs::Result<std::vector<InstalledProduct>> installedSoftware() override;
  std::optional<std::vector<std::uint16_t>> connectionLocalPorts() override;
  bool holdsTcpSocket(std::int64_t pid, const SocketEnd& own, const SocketEnd& far) override;
  bool icmpEcho(const EchoProbe& probe) override;
  std::optional<QString> executablePath() override;
  // Window managers on Linux draw their own shadows; nothing to do.
  void extendFrameIntoClientArea(std::uintptr_t) override {}

 private:
  LinuxPaths paths_;
};

// Parsers of the system's records, shared by the platform and its tests.
namespace linux_records {

// Values of an os-release text (shell-style quoting); missing keys are absent.
QHash<QString, QString> parseOsRelease(const QByteArray& text);
// (Package, Version) of every installed package of a dpkg status text.
std::vector<InstalledProduct> parseDpkgStatus(const QByteArray& text);
// Local ports of a /proc/net/{tcp,udp}[6] text, in row order.
std::vector<std::uint16_t> parseNetTable(const QByteArray& text);
// A socket end as /proc/net/tcp[6] prints it ("0100007F:7531"): each 32-bit
// word of the address in network order, printed as a number of the machine's
// own byte order, then the port. An IPv4 end in the IPv6 table is written as
// its mapped address (`inV6Table`). Empty for an address of another length.
QByteArray netTableEnd(const SocketEnd& end, bool inV6Table);
// The inode of the socket of a /proc/net/tcp[6] text whose local end is
// `own` and remote end `far` (both as netTableEnd writes them); nullopt when
// no row has them or the row's socket has no inode (no longer held).
std::optional<std::uint64_t> socketInode(const QByteArray& text, const QByteArray& own, const QByteArray& far);

}  // namespace linux_records

}  // namespace tavrel::shell::platform
