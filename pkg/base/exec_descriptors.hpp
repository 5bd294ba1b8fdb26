#pragma once
// A program that one of ours starts gets its standard streams and what the
// starter hands it on purpose, nothing else. Whatever else the starter holds
// (a web engine's profile files and IPC sockets, listening sockets, log
// files) would otherwise live on in the child: a helper that outlives its
// starter keeps those files locked and keeps the starter's peers waiting
// for an end that never comes.

namespace tavrel::base {

// Marks every descriptor from `first` up close-on-exec, so the next exec
// drops them. Meant for a child between fork and exec (a QProcess child
// modifier, a program about to exec another): async-signal-safe, no
// allocation, no locks. The descriptors stay open until the exec itself, so
// a launcher's own close-on-exec pipe that reports a failed exec (QProcess
// has one) still works; closing them outright would break that report.
// Hand a descriptor on after this call by clearing its flag (handOnAtExec).
void closeAtExecFrom(int first = 3) noexcept;

// Clears close-on-exec on `fd`: the one descriptor a program means its
// successor to inherit. False when `fd` is not open.
bool handOnAtExec(int fd) noexcept;

namespace detail {
// The ways closeAtExecFrom falls back to where the kernel has no
// close_range with CLOSE_RANGE_CLOEXEC (before Linux 5.11); reachable for
// tests, which run on kernels that do. Both async-signal-safe.
// The descriptors listed in /proc/self/fd; false when it cannot be read.
bool markListedAtExec(int first) noexcept;
// Every number below the descriptor limit.
void markBelowLimitAtExec(int first) noexcept;
}  // namespace detail

}  // namespace tavrel::base
