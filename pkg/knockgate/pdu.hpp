#pragma once
// The knock's content and its fixed parts: the `Body` record and its JSON
// text, the 4-byte header, and the vocabulary of errors a receiver reports.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/errors.hpp"
#include "pkg/knockgate/encrypt/encrypt.hpp"

namespace tavrel::knockgate {

using Bytes = std::string;

// An IP address held as 4 or 16 bytes, or none (empty).
class IP {
 public:
  IP() = default;
  // Dotted decimal or IPv6 text; nullopt when `text` is neither.
  static std::optional<IP> Parse(std::string_view text);
  // From 4 or 16 raw bytes; anything else gives none.
  static IP FromBytes(std::string_view raw);

  bool empty() const { return bytes_.empty(); }
  const Bytes& bytes() const { return bytes_; }
  // Dotted decimal for IPv4 (also when held in 16-byte IPv4-mapped form), the
  // RFC 5952 text for IPv6, "" for none.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  Bytes bytes_;
};

// The knock content.
struct Body {
  std::string ClientDeviceId;
  IP ClientPublicIP;
  IP ServerPublicIP;
  std::string Name;
  std::string Os;
  std::string Version;
  std::string Sn;
  std::int32_t Port = 0;
  std::string Info;
  std::string HwInfo;  // left out of the JSON when empty

  // The digest followed by the body encoding, encrypted with `method` when one
  // is given (the packet from offset 4 on).
  errs::Result<Bytes> Encrypt(const encrypt::MethodInterface* method) const;

  friend bool operator==(const Body&, const Body&) = default;
};

inline constexpr std::uint8_t kStartCode0 = 0x12;
inline constexpr std::uint8_t kStartCode1 = 0x34;
inline constexpr std::uint8_t kPacketVersion = 1;
inline constexpr std::size_t kHeaderLen = 4;
inline constexpr std::size_t kDigestLen = 16;
inline constexpr std::size_t kTimeNonceLen = 12;

// True when `port` is in 1..65535.
bool CheckPort(long long port);

// Texts a receiver uses to say which check a knock failed.
inline constexpr std::string_view ErrPacketStartCode = "invalid packet (packet start code is error)";
inline constexpr std::string_view ErrPacketMethod = "invalid packet (packet method is not support)";
inline constexpr std::string_view ErrPacketSecret = "invalid packet (packet method secret is error)";
inline constexpr std::string_view ErrPacketSign = "invalid packet (packet sign is error)";
inline constexpr std::string_view ErrPacketBodyLength = "invalid packet (body packet length is error)";
inline constexpr std::string_view ErrVersionLow = "version low packet";
inline constexpr std::string_view ErrDeviceId = "deviceId is invalid";
inline constexpr std::string_view ErrTimestamp = "timestamp is invalid";
inline constexpr std::string_view ErrClientIPEmpty = "client public ip is empty";
inline constexpr std::string_view ErrServerIPEmpty = "server public ip is empty";

namespace detail {
// 8-byte big-endian form of `value`.
Bytes timestampEncode(std::uint64_t value);
std::uint64_t timestampDecode(std::string_view eight);
// 0x12 0x34, version, the method's id (0 without one).
Bytes encodeHeader(std::uint8_t version, const encrypt::MethodInterface* method);
// The JSON text of `body`: keys in declaration order, HwInfo only when set.
Bytes bodyJSON(const Body& body);
// The reverse of bodyJSON for a receiver; unknown keys are ignored.
errs::Result<Body> bodyFromJSON(std::string_view json);
// Time (now, whole seconds), a fresh nonce and the JSON text.
errs::Result<Bytes> encode(const Body& body);
// MD5 (RFC 1321) of `data`, 16 bytes.
Bytes md5(std::string_view data);
}  // namespace detail

}  // namespace tavrel::knockgate
