// TOTP secrets come from the controller and from what a user types: reading
// any text as a secret must not crash. For any secret that reads, the code
// does not depend on blanks or letter case, and the code it gives is the one
// Check accepts (at a pinned time). Any bytes written in Base32 by the
// harness's own encoder read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "client-api/utils/otp/otp.hpp"
#include "pkg/base/clock.hpp"

namespace {

using namespace tavrel;

// One instant for every run, so a code and its check never straddle a step.
class PinnedClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  }
  std::chrono::steady_clock::duration waitFor(std::chrono::steady_clock::duration d) const override { return d; }
};
PinnedClock pinned;
base::ScopedClock useIt(pinned);

// RFC 4648 Base32 with padding, written independently of the decoder.
std::string base32(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint64_t bits = 0;
  int count = 0;
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 5) {
      count -= 5;
      out.push_back(alphabet[(bits >> count) & 31]);
    }
  }
  if (count > 0) out.push_back(alphabet[(bits << (5 - count)) & 31]);
  while (out.size() % 8) out.push_back('=');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto decoded = otp::detail::base32Decode(base32(in));
  if (!decoded || *decoded != in) __builtin_trap();

  (void)otp::Create(in, in);
  auto code = otp::ReturnCode(in);
  if (!code) return 0;
  if (*code >= 1000000) __builtin_trap();
  std::string spaced;
  for (char c : in) {
    spaced.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    spaced.push_back(' ');
  }
  auto same = otp::ReturnCode(spaced);
  if (!same || *same != *code) __builtin_trap();
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(*code));
  auto accepted = otp::Check(in, text);
  if (!accepted || !*accepted) __builtin_trap();
  return 0;
}
