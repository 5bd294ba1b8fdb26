/*
 * Makes secrets, keeps one pending secret for the process and computes time-based codes from a
 * secret. A check recomputes the current code and compares texts: the secret is cleaned, decoded
 * from Base32 to a key, and hashed with the number of the current time step. Only the pending
 * secret is shared state, and its lock guards each access.
 */
#include "client-api/utils/otp/otp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "pkg/base/clock.hpp"

namespace tavrel::otp {
namespace {

constexpr std::int64_t kStepSeconds = 30;
constexpr std::uint32_t kModulo = 1000000;  // six digits

struct Pending {
  std::mutex lock;  // guards nowSecret
  std::string nowSecret;
};

Pending& pending() {
  static Pending p;
  return p;
}

errs::Error illegalAt(std::size_t pos) {
  return errs::Error("illegal base32 data at input byte " + std::to_string(pos));
}

}  // namespace

std::string RandNewStr(std::size_t n) {
  using detail::codeLen;
  using detail::codes;
  // Bytes at or above the largest multiple of codeLen are drawn again, so
  // every letter is equally likely.
  constexpr unsigned kLimit = 256 - 256 % codeLen;
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 64> pool{};
  // kLimit is 256 - 48 = 208, four full rounds of the 52 letters, so bytes 208 to 255 are dropped.
  // One pool may therefore yield fewer than 64 letters, and the loop refills it until `n` are
  // reached.
  while (out.size() < n) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
      throw std::runtime_error("secure random source failed");
    for (unsigned char b : pool) {
      if (out.size() == n) break;
      if (b < kLimit) out.push_back(codes[b % codeLen]);
    }
  }
  return out;
}

std::string CreateSecret() { return RandNewStr(32); }

errs::Result<std::string> GetSecret() {
  auto& p = pending();
  std::lock_guard lock(p.lock);
  // Testing and filling under one lock gives concurrent callers the same secret. Empty means none
  // is pending, so setting an empty secret makes the next call create one.
  if (p.nowSecret.empty()) p.nowSecret = CreateSecret();
  return p.nowSecret;
}

void SetSecret(std::string secret) {
  auto& p = pending();
  std::lock_guard lock(p.lock);
  p.nowSecret = std::move(secret);
}

std::string Create(std::string_view name, std::string_view secret) {
  std::string uri = "otpauth://totp/tavrel-";
  uri.append(name).append("?secret=").append(secret).append("&issuer=").append(name);
  return uri;
}

errs::Result<std::uint32_t> ReturnCode(std::string_view secret) {
  std::string cleaned;
  cleaned.reserve(secret.size());
  for (char c : secret) {
    // Only the space character is skipped; a tab stays and fails decoding. Error positions count
    // in this cleaned text, not in the text as typed.
    if (c == ' ') continue;
    cleaned.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  auto key = detail::base32Decode(cleaned);
  if (!key.ok()) return key.error();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
  return detail::codeAt(*key, now);
}

errs::Result<bool> Check(std::string_view secret, std::string_view code) {
  auto current = ReturnCode(secret);
  if (!current.ok()) return current.error();
  char text[8];
  // Zero-padded, so code 4217 is compared as "004217" and a typed "4217" does not match.
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(*current));
  return code == text;
}

namespace detail {

errs::Result<std::string> base32Decode(std::string_view text) {
  // Whole 8-character groups; the last may end in the RFC's padding, which
  // leaves 1, 2, 3 or 4 bytes in that group (6, 4, 3 or 1 "=").
  if (text.size() % 8 != 0) return illegalAt(text.size() - text.size() % 8);
  std::string out;
  out.reserve(text.size() / 8 * 5);
  std::uint64_t bits = 0;
  int count = 0;
  std::size_t padAt = text.find('=');
  if (padAt != std::string_view::npos) {
    const std::size_t pad = text.size() - padAt;
    // Other pad lengths cannot arise from whole bytes. "MY======" has 6, leaving two characters,
    // or 10 bits: one byte "f" and two spare bits, which are dropped unchecked.
    if (pad != 1 && pad != 3 && pad != 4 && pad != 6) return illegalAt(padAt);
    for (std::size_t i = padAt; i < text.size(); ++i)
      if (text[i] != '=') return illegalAt(i);
  } else {
    padAt = text.size();
  }
  for (std::size_t i = 0; i < padAt; ++i) {
    const char c = text[i];
    unsigned v;
    if (c >= 'A' && c <= 'Z') v = static_cast<unsigned>(c - 'A');
    else if (c >= '2' && c <= '7') v = static_cast<unsigned>(c - '2' + 26);
    else return illegalAt(i);
    // Never masked: old bits shift out at the top, and only the lowest `count` bits are still to
    // be written.
    bits = (bits << 5) | v;
    count += 5;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

std::uint32_t codeAt(std::string_view key, std::int64_t unixSeconds) {
  auto counter = static_cast<std::uint64_t>(unixSeconds / kStepSeconds);
  unsigned char msg[8];
  // Fills the message from its last byte, giving the big-endian counter the standard requires;
  // second 59 falls in step 1.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // Dynamic truncation (RFC 4226): four bytes from the offset in the last
  // nibble, top bit cleared.
  const int off = mac[len - 1] & 0x0f;
  // The offset is at most 15, so the last byte read is at index 18, inside the 20-byte SHA-1
  // result. A value of 2000000123 would give code 123.
  const std::uint32_t v = (static_cast<std::uint32_t>(mac[off] & 0x7f) << 24) |
                          (static_cast<std::uint32_t>(mac[off + 1]) << 16) |
                          (static_cast<std::uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  return v % kModulo;
}

}  // namespace detail
}  // namespace tavrel::otp
