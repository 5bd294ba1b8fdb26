#include "client-api/internal/middleware/origin_rule.hpp"

#include <optional>
#include <string>

#include "pkg/base/ascii.hpp"

namespace tavrel::middleware {
namespace {

// The host part (with its port) of an absolute URL, or nothing when the
// text does not parse as a URL. A URL without "//" has an empty host.
std::optional<std::string_view> urlHost(std::string_view url) {
  for (unsigned char ch : url)
    if (ch < 0x21 || ch == 0x7f) return std::nullopt;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string_view{};
  for (std::size_t i = 0; i < colon; ++i) {
    const char ch = url[i];
    const bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (i == 0 ? !alpha : !(alpha || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.'))
      return std::string_view{};  // no scheme: a relative reference without a host
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::string_view{};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The port, when present, must be digits.
  const auto close = authority.rfind(']');
  const auto portColon = authority.rfind(':');
  if (portColon != std::string_view::npos && (close == std::string_view::npos || portColon > close)) {
    for (char ch : authority.substr(portColon + 1))
      if (ch < '0' || ch > '9') return std::nullopt;
  }
  return authority;
}

}  // namespace

bool hostAllowed(std::string_view host, unsigned short port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return name == "127.0.0.1" || base::asciiEqualFold(name, "localhost");
}

bool originAllowed(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  const auto originHost = urlHost(origin);
  return originHost && base::asciiEqualFold(*originHost, host);
}

}  // namespace tavrel::middleware
