#pragma once
// The text line both loggers write. Kept apart from the loggers so the format
// can be checked with a pinned time and caller.

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "client-api/utils/glog/glog.hpp"

namespace tavrel::glog::detail {

// `value` as written after "key=": plain when it holds only ASCII letters,
// digits and - . / @ ^ _ +, otherwise double-quoted with backslash escapes.
std::string quoteValue(std::string_view value);

// "time=… level=… msg=… func=… file=…\n"; msg= is left out when `message` is
// empty, func= and file= unless `caller` is given. Time is local, RFC 3339.
std::string formatLine(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                       const std::source_location* caller);

// The qualified name of the function in `where` without return type and parameters.
std::string functionName(const std::source_location& where);

}  // namespace tavrel::glog::detail
