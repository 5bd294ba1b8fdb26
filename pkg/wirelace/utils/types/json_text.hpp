#pragma once
// The JSON text conventions of the wire formats this system shares with its
// peers: compact, "<" ">" "&" escaped as \u003c \u003e \u0026, U+2028/2029
// escaped, invalid UTF-8 replaced by U+FFFD, and floats in their shortest
// round-trip form. Used by `maps.AsJSON` and by the knock body writer.

#include <string>
#include <string_view>

namespace tavrel::types {

// Appends `s` as a quoted JSON string.
void appendJSONString(std::string& out, std::string_view s);

// Appends a JSON number for `v` (plain decimal unless the exponent is below
// -6 or at least 21, then 1e+21 / 1e-7 style). False for NaN and infinities,
// which have no JSON form; nothing is appended then.
bool appendJSONFloat(std::string& out, double v, bool is32 = false);

}  // namespace tavrel::types
