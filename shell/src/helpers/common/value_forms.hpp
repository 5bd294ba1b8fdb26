#pragma once
// Forms of the values a controller may put into a tunnel or transport
// configuration. Each check takes the whole text and says yes only for the
// one form named; none of them trims, so a value that passes holds nothing
// but the characters of that form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::helpers {

// An IPv4 address in dotted decimal or an IPv6 address (no zone), written
// back in its usual short form ("2001:DB8::0:1" → "2001:db8::1").
std::optional<std::string> canonicalIp(std::string_view text);

// An address with an optional prefix length ("10.0.0.0/24", "fd00::1"), in
// the short form of canonicalIp; the prefix may not exceed the family's
// width.
std::optional<std::string> canonicalCidr(std::string_view text);

// A DNS name: dot-separated labels of letters, digits and inner hyphens,
// 1 to 63 characters each, 253 in all, with a last label that is not all
// digits (so that it never reads as an address). A trailing dot is refused.
bool isHostName(std::string_view text);

// A decimal number without sign, blank or leading zero, at most `max`.
std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max);

}  // namespace tavrel::helpers
