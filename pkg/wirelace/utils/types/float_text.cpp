/*
 * Splits a float into sign, digits and exponent, then lays these out as text. Both overloads of
 * shortestDecimal print with std::to_chars and parse that text back in fromScientific; the
 * formatters work on the Decimal alone and need at least one digit.
 */
#include "pkg/wirelace/utils/types/float_text.hpp"

#include <charconv>
#include <cstdlib>

namespace tavrel::types {
namespace {

// Takes std::to_chars' shortest scientific form ("-1.234567e+06").
Decimal fromScientific(const char* first, const char* last) {
  Decimal d;
  std::string_view s(first, static_cast<std::size_t>(last - first));
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  const std::string_view mant = s.substr(0, e);
  for (char c : mant)
    if (c != '.') d.digits.push_back(c);
  // from_chars accepts a minus but not a plus, so the plus is skipped first.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), d.exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

}  // namespace

// The value must be finite: the text of NaN or infinity has no exponent to parse.
Decimal shortestDecimal(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return fromScientific(buf, r.ptr);
}

// Kept apart from the double overload because widening adds digits: 0.1f gives digits 1 with
// exponent -1.
Decimal shortestDecimal(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return fromScientific(buf, r.ptr);
}

std::string formatExp(const Decimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exp < 0 ? '-' : '+');
  const int a = std::abs(d.exp);
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

std::string formatFixed(const Decimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  // Digits 5, exponent -1 give 0.5; digits 12, exponent 3 give 1200; digits 1234, exponent 1 give
  // 12.34.
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exp + 1 - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exp + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.exp + 1));
  }
  return out;
}

}  // namespace tavrel::types
