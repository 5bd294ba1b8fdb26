#pragma once
// The shell's platform layer on Linux. The system's records are read from
// files under configurable roots so the parsers can be run on fixtures:
//   processes            /proc/<pid>/exe, falling back to /proc/<pid>/comm;
//                        their origin from exe, status (Uid) and environ
//   operating system     os-release (PRETTY_NAME as caption, VERSION_ID)
//   installed software   the dpkg status database (Package, Version)
//   connection table     /proc/net/tcp, tcp6, udp, udp6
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

}  // namespace linux_records

}  // namespace tavrel::shell::platform
