/*
 * Appends strings and floats to a JSON text being built. Strings are copied character by character
 * with escapes, using utf8Len to tell whole sequences from broken bytes; floats take their digits
 * from shortestDecimal and get a plain or exponent layout by magnitude.
 */
#include "pkg/wirelace/utils/types/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "pkg/wirelace/utils/types/float_text.hpp"

namespace tavrel::types {
namespace {

// Length of the valid UTF-8 sequence at the front of `s`, or 0.
std::size_t utf8Len(std::string_view s, char32_t& cp) {
  // Reads the first byte unchecked, so s must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below its
  // minimum of 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8Len(s.substr(i), cp);
    if (n == 0) {
      out += "\\ufffd";
      // Only one byte is skipped, so a cut-off E4 B8 gives two escapes.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

bool appendJSONFloat(std::string& out, double v, bool is32) {
  if (!std::isfinite(v)) return false;
  const Decimal d = is32 ? shortestDecimal(static_cast<float>(v)) : shortestDecimal(v);
  const double abs = std::fabs(v);
  // Exponent form only for very large or very small magnitudes, so ordinary
  // integers and fractions read as plain numbers on the wire.
  bool expForm = false;
  // Zero is below the small limit too, and would otherwise be written with an exponent.
  if (abs != 0) {
    if (is32) {
      // Compared as floats because 1e-6f widened to double is slightly below 1e-6 and would
      // wrongly take the exponent form.
      const float f = static_cast<float>(abs);
      expForm = f < 1e-6f || f >= 1e21f;
    } else {
      expForm = abs < 1e-6 || abs >= 1e21;
    }
  }
  if (expForm) {
    std::string e = formatExp(d);
    // 1e-07 is written 1e-7.
    const auto pos = e.find('e');
    // Only a padded exponent is shortened; e-10 has no leading zero and stays.
    if (pos != std::string::npos && e.size() - pos == 4 && e[pos + 2] == '0') e.erase(pos + 2, 1);
    out += e;
  } else {
    out += formatFixed(d);
  }
  return true;
}

}  // namespace tavrel::types
