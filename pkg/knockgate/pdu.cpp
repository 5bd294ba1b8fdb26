/*
 * Builds the part of a knock packet that follows its header, and reads the JSON text back into a
 * Body. Body::Encrypt calls encode, which joins 8 bytes of time, a nonce and the JSON text; it
 * then puts the MD5 of that plain text in front and encrypts what comes after the digest. The
 * digest itself stays unencrypted, so a receiver has to decrypt first and compare afterwards.
 * Header and body come from separate calls, so the caller has to give both the same method for the
 * header's id to match.
 */
#include "pkg/knockgate/pdu.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "pkg/base/clock.hpp"
#include "pkg/base/ip_text.hpp"
#include "pkg/base/json_depth.hpp"
#include "pkg/knockgate/nonce.hpp"
#include "pkg/wirelace/utils/types/json_text.hpp"

namespace tavrel::knockgate {

// ---- IP -------------------------------------------------------------------

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton reads up to a terminating zero, which a string_view does not promise, hence the
  // copy.
  const std::string s(text);
  unsigned char buf[16];
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ip.bytes_.assign(reinterpret_cast<char*>(buf), 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    ip.bytes_.assign(reinterpret_cast<char*>(buf), 16);
    return ip;
  }
  return std::nullopt;
}

IP IP::FromBytes(std::string_view raw) {
  IP ip;
  if (raw.size() == 4 || raw.size() == 16) ip.bytes_.assign(raw);
  return ip;
}

std::string IP::String() const { return base::ipText(bytes_); }

// The wide parameter lets an out-of-range value be judged as it is: 65536 cut to 16 bits would
// arrive as 0.
bool CheckPort(long long port) { return port >= 1 && port <= 65535; }

// ---- encoding -------------------------------------------------------------

namespace detail {

Bytes timestampEncode(std::uint64_t value) {
  Bytes out(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
  return out;
}

std::uint64_t timestampDecode(std::string_view eight) {
  std::uint64_t v = 0;
  // The cast stops bytes from 0x80 up from being sign-extended over the higher bits. Input shorter
  // than 8 bytes is read as a shorter number: 01 02 gives 258.
  for (std::size_t i = 0; i < 8 && i < eight.size(); ++i) v = (v << 8) | static_cast<unsigned char>(eight[i]);
  return v;
}

Bytes encodeHeader(std::uint8_t version, const encrypt::MethodInterface* method) {
  Bytes h(kHeaderLen, '\0');
  h[0] = static_cast<char>(kStartCode0);
  h[1] = static_cast<char>(kStartCode1);
  h[2] = static_cast<char>(version);
  h[3] = static_cast<char>(method ? method->Method() : 0);
  return h;
}

Bytes bodyJSON(const Body& body) {
  Bytes out;
  out.reserve(256);
  // An empty `out` tells the first field, which opens the object; later ones start with a comma.
  auto field = [&out](std::string_view key, std::string_view value) {
    out.push_back(out.empty() ? '{' : ',');
    types::appendJSONString(out, key);
    out.push_back(':');
    types::appendJSONString(out, value);
  };
  field("client_device_id", body.ClientDeviceId);
  field("client_public_ip", body.ClientPublicIP.String());
  field("server_public_ip", body.ServerPublicIP.String());
  field("name", body.Name);
  field("os", body.Os);
  field("version", body.Version);
  field("sn", body.Sn);
  // The port is a bare number, so it bypasses `field` and brings its own comma; it must therefore
  // not come first.
  out += ",\"port\":" + std::to_string(body.Port);
  field("info", body.Info);
  if (!body.HwInfo.empty()) field("HwInfo", body.HwInfo);
  out.push_back('}');
  return out;
}

errs::Result<Body> bodyFromJSON(std::string_view json) {
  if (!base::jsonDepthWithin(json)) return errs::Error("knock body: not a JSON object");
  // The last argument turns exceptions off: a syntax error yields a discarded value instead.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return errs::Error("knock body: not a JSON object");
  Body b;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Keys are matched in lower case, so "HwInfo" finds "hwinfo". Two keys that differ just in case
  // fill the same field, and the later in the object's sorted order wins: "os" overrides "OS".
  for (const auto& [rawKey, v] : doc.items()) {
    const std::string key = lower(rawKey);
    auto text = [&](std::string& dst) -> errs::MaybeError {
      if (v.is_null()) return std::nullopt;
      if (!v.is_string()) return errs::Error("knock body: " + rawKey + " is not a string");
      dst = v.get<std::string>();
      return std::nullopt;
    };
    auto ip = [&](IP& dst) -> errs::MaybeError {
      std::string s;
      if (auto e = text(s)) return e;
      // Null and "" both mean no address, which is how bodyJSON writes an empty IP.
      if (s.empty()) return std::nullopt;
      auto parsed = IP::Parse(s);
      if (!parsed) return errs::Error("knock body: " + rawKey + " is not an IP address");
      dst = *parsed;
      return std::nullopt;
    };
    errs::MaybeError err;
    if (key == "client_device_id") err = text(b.ClientDeviceId);
    else if (key == "client_public_ip") err = ip(b.ClientPublicIP);
    else if (key == "server_public_ip") err = ip(b.ServerPublicIP);
    else if (key == "name") err = text(b.Name);
    else if (key == "os") err = text(b.Os);
    else if (key == "version") err = text(b.Version);
    else if (key == "sn") err = text(b.Sn);
    else if (key == "info") err = text(b.Info);
    else if (key == "hwinfo") err = text(b.HwInfo);
    else if (key == "port" && !v.is_null()) {
      // The unsigned test catches values that wrap when read as signed: 18446744073709551615
      // becomes -1 and would pass the first two bounds. The 1..65535 range is not checked here, so
      // 0 and 70000 are accepted.
      if (!v.is_number_integer() || v.get<long long>() < INT32_MIN || v.get<long long>() > INT32_MAX ||
          (v.is_number_unsigned() && v.get<unsigned long long>() > INT32_MAX))
        err = errs::Error("knock body: port is not a 32-bit integer");
      else
        b.Port = static_cast<std::int32_t>(v.get<long long>());
    }
    if (err) return *err;
  }
  return b;
}

errs::Result<Bytes> encode(const Body& body) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
  Bytes out = timestampEncode(static_cast<std::uint64_t>(now));
  auto nonce = RandomNonce();
  if (!nonce) return errs::Error("random nonce failed:" + nonce.error().message());
  out.append(reinterpret_cast<const char*>(nonce->data()), nonce->size());
  out += bodyJSON(body);
  return out;
}

Bytes md5(std::string_view data) {
  Bytes out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_md5(), nullptr);
  out.resize(n);
  return out;
}

}  // namespace detail

errs::Result<Bytes> Body::Encrypt(const encrypt::MethodInterface* method) const {
  auto plain = detail::encode(*this);
  if (!plain) return errs::Error("bode encode failed:" + plain.error().message());
  Bytes out = detail::md5(*plain);
  if (!method) {
    out += *plain;
    return out;
  }
  auto sealed = method->Encrypt(*plain);
  if (!sealed) return errs::Error("bode encrypt failed:" + sealed.error().message());
  out += *sealed;
  return out;
}

}  // namespace tavrel::knockgate
