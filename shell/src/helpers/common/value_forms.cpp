/*
 * Checks values against one written form each, and gives addresses back in canonical text.
 * canonicalCidr splits at the first slash and leaves the two halves to canonicalIp and decimal,
 * while isHostName walks its labels on its own.
 */
#include "shell/src/helpers/common/value_forms.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace tavrel::helpers {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetterOrDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> canonicalIp(std::string_view text) {
  // Long enough for any IPv6 text; anything longer is no address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  // Sixteen bytes hold an IPv6 address; an IPv4 address fills the first four.
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  const int family = copy.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(family, copy.c_str(), bytes) != 1) return std::nullopt;
  if (!::inet_ntop(family, bytes, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

std::optional<std::string> canonicalCidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  // Without a slash, npos makes substr take the whole text.
  auto address = canonicalIp(text.substr(0, slash));
  if (!address) return std::nullopt;
  if (slash == std::string_view::npos) return address;
  const std::uint32_t width = address->find(':') == std::string::npos ? 32 : 128;
  const auto prefix = decimal(text.substr(slash + 1), width);
  if (!prefix) return std::nullopt;
  return *address + "/" + std::to_string(*prefix);
}

bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isLetterOrDigit(c) || c == '-'; })) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !std::all_of(last.begin(), last.end(), isDigit);
}

std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max) {
  // Ten digits give at most 9999999999, which fits 64 bits, so the comparison with max sees the
  // true number and not a wrapped one.
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  if (value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace tavrel::helpers
