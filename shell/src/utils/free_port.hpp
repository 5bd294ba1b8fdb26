#pragma once

#include <optional>

namespace tavrel::shell {

// The first port from `first` to `last` (both included) at which a TCP
// listening socket can be bound on 127.0.0.1. The socket is closed at once,
// so the port is not reserved: the caller must use it before another program
// takes it.
std::optional<int> firstFreeLoopbackPort(int first, int last);

}  // namespace tavrel::shell
