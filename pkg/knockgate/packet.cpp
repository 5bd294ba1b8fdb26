/*
 * Builds a knock packet from a body and turns a received datagram back into a checked record.
 * NewPacket leaves the outer encryption to its caller, while ParseKnock removes both layers and
 * returns at the first check that fails. The caller's method drives both directions: the id in the
 * header is only compared with it, never used to pick one.
 */
#include "pkg/knockgate/packet.hpp"

#include <openssl/crypto.h>

#include "pkg/base/clock.hpp"

namespace tavrel::knockgate {

errs::Result<Bytes> NewPacket(const Body& body, const encrypt::MethodInterface* method) {
  Bytes packet = detail::encodeHeader(kPacketVersion, method);
  auto rest = body.Encrypt(method);
  if (!rest) return errs::Error("body encode failed:" + rest.error().message());
  packet += *rest;
  return packet;
}

errs::Result<Knock> ParseKnock(std::string_view datagram, const encrypt::MethodInterface* method,
                               const KnockCheck& check) {
  auto fail = [](std::string_view text) { return errs::Error(std::string(text)); };
  Bytes packet(datagram);
  if (method) {
    auto outer = method->Decrypt(datagram);
    if (!outer) return fail(ErrPacketSecret);
    packet = std::move(*outer);
  }
  if (packet.size() < 2 || static_cast<std::uint8_t>(packet[0]) != kStartCode0 ||
      static_cast<std::uint8_t>(packet[1]) != kStartCode1)
    return fail(ErrPacketStartCode);
  if (packet.size() < kHeaderLen) return fail(ErrPacketBodyLength);
  Knock k;
  k.version = static_cast<std::uint8_t>(packet[2]);
  k.methodId = static_cast<std::uint8_t>(packet[3]);
  if (k.version < kPacketVersion) return fail(ErrVersionLow);
  if (k.methodId != (method ? method->Method() : 0)) return fail(ErrPacketMethod);
  // Header, digest and at least one byte after them: 4 + 16 + 1 = 21 bytes, so both substr calls
  // below stay in range.
  if (packet.size() < kHeaderLen + kDigestLen + 1) return fail(ErrPacketBodyLength);
  k.digest = packet.substr(kHeaderLen, kDigestLen);
  const std::string_view sealed = std::string_view(packet).substr(kHeaderLen + kDigestLen);
  Bytes plain(sealed);
  if (method) {
    auto inner = method->Decrypt(sealed);
    if (!inner) return fail(ErrPacketSecret);
    plain = std::move(*inner);
  }
  const Bytes sum = detail::md5(plain);
  // The size test comes first because CRYPTO_memcmp reads 16 bytes from both sides.
  if (sum.size() != kDigestLen || CRYPTO_memcmp(sum.data(), k.digest.data(), kDigestLen) != 0)
    return fail(ErrPacketSign);
  // The fixed offsets 0 to 11 below and a non-empty JSON text need at least 13 bytes.
  if (plain.size() <= kTimeNonceLen) return fail(ErrPacketBodyLength);
  k.time = detail::timestampDecode(std::string_view(plain).substr(0, 8));
  for (std::size_t i = 0; i < 4; ++i) k.nonce[i] = static_cast<std::uint8_t>(plain[8 + i]);
  k.json = plain.substr(kTimeNonceLen);
  auto body = detail::bodyFromJSON(k.json);
  if (!body) return fail(ErrPacketBodyLength);
  k.body = std::move(*body);

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
  const long long window = check.window.count();
  // A time above INT64_MAX would turn negative in the casts, so it is refused first. Both ends are
  // inclusive: at clock 1700000000 with window 60, times 1699999940 to 1700000060 pass.
  if (k.time > static_cast<std::uint64_t>(INT64_MAX) || static_cast<long long>(k.time) < now - window ||
      static_cast<long long>(k.time) > now + window)
    return fail(ErrTimestamp);
  if (k.body.ClientDeviceId.empty()) return fail(ErrDeviceId);
  if (k.body.ClientPublicIP.empty()) return fail(ErrClientIPEmpty);
  if (k.body.ServerPublicIP.empty()) return fail(ErrServerIPEmpty);
  return k;
}

}  // namespace tavrel::knockgate
