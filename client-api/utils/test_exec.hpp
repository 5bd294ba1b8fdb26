#pragma once
// For tests that start programs: what the child does between fork and exec.

#include "pkg/base/exec_descriptors.hpp"

namespace tavrel::testsupport {

// In a child between fork and exec: every descriptor above standard error is
// closed when the program starts. The test process holds sockets of its own
// (a reference controller's listeners, a peer's connections); a child that
// kept them would keep those ports open after the test closed them.
// Async-signal-safe, as the child of a threaded process needs.
inline void closeInheritedDescriptorsOnExec() { base::closeAtExecFrom(); }

}  // namespace tavrel::testsupport
