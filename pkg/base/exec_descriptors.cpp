#include "pkg/base/exec_descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavrel::base {
namespace {

// The kernel's default ceiling of descriptor numbers (fs.nr_open), for a
// process whose limit reads as infinite.
constexpr rlim_t kUnlimitedCeiling = 1 << 20;

void markAtExec(int fd) noexcept { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

void closeAtExecFrom(int first) noexcept {
  if (first < 0) first = 0;
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (detail::markListedAtExec(first)) return;
  detail::markBelowLimitAtExec(first);
}

bool handOnAtExec(int fd) noexcept { return ::fcntl(fd, F_SETFD, 0) == 0; }

namespace detail {

bool markListedAtExec(int first) noexcept {
  // getdents64 on a stack buffer rather than opendir: opendir allocates,
  // which a child of a threaded process must not.
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(dirent64) char buffer[4096];
  bool listed = true;
  for (;;) {
    const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
    if (n < 0) {
      listed = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      int fd = 0;
      const char* c = entry->d_name;
      if (*c < '0' || *c > '9') continue;  // "." and ".."
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (fd >= first && fd != dir) markAtExec(fd);
    }
  }
  ::close(dir);
  return listed;
}

void markBelowLimitAtExec(int first) noexcept {
  rlimit limit{};
  rlim_t end = kUnlimitedCeiling;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) end = limit.rlim_cur;
  for (rlim_t fd = first < 0 ? 0 : static_cast<rlim_t>(first); fd < end; ++fd) markAtExec(static_cast<int>(fd));
}

}  // namespace detail
}  // namespace tavrel::base
