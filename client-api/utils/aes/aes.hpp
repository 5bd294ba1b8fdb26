#pragma once
// AES-CBC with strict PKCS#7 padding, for the websocket envelope and the
// ticker answer. Keys of 16, 24 or 32 bytes select AES-128/192/256. The
// package keeps no key; only a default IV (a deployment setting) for callers
// that pass none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/errors.hpp"

namespace tavrel::aes {

using Bytes = std::string;  // raw bytes

// The default IV (16 bytes); set once at start from the deployment settings.
void setIVDefaultValue(std::string iv);

// The IV used is `iv`, else the default IV; one of other than 16 bytes (or
// none at all) is an error. Keys of other sizes give "crypto/aes: invalid key size N".
errs::Result<Bytes> EncryptCBC(std::string_view plain, std::string_view key,
                               std::optional<std::string_view> iv = std::nullopt);
errs::Result<Bytes> DecryptCBC(std::string_view cipher, std::string_view key,
                               std::optional<std::string_view> iv = std::nullopt);

// Appends n bytes of value n (1 to blockSize); blockSize must be 1 to 255
// (std::invalid_argument otherwise).
Bytes PKCS5Padding(std::string_view data, int blockSize);
errs::Result<Bytes> PKCS5UnPadding(std::string_view data, int blockSize);

// Standard Base64 (with padding, no line breaks).
std::string base64Encode(std::string_view bytes);
// Strict standard Base64 decoding: padding required, nothing after it; line
// breaks are skipped. The error text names the first bad offset
// ("illegal base64 data at input byte N").
errs::Result<Bytes> base64Decode(std::string_view text);

}  // namespace tavrel::aes
