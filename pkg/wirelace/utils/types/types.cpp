#include "pkg/wirelace/utils/types/types.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "pkg/wirelace/utils/types/float_text.hpp"

namespace tavrel::types {
namespace {

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The text with one leading '+' dropped (from_chars takes only '-').
std::string_view dropPlus(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

template <class I>
std::optional<I> parseInt(std::string_view s) {
  s = dropPlus(s);
  I v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A decimal float (or inf/nan) at the given precision; an overflow is a
// failure, an underflow reads as the nearest small value.
template <class F>
std::optional<double> parseFloat(std::string_view s) {
  s = dropPlus(s);
  if (s.empty()) return std::nullopt;
  F v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc()) return static_cast<double>(v);
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  const std::string z(s);
  errno = 0;
  const double d = std::is_same_v<F, float> ? static_cast<double>(std::strtof(z.c_str(), nullptr))
                                            : std::strtod(z.c_str(), nullptr);
  if (std::isinf(d)) return std::nullopt;
  return d;
}

// Float to integer in [lo, hi]: clamped, then truncated; NaN gives 0.
std::int64_t clampFloat(double f, std::int64_t lo, std::int64_t hi) {
  if (std::isnan(f)) return 0;
  if (f < static_cast<double>(lo)) return lo;
  if (f >= static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(f);
}

std::int64_t clampSigned(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::clamp(v, lo, hi); }
std::int64_t clampUnsigned(std::uint64_t v, std::int64_t hi) {
  return v >= static_cast<std::uint64_t>(hi) ? hi : static_cast<std::int64_t>(v);
}

// The value itself, or the underlying value of a named one.
const Any& underlying(const Any& v) { return v.kind() == Kind::Named ? v.namedValue().value : v; }

// Shared integer conversion into [lo, hi]. `text32` selects parse 1 (32-bit
// integer, then 32-bit float) over parse 2 (64-bit integer, then 64-bit float).
std::int64_t toInteger(const Any& in, std::int64_t lo, std::int64_t hi, bool text32) {
  const bool isNamed = in.kind() == Kind::Named;
  const Any& v = underlying(in);
  if (v.isSigned()) return clampSigned(v.signedValue(), lo, hi);
  if (v.isUnsigned()) return clampUnsigned(v.unsignedValue(), hi);
  if (v.isFloat()) return clampFloat(v.floatValue(), lo, hi);
  if (isNamed) return 0;  // named booleans, texts and the rest
  switch (v.kind()) {
    case Kind::Bool:
      return v.boolean() ? 1 : 0;
    case Kind::Text:
    case Kind::Bytes: {
      const std::string& s = v.text();
      if (text32) {
        if (auto i = parseInt<std::int32_t>(s)) return clampSigned(*i, lo, hi);
        if (auto f = parseFloat<float>(s)) return clampFloat(*f, lo, hi);
      } else {
        if (auto i = parseInt<std::int64_t>(s)) return clampSigned(*i, lo, hi);
        if (auto f = parseFloat<double>(s)) return clampFloat(*f, lo, hi);
      }
      return 0;
    }
    default:
      return 0;
  }
}

std::string formatFloat(double v, bool is32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Decimal d = is32 ? shortestDecimal(static_cast<float>(v)) : shortestDecimal(v);
  if (v != 0 && (d.exp < -4 || d.exp >= 6)) return formatExp(d);
  return formatFixed(d);
}

void render(std::string& out, const Any& v, int depth);

void renderMapEntries(std::string& out, std::vector<std::pair<std::string, const Any*>> entries, int depth) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += "map[";
  bool first = true;
  for (const auto& [k, val] : entries) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    render(out, *val, depth + 1);
  }
  out.push_back(']');
}

// Diagnostic rendering; nesting beyond a sane depth (or a cycle) is cut short.
void render(std::string& out, const Any& v, int depth) {
  if (depth > 64) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case Kind::Absent: out += "<nil>"; return;
    case Kind::Map: {
      std::vector<std::pair<std::string, const Any*>> entries;
      if (v.object())
        for (const auto& [k, val] : *v.object()) entries.emplace_back(k, &val);
      renderMapEntries(out, std::move(entries), depth);
      return;
    }
    case Kind::KeyedMap: {
      std::vector<std::pair<std::string, const Any*>> entries;
      if (v.keyedMap())
        for (const auto& [k, val] : *v.keyedMap()) entries.emplace_back(String(k), &val);
      renderMapEntries(out, std::move(entries), depth);
      return;
    }
    case Kind::List: {
      out.push_back('[');
      if (v.list()) {
        bool first = true;
        for (const auto& e : *v.list()) {
          if (!first) out.push_back(' ');
          first = false;
          render(out, e, depth + 1);
        }
      }
      out.push_back(']');
      return;
    }
    case Kind::Named: render(out, v.namedValue().value, depth + 1); return;
    default: out += String(v); return;
  }
}

}  // namespace

std::int64_t Int(const Any& in) {
  const Any& v = underlying(in);
  if (in.kind() != Kind::Named && (v.kind() == Kind::Text || v.kind() == Kind::Bytes)) {
    // Within the 32-bit range parse 1 without clamping; other integer texts
    // read exactly rather than at float precision.
    const std::string& s = v.text();
    if (auto i = parseInt<std::int64_t>(s)) return *i;
    if (auto f = parseFloat<float>(s)) return clampFloat(*f, kI64Min, kI64Max);
    return 0;
  }
  return toInteger(in, kI64Min, kI64Max, true);
}

std::int8_t Int8(const Any& v) { return static_cast<std::int8_t>(toInteger(v, -128, 127, false)); }

std::int32_t Int32(const Any& v) {
  return static_cast<std::int32_t>(
      toInteger(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), true));
}

std::int64_t Int64(const Any& v) { return toInteger(v, kI64Min, kI64Max, false); }

bool Bool(const Any& v) {
  if (v.kind() == Kind::Absent) return false;
  if (v.kind() == Kind::Bool) return v.boolean();
  return Int64(v) > 0;
}

std::string String(const Any& v) {
  switch (v.kind()) {
    case Kind::Absent: return "";
    case Kind::Text:
    case Kind::Bytes: return v.text();
    case Kind::Bool: return v.boolean() ? "true" : "false";
    case Kind::Float32: return formatFloat(v.floatValue(), true);
    case Kind::Float64: return formatFloat(v.floatValue(), false);
    default: break;
  }
  if (v.isSigned()) return std::to_string(v.signedValue());
  if (v.isUnsigned()) return std::to_string(v.unsignedValue());
  std::string out;
  render(out, v, 0);
  return out;
}

}  // namespace tavrel::types
