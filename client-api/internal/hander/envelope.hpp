#pragma once
// The frame format of the websocket channel, both directions: the standard
// Base64 text of the AES-192-CBC ciphertext (PKCS#7) of the envelope's JSON
// text, under the deployment's channel key and IV. Nothing else is added;
// the IV is the same for every frame.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/errors.hpp"

namespace tavrel::hander {

struct ChannelKeys {
  std::string key;  // 24 bytes
  std::string iv;   // 16 bytes
};

// The deployment's channel key and IV.
ChannelKeys channelKeys();

// JSON text → frame text.
errs::Result<std::string> sealFrame(std::string_view json, const ChannelKeys& keys);

// Frame text → JSON text. Exactly one of the two failures is set on failure,
// naming the stage that refused the frame.
struct OpenedFrame {
  std::string plain;
  std::optional<errs::Error> base64Failure;
  std::optional<errs::Error> decryptFailure;
  bool ok() const noexcept { return !base64Failure && !decryptFailure; }
};
OpenedFrame openFrame(std::string_view frame, const ChannelKeys& keys);

}  // namespace tavrel::hander
