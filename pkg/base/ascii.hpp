#pragma once
// Case-folding of protocol words (URL schemes and hosts, configuration keys
// and keywords): ASCII letters only. A locale's rules must not apply: under
// one that folds more than ASCII, a byte of another script could match a
// keyword that a later reader takes literally.

#include <string>
#include <string_view>

namespace tavrel::base {

constexpr char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `a` and `b` differ at most in the case of ASCII letters.
constexpr bool asciiEqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// `text` with its ASCII capitals lowered, every other byte as it was.
inline std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

}  // namespace tavrel::base
