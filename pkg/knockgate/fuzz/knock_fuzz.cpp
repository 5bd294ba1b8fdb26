// A receiver reads knocks from anyone: reading and checking a datagram must
// never crash, whatever it holds and whichever method was agreed.
//
// Byte 0 of the input chooses what the rest is:
//   bits 0-1  the agreed method: none, aes-256-cfb, gm-sm4-cbc, raw;
//   bit 2     0: the rest is a datagram as received;
//             1: the rest is a body encoding (time, nonce, JSON) that the
//                harness seals the way a sender does (header, MD5 of the
//                body, inner and outer encryption), so that fuzzing reaches
//                the checks behind the digest: body length and JSON, time
//                window, device id and addresses;
//   bit 3     (sealed only) the time is the clock's current second, followed
//             by the rest as nonce and JSON, so the time check passes;
//   bit 4     (sealed only) version and method id come from the next two
//             input bytes instead of being right.
// With TAVREL_FUZZ_CENSUS set, the number of inputs per outcome is written
// to standard error at exit (to see how far a corpus gets).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/knockgate/fuzz/fuzz_methods.hpp"
#include "pkg/knockgate/packet.hpp"

namespace {

using namespace tavrel;

struct Census {
  bool on = std::getenv("TAVREL_FUZZ_CENSUS") != nullptr;
  std::map<std::string, long> outcomes;
  ~Census() {
    if (!on) return;
    for (const auto& [what, n] : outcomes) std::fprintf(stderr, "census: %8ld  %s\n", n, what.c_str());
  }
};
Census census;

using knockgate::fuzz::methodFor;

bool isSealingFault(const errs::Error& e) {
  for (std::string_view text : {knockgate::ErrPacketStartCode, knockgate::ErrPacketMethod, knockgate::ErrPacketSecret,
                                knockgate::ErrPacketSign, knockgate::ErrVersionLow})
    if (e.message() == text) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned flags = data[0];
  const auto* method = methodFor(flags);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if (!(flags & 4)) {
    auto k = knockgate::ParseKnock(rest, method);
    if (census.on) census.outcomes[k ? std::string("accepted") : k.error().message()]++;
    return 0;
  }

  // Seal the rest as a sender would.
  std::uint8_t version = knockgate::kPacketVersion;
  std::uint8_t methodId = method ? method->Method() : 0;
  const bool honestHeader = !(flags & 16);
  if (!honestHeader) {
    if (rest.size() < 2) return 0;
    version = static_cast<std::uint8_t>(rest[0]);
    methodId = static_cast<std::uint8_t>(rest[1]);
    rest.remove_prefix(2);
  }
  std::string plain;
  if (flags & 8) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
    plain = knockgate::detail::timestampEncode(static_cast<std::uint64_t>(now));
  }
  plain.append(rest);
  std::string packet{static_cast<char>(knockgate::kStartCode0), static_cast<char>(knockgate::kStartCode1),
                     static_cast<char>(version), static_cast<char>(methodId)};
  packet += knockgate::detail::md5(plain);
  std::string datagram;
  if (method) {
    auto inner = method->Encrypt(plain);
    if (!inner) __builtin_trap();  // every method seals any body
    packet += *inner;
    auto outer = method->Encrypt(packet);
    if (!outer) __builtin_trap();
    datagram = std::move(*outer);
  } else {
    packet += plain;
    datagram = std::move(packet);
  }

  auto k = knockgate::ParseKnock(datagram, method);
  if (census.on) census.outcomes["sealed: " + (k ? std::string("accepted") : k.error().message())]++;
  if (!k) {
    // A knock sealed with the agreed method and an honest header always
    // gets past the decryption, the header and the digest.
    if (honestHeader && isSealingFault(k.error())) __builtin_trap();
    return 0;
  }
  // What was accepted is what was sealed.
  if (plain.size() < knockgate::kTimeNonceLen || k->json != std::string_view(plain).substr(knockgate::kTimeNonceLen) ||
      k->time != knockgate::detail::timestampDecode(std::string_view(plain).substr(0, 8)) ||
      std::string_view(reinterpret_cast<const char*>(k->nonce.data()), k->nonce.size()) !=
          std::string_view(plain).substr(8, 4) ||
      k->methodId != methodId)
    __builtin_trap();
  auto again = knockgate::detail::bodyFromJSON(k->json);
  if (!again || !(*again == k->body)) __builtin_trap();
  return 0;
}
