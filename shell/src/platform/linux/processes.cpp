// Process snapshot and forced termination on Linux.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "shell/src/platform/linux/linux_platform.hpp"

namespace tavrel::shell::platform {
namespace {

// How long a forced termination may take before it counts as failed.
constexpr int kTerminateWaitMs = 5000;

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

// The program's file name: the executable's base name, or the kernel's short
// name when the executable cannot be read (kernel threads, vanished files).
std::optional<QString> executableName(const QString& procDir) {
  const QString target = QFile::symLinkTarget(procDir + QLatin1String("/exe"));
  if (!target.isEmpty()) {
    QString name = QFileInfo(target).fileName();
    if (name.endsWith(QLatin1String(" (deleted)"))) name.chop(10);
    if (!name.isEmpty()) return name;
  }
  auto comm = readSmallFile(procDir + QLatin1String("/comm"));
  if (!comm) return std::nullopt;
  return QString::fromUtf8(comm->trimmed());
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
  bool ended = false;
  if (name && imageNameOf(*name) == process.imageName && pidfdSendSignal(fd, SIGKILL) == 0) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, kTerminateWaitMs);
    while (r < 0 && errno == EINTR);
    ended = r > 0;
  }
  ::close(fd);
  return ended;
}

std::optional<QString> LinuxPlatform::executablePath() {
  const QString target = QFile::symLinkTarget(paths_.proc + QLatin1String("/self/exe"));
  if (target.isEmpty()) return std::nullopt;
  return target;
}

}  // namespace tavrel::shell::platform
