// Process snapshot and forced termination on Linux.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "shell/src/helpers/started_as.hpp"
#include "shell/src/platform/linux/linux_platform.hpp"

namespace tavrel::shell::platform {
namespace {

// How long a forced termination may take before it counts as failed.
constexpr int kTerminateWaitMs = 5000;
// Environments are a few kilobytes; the started-as entry is written first.
constexpr qint64 kEnvironmentReadLimit = 256 * 1024;

std::optional<QByteArray> readSmallFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.read(4096);
}

// A zombie has ended; it only waits for its parent to collect its status.
bool isZombie(const QString& procDir) {
  auto stat = readSmallFile(procDir + QLatin1String("/stat"));
  if (!stat) return false;
  // "pid (comm) S ...": the comm may hold spaces and parentheses, the state
  // follows the last ')'.
  const auto close = stat->lastIndexOf(')');
  return close >= 0 && close + 2 < stat->size() && stat->at(close + 2) == 'Z';
}

QString withoutDeletedMark(QString path) {
  if (path.endsWith(QLatin1String(" (deleted)"))) path.chop(10);
  return path;
}

// The program's file name: the executable's base name, or the kernel's short
// name when the executable cannot be read (kernel threads, vanished files).
std::optional<QString> executableName(const QString& procDir) {
  const QString target = QFile::symLinkTarget(procDir + QLatin1String("/exe"));
  if (!target.isEmpty()) {
    // A program whose file was replaced since it started keeps its name.
    const QString name = QFileInfo(withoutDeletedMark(target)).fileName();
    if (!name.isEmpty()) return name;
  }
  auto comm = readSmallFile(procDir + QLatin1String("/comm"));
  if (!comm) return std::nullopt;
  return QString::fromUtf8(comm->trimmed());
}

// The real user id of the "Uid:" line of a status file.
std::optional<std::int64_t> realUser(const QString& procDir) {
  QFile f(procDir + QLatin1String("/status"));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  for (QByteArray line = f.readLine(); !line.isEmpty(); line = f.readLine()) {
    if (!line.startsWith("Uid:")) continue;
    const auto fields = line.mid(4).simplified().split(' ');
    bool ok = false;
    const std::int64_t uid = fields.value(0).toLongLong(&ok);
    if (ok) return uid;
    return std::nullopt;
  }
  return std::nullopt;
}

QString startedAs(const QString& procDir) {
  QFile f(procDir + QLatin1String("/environ"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray key = QByteArray(helpers::kStartedAsVariable) + '=';
  for (const QByteArray& entry : f.read(kEnvironmentReadLimit).split('\0'))
    if (entry.startsWith(key)) return QString::fromLocal8Bit(entry.mid(key.size()));
  return {};
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

}  // namespace

std::vector<Process> LinuxPlatform::processes() {
  std::vector<Process> out;
  DIR* dir = ::opendir(paths_.proc.toLocal8Bit().constData());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const QString procDir = paths_.proc + QLatin1Char('/') + QString::fromLatin1(e->d_name);
    if (isZombie(procDir)) continue;
    if (auto name = executableName(procDir)) out.push_back({pid, imageNameOf(*name)});
  }
  ::closedir(dir);
  return out;
}

bool LinuxPlatform::terminate(const Process& process) {
  // The descriptor pins the process: a pid reused since the snapshot is never
  // signalled, and the same descriptor reports the end.
  const int fd = pidfdOpen(static_cast<pid_t>(process.pid));
  if (fd < 0) return false;
  const QString procDir = paths_.proc + QLatin1Char('/') + QString::number(process.pid);
  auto name = executableName(procDir);
  const bool same = name && imageNameOf(*name) == process.imageName &&
                    (!process.origin || origin(process.pid) == process.origin);
  bool ended = false;
  if (same && pidfdSendSignal(fd, SIGKILL) == 0) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, kTerminateWaitMs);
    while (r < 0 && errno == EINTR);
    ended = r > 0;
  }
  ::close(fd);
  return ended;
}

std::optional<ProcessOrigin> LinuxPlatform::origin(std::int64_t pid) {
  const QString procDir = paths_.proc + QLatin1Char('/') + QString::number(pid);
  if (isZombie(procDir)) return std::nullopt;
  auto owner = realUser(procDir);
  if (!owner) return std::nullopt;
  ProcessOrigin o;
  o.owner = *owner;
  const QString target = QFile::symLinkTarget(procDir + QLatin1String("/exe"));
  if (!target.isEmpty()) o.executable = withoutDeletedMark(target);
  o.startedAs = startedAs(procDir);
  return o;
}

std::int64_t LinuxPlatform::currentUser() { return ::getuid(); }

std::optional<QString> LinuxPlatform::executablePath() {
  const QString link = paths_.selfExe.isEmpty() ? paths_.proc + QLatin1String("/self/exe") : paths_.selfExe;
  const QString target = QFile::symLinkTarget(link);
  if (target.isEmpty()) return std::nullopt;
  return target;
}

}  // namespace tavrel::shell::platform
