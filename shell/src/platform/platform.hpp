#pragma once
// What the shell takes from the operating system: processes, network
// adapters, the operating system's name, installed software, the connection
// table and who holds a connection, a raw ICMP echo and the frameless
// window's shadow. Everything above this interface is the same on every
// system; platform.cpp holds the one place that picks the implementation.

#include <QByteArray>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/base/errors.hpp"

namespace tavrel::shell::platform {

// Where a running program comes from: what tells the shell's own helpers
// from other programs of the same name.
struct ProcessOrigin {
  // The executable's full path, links resolved; empty when it cannot be read.
  QString executable;
  // The user the process runs as (its real user id); -1 when unknown.
  std::int64_t owner = -1;
  // The helper that started it and handed itself over to it, as that helper
  // recorded (shell/src/helpers/started_as.hpp); empty when none.
  QString startedAs;

  bool operator==(const ProcessOrigin&) const = default;
};

struct Process {
  std::int64_t pid = 0;
  // The Windows-style image name ("client.exe"); see imageNameOf.
  QString imageName;
  // When set, a forced termination reaches the process only while it still
  // has this origin.
  std::optional<ProcessOrigin> origin = std::nullopt;
};

struct OsCaption {
  QString name;     // the system's caption, empty when it has none
  QString version;  // its version, empty when it has none
};

struct InstalledProduct {
  QString displayName;
  QString displayVersion;
};

// One end of a TCP connection: its address (4 bytes for IPv4, 16 for IPv6,
// network order) and port.
struct SocketEnd {
  QByteArray address;
  std::uint16_t port = 0;
};

struct EchoProbe {
  QString target;  // IPv4 address text
  int ttl = 64;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  QByteArray payload;
  std::chrono::milliseconds timeout{1000};
};

class Platform {
 public:
  virtual ~Platform() = default;

  // A fresh snapshot of the running processes, in the system's order. A
  // snapshot that cannot be taken is empty.
  virtual std::vector<Process> processes() = 0;
  // Ends `process` at once (no chance to clean up) and waits for the outcome;
  // true when it is gone. The process is pinned first and left alone unless
  // it still has the snapshot's image name (and `origin`, when given).
  virtual bool terminate(const Process& process) = 0;
  // Where process `pid` comes from, read now; nullopt when it has ended.
  virtual std::optional<ProcessOrigin> origin(std::int64_t pid) = 0;
  // The user this program runs as (its real user id).
  virtual std::int64_t currentUser() = 0;

  // The physical addresses of the network adapters, as the system lists them
  // (any length; adapters without one give an empty address).
  virtual errs::Result<std::vector<QByteArray>> adapterAddresses() = 0;
  // The operating system's caption and version; nullopt when the system
  // describes itself nowhere.
  virtual errs::Result<std::optional<OsCaption>> operatingSystem() = 0;
  // Every installed product that has both a name and a version, in the
  // order of the system's records.
  virtual errs::Result<std::vector<InstalledProduct>> installedSoftware() = 0;
  // The local port of every entry of the TCP and UDP connection tables,
  // any state, in table order (TCP before UDP, IPv4 before IPv6); nullopt
  // when no table can be read.
  virtual std::optional<std::vector<std::uint16_t>> connectionLocalPorts() = 0;
  // True when process `pid` holds the TCP socket whose own end is `own` and
  // whose far end is `far`: for the far side of a loopback connection, the
  // program that serves it. False when it does not, and when the system
  // cannot tell.
  virtual bool holdsTcpSocket(std::int64_t pid, const SocketEnd& own, const SocketEnd& far) = 0;

  // Sends one ICMP echo request over a raw socket and waits until `timeout`
  // after the send for an echo reply carrying `identifier`. Every problem is
  // false.
  virtual bool icmpEcho(const EchoProbe& probe) = 0;

  // Full path of the running executable; nullopt when it cannot be read.
  virtual std::optional<QString> executablePath() = 0;

  // Gives the frameless window behind `nativeHandle` the system's shadow.
  virtual void extendFrameIntoClientArea(std::uintptr_t nativeHandle) = 0;
};

// The Windows image name for an executable's file name: systems without file
// extensions on programs report "client" where the shell's callers ask for
// "client.exe". The one place this mapping lives.
QString imageNameOf(const QString& executableFileName);

// The platform in force: the system's own, unless a test installed another.
Platform& current();

// Installs `replacement` for the lifetime of this object (tests only).
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform& replacement);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform* previous_;
};

}  // namespace tavrel::shell::platform
