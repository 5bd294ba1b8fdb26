#pragma once
// The usual text form of an address held as bytes: dotted for 4 bytes and for
// IPv4-mapped IPv6; otherwise lower-case hex groups without leading zeros, the
// first longest run of two or more zero groups written "::".

#include <string>
#include <string_view>

namespace tavrel::base {

// "" when `bytes` is neither 4 nor 16 bytes long.
inline std::string ipText(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto dotted = [](const unsigned char* p) {
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
  };
  if (bytes.size() == 4) return dotted(b);
  if (bytes.size() != 16) return "";
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) return dotted(b + 12);
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nib = (groups[i] >> shift) & 15;
      if (nib || started || shift == 0) {
        out.push_back(hex[nib]);
        started = true;
      }
    }
  }
  return out;
}

}  // namespace tavrel::base
