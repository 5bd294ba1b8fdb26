/*
 * Fills the knock's nonce through a replaceable function pointer, held in an atomic, that starts
 * out as a wrapper around OpenSSL's RAND_bytes.
 */
#include "pkg/knockgate/nonce.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <string>

namespace tavrel::knockgate {
namespace {

bool opensslRandom(std::uint8_t* out, std::size_t n, std::string* error) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return true;
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  // Empties what is left of this thread's OpenSSL error queue, so that a later OpenSSL call does
  // not report this failure.
  ERR_clear_error();
  *error = buf;
  return false;
}

std::atomic<detail::RandomSource> source{&opensslRandom};

}  // namespace

void detail::setRandomSource(RandomSource s) { source.store(s ? s : &opensslRandom); }

errs::Result<Nonce> RandomNonce() {
  Nonce n{};
  std::string error;
  if (!source.load()(n.data(), n.size(), &error)) return errs::wrap("generating random nonce", errs::Error(error));
  return n;
}

}  // namespace tavrel::knockgate
