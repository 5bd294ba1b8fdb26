#pragma once
// The knock packet: header, MD5 of the plain body encoding, and the body
// encoding encrypted with the agreed method. On the wire the knock client's
// connection encrypts the whole packet once more with the same method, so a
// receiver first decrypts the datagram, then the part after the digest.

#include <chrono>
#include <cstdint>

#include "pkg/base/errors.hpp"
#include "pkg/knockgate/encrypt/encrypt.hpp"
#include "pkg/knockgate/nonce.hpp"
#include "pkg/knockgate/pdu.hpp"

namespace tavrel::knockgate {

// Header (version 1, the method's id or 0) followed by `body.Encrypt(method)`.
// `method` may be null: then nothing is encrypted. Errors carry the
// "body encode failed:" chain; no packet comes with an error.
errs::Result<Bytes> NewPacket(const Body& body, const encrypt::MethodInterface* method);

// ---- Receiving side --------------------------------------------------------

// What a valid knock carried.
struct Knock {
  std::uint8_t version = 0;
  std::uint8_t methodId = 0;
  Bytes digest;            // the 16 MD5 bytes of the header
  std::uint64_t time = 0;  // seconds since 1970, from the body encoding
  Nonce nonce{};
  Bytes json;  // the JSON text as received
  Body body;
};

struct KnockCheck {
  // Accepted distance between the knock's time and the receiver's clock
  // (base::clock()), either way.
  std::chrono::seconds window{60};
};

// Reads and validates one received datagram (the twice-encrypted wire form)
// with the agreed method instance (null: the sender used no method). Checks,
// in this order, each failing with exactly one of the receiver texts of
// pdu.hpp: outer decryption (ErrPacketSecret), start code, version, method id
// equal to the agreed method's, length, inner decryption, digest, body
// length and JSON, time within the window, device id, client address,
// server address.
errs::Result<Knock> ParseKnock(std::string_view datagram, const encrypt::MethodInterface* method,
                               const KnockCheck& check = {});

}  // namespace tavrel::knockgate
