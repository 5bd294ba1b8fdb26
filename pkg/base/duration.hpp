#pragma once
// Durations in the texts users and logs see: a decimal number with its unit
// and no trailing zeros (850µs, 12.5ms, 1.2s, 1m30s, 0s).

#include <chrono>
#include <string>

namespace tavrel::base {

std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tavrel::base
