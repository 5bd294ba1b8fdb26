#pragma once
// The knock's 4-byte random nonce.

#include <array>
#include <cstdint>

#include "pkg/base/errors.hpp"

namespace tavrel::knockgate {

using Nonce = std::array<std::uint8_t, 4>;

// 4 bytes from the system's cryptographic random source; on failure the
// error "generating random nonce: " + the source's message.
errs::Result<Nonce> RandomNonce();

namespace detail {
// Replaces the random source (tests of the failure path only); nullptr restores it.
using RandomSource = bool (*)(std::uint8_t* out, std::size_t n, std::string* error);
void setRandomSource(RandomSource source);
}  // namespace detail

}  // namespace tavrel::knockgate
