/*
 * Converts between raw bytes and standard Base64 in groups of three bytes and four characters,
 * each group passing through one 24-bit number. Encoding indexes the alphabet with six bits at a
 * time; decoding uses a reverse table built from the same alphabet at compile time, so the two
 * cannot drift apart. Decoding stops at the first fault and reports its offset in the source text,
 * line breaks included.
 */
#include "client-api/utils/aes/aes.hpp"

#include <array>

namespace tavrel::aes {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the 0 to 63 that real characters map to, so one comparison tells them apart.
constexpr unsigned char kInvalid = 0xff;

constexpr std::array<unsigned char, 256> makeDecodeMap() {
  std::array<unsigned char, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return m;
}
constexpr auto kDecodeMap = makeDecodeMap();

errs::Error illegalAt(std::size_t offset) {
  return errs::Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "a" is 0x61, whose bits give 24 and 16, hence "YQ" and two
    // pad signs.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Padding is required and every character outside the alphabet is an error at
// its offset; line breaks are skipped, as the peers' standard decoders do.
errs::Result<Bytes> base64Decode(std::string_view src) {
  Bytes out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (true) {
    std::array<unsigned char, 4> quantum{};
    int have = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Running out between groups is the normal end; inside a group, the error below points
        // back by the characters already taken.
        if (j == 0) return out;
        return illegalAt(si - static_cast<std::size_t>(j));
      }
      const char in = src[si++];
      const unsigned char v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        quantum[static_cast<std::size_t>(j)] = v;
        continue;
      }
      if (isLineBreak(in)) {
        // Cancels the loop's increment, so a line break uses up no place in the group.
        --j;
        continue;
      }
      if (in != '=') return illegalAt(si - 1);
      // Padding: only after two or three characters of a quantum.
      if (j < 2) return illegalAt(si - 1);
      if (j == 2) {
        while (si < src.size() && isLineBreak(src[si])) ++si;
        if (si == src.size()) return illegalAt(src.size());
        if (src[si] != '=') return illegalAt(si - 1);
        ++si;
      }
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si < src.size()) return illegalAt(si);  // data after the padding
      // Two characters carry one byte and three carry two, so have - 1 bytes are written below.
      have = j;
      end = true;
      break;
    }
    const unsigned v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out += static_cast<char>(v >> 16 & 0xff);
    if (have >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (have == 4) out += static_cast<char>(v & 0xff);
    if (end) return out;
  }
}

}  // namespace tavrel::aes
