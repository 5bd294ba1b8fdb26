#pragma once
// For tests that start programs: what the child does between fork and exec.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavrel::testsupport {

// In a child between fork and exec: every descriptor above standard error is
// closed when the program starts. The test process holds sockets of its own
// (a reference controller's listeners, a peer's connections); a child that
// kept them would keep those ports open after the test closed them.
// Async-signal-safe, as the child of a threaded process needs.
inline void closeInheritedDescriptorsOnExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace tavrel::testsupport
