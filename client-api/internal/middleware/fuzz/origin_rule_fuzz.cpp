// Every request's Host and every upgrade's Origin come from any local process
// or any web page. Input: two bytes of port (big-endian), then the Host text,
// a newline, and the Origin text. For any input nothing crashes, and:
//   - a Host is taken only when it is, letter for letter up to ASCII case of
//     the name, "127.0.0.1:<port>" or "localhost:<port>";
//   - a non-empty Origin is taken with such a Host only when the text after
//     its "//" starts, up to ASCII case, with an optional user part and the
//     Host itself, followed by the end, "/", "?" or "#".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client-api/internal/middleware/origin_rule.hpp"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool originNamesHost(std::string_view origin, const std::string& host) {
  const std::string o = lower(origin);
  const auto slashes = o.find("//");
  if (slashes == std::string::npos) return false;
  std::string_view authority(o);
  authority.remove_prefix(slashes + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority == host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::middleware;
  if (size < 2) return 0;
  const auto port = static_cast<unsigned short>(data[0] << 8 | data[1]);
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto newline = rest.find('\n');
  const std::string_view host = rest.substr(0, newline);
  const std::string_view origin = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);

  const std::string p = std::to_string(port);
  const std::string h = lower(host);
  const bool expected = h == "127.0.0.1:" + p || h == "localhost:" + p;
  if (hostAllowed(host, port) != expected) __builtin_trap();

  const bool originTaken = originAllowed(origin, host);
  if (origin.empty() && !originTaken) __builtin_trap();
  if (expected && !origin.empty() && originTaken && !originNamesHost(origin, h)) __builtin_trap();
  return 0;
}
