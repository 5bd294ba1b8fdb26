#pragma once
// One-time passwords for the account: the secret a user enrols in an
// authenticator app, the enrolment URI shown as a QR code, and the check of a
// typed code. Codes are TOTP (RFC 6238): HMAC-SHA1, 30-second steps counted
// from the Unix epoch, six digits. Time comes from the process clock, so tests
// can pin it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/errors.hpp"

namespace tavrel::otp {

// `n` letters drawn uniformly from the 52 ASCII letters, with the system's secure random source.
std::string RandNewStr(std::size_t n);

// A new 32-letter secret (a 20-byte key once read as Base32).
std::string CreateSecret();

// The pending secret; when none is pending a new one is made and kept. The
// error is always empty.
errs::Result<std::string> GetSecret();

// Replaces the pending secret (enrolment makes a fresh one each time).
void SetSecret(std::string secret);

// The enrolment URI: "otpauth://totp/tavrel-<name>?secret=<secret>&issuer=<name>",
// nothing escaped.
std::string Create(std::string_view name, std::string_view secret);

// The current code of `secret` as a number. Blanks are ignored and letters
// read without regard to case; a secret that is not Base32 (RFC 4648) is an
// error naming the offending position.
errs::Result<std::uint32_t> ReturnCode(std::string_view secret);

// Whether `code` is exactly the current code written with six digits (leading
// zeros included). Only the current 30-second step counts. Fails only when the
// secret is not Base32.
errs::Result<bool> Check(std::string_view secret, std::string_view code);

namespace detail {
// The letters a secret is drawn from; upper-cased they are all Base32 digits.
inline constexpr std::string_view codes = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::size_t codeLen = codes.size();

// RFC 4648 Base32 with the standard alphabet; padding "=" as the RFC writes it.
errs::Result<std::string> base32Decode(std::string_view text);
// The code of `key` for the step holding `unixSeconds`.
std::uint32_t codeAt(std::string_view key, std::int64_t unixSeconds);
}  // namespace detail

}  // namespace tavrel::otp
