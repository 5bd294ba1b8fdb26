// The public-address service answers with a body that must be an address and
// nothing else; address texts with ports come from users and settings too.
// For any text: nothing crashes; an address is read only from a text with
// nothing around it (no blank, no line break, no zone) and reads back from
// its own text; a "host:port" split joins back to the text it came from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client-api/utils/net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::utils;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto ip = parseIp(in)) {
    if (in.find_first_of(" \t\r\n%") != std::string_view::npos || in.find('\0') != std::string_view::npos)
      __builtin_trap();
    auto back = parseIp(ip->to_string());
    if (!back || *back != *ip) __builtin_trap();
  }

  if (auto hp = splitHostPort(in)) {
    const bool bracketed = !in.empty() && in.front() == '[';
    const std::string joined = (bracketed ? "[" + hp->host + "]" : hp->host) + ":" + hp->port;
    if (joined != in) __builtin_trap();
  }
  return 0;
}
