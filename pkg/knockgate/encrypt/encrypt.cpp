/*
 * Looks up encryption methods by name and implements pass-through, AES-CFB, SM3 and SM4-CBC on top
 * of OpenSSL. A lookup creates a new instance, Init stores key and IV at the exact lengths the
 * cipher needs, and Encrypt or Decrypt then builds its own cipher context from those stored bytes.
 * No cipher state outlives a call, so repeated calls give the same output for the same input.
 * OpenSSL failures are turned into returned error values.
 */
#include "pkg/knockgate/encrypt/encrypt.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>

#include "pkg/knockgate/encrypt/openssl_util.hpp"

namespace tavrel::encrypt {
namespace {

using Factory = std::function<MethodPtr()>;

// Filled once at start, read-only afterwards.
const std::map<std::string, Factory, std::less<>>& methods() {
  // Built on the first call, which the language makes thread-safe for a local static. std::less<>
  // allows lookup by string_view without a temporary string, and each factory call makes a
  // separate object, so callers do not share keys by accident.
  static const std::map<std::string, Factory, std::less<>> registry{
      {"raw", [] { return std::make_shared<RawMethod>(); }},
      {"aes-128-cfb", [] { return std::make_shared<AES128CFBMethod>(); }},
      {"aes-192-cfb", [] { return std::make_shared<AES192CFBMethod>(); }},
      {"aes-256-cfb", [] { return std::make_shared<AES256CFBMethod>(); }},
      {"gm-sm2-ecc", [] { return std::make_shared<GMSM2ECCMethod>(); }},
      {"gm-sm3-sum", [] { return std::make_shared<GMSM3SUMMethod>(); }},
      {"gm-sm4-cbc", [] { return std::make_shared<GMSM4CBCMethod>(); }},
  };
  return registry;
}

// Longer inputs are cut, shorter ones filled up with spaces: peers configured
// with short keys must still agree on the bytes.
Bytes fitLength(std::string_view in, std::size_t n) {
  // substr stops at the end of a short input: for n = 16, "abc" becomes 3 characters plus 13
  // spaces, while a 20-character text keeps its first 16.
  Bytes out(in.substr(0, n));
  out.resize(n, ' ');
  return out;
}

// The subclasses pass 16, 24 or 32 bytes; 32 takes the default branch.
const EVP_CIPHER* aesCipher(std::size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_cfb128();
    case 24: return EVP_aes_192_cfb128();
    default: return EVP_aes_256_cfb128();
  }
}

}  // namespace

errs::Result<MethodPtr> NewMethod(std::string_view name) {
  const auto& reg = methods();
  auto it = reg.find(name);
  if (it == reg.end()) return errs::Error("method '" + std::string(name) + "' not found");
  return it->second();
}

std::pair<MethodPtr, errs::MaybeError> NewMethodInstance(std::string_view name, std::string_view key,
                                                         std::string_view iv) {
  auto m = NewMethod(name);
  if (!m) return {nullptr, m.error()};
  // An Init failure does not drop the instance: both are returned, so callers have to look at the
  // error and not just at the pointer.
  auto err = (*m)->Init(key, iv);
  return {std::move(*m), std::move(err)};
}

// ---- raw ------------------------------------------------------------------

errs::Result<Bytes> RawMethod::Decrypt(std::string_view src) const { return Bytes(src); }
errs::Result<Bytes> RawMethod::Encrypt(std::string_view src) const { return Bytes(src); }
errs::MaybeError RawMethod::Init(std::string_view, std::string_view) { return std::nullopt; }

// ---- AES-CFB ----------------------------------------------------------------

errs::MaybeError AESCFBMethod::Init(std::string_view key, std::string_view iv) {
  key_ = fitLength(key, keyLen_);
  iv_ = fitLength(iv, 16);
  return std::nullopt;
}

errs::Result<Bytes> AESCFBMethod::Encrypt(std::string_view src) const { return run(src, true); }
errs::Result<Bytes> AESCFBMethod::Decrypt(std::string_view src) const { return run(src, false); }

// Both directions share this path because only the direction flag differs. CFB works as a stream,
// so no padding is needed and the output has the input's length.
errs::Result<Bytes> AESCFBMethod::run(std::string_view src, bool encrypt) const {
  // This comes before the key check, so empty input succeeds even on an instance that was never
  // initialised.
  if (src.empty()) return Bytes();
  // A failure inside the cipher step is this call's error, never the task's end.
  try {
    // Both strings are empty until Init has run. OpenSSL gets bare pointers without lengths and
    // reads a full key and IV, so the sizes must be right before the next step.
    if (key_.size() != keyLen_ || iv_.size() != 16) return errs::Error("aes cfb: method not initialised");
    detail::CipherCtx ctx;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), aesCipher(keyLen_), nullptr, detail::u8(key_), detail::u8(iv_),
                                  encrypt ? 1 : 0) != 1)
      return detail::opensslError("aes cfb init");
    Bytes out(src.size(), '\0');
    if (!detail::cipherUpdateAll(ctx.get(), src, out)) return detail::opensslError("aes cfb");
    return out;
  } catch (const std::exception& e) {
    return errs::Error(e.what());
  } catch (...) {
    return errs::Error("unknown error");
  }
}

// ---- SM3 ------------------------------------------------------------------

errs::MaybeError GMSM3SUMMethod::Init(std::string_view, std::string_view) { return std::nullopt; }
errs::Result<Bytes> GMSM3SUMMethod::Decrypt(std::string_view src) const { return Bytes(src); }

errs::Result<Bytes> GMSM3SUMMethod::Encrypt(std::string_view src) const {
  // Empty input gives empty output, not the digest of an empty message.
  if (src.empty()) return Bytes();
  // Sized for the largest digest OpenSSL has, then cut to the length it reports, 32 bytes for SM3.
  Bytes out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  if (EVP_Digest(src.data(), src.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_sm3(), nullptr) != 1)
    return detail::opensslError("sm3");
  out.resize(n);
  return out;
}

// ---- SM4-CBC --------------------------------------------------------------

errs::MaybeError GMSM4CBCMethod::Init(std::string_view key, std::string_view iv) {
  key_ = fitLength(key, 16);
  iv_ = fitLength(iv, 16);
  return std::nullopt;
}

// Pads by hand and switches the library's padding off, so that cipherUpdateAll sees whole blocks
// and gets as many bytes out as it puts in.
errs::Result<Bytes> GMSM4CBCMethod::Encrypt(std::string_view src) const {
  if (src.empty()) return Bytes();
  if (key_.size() != 16) return errs::Error("sm4 cbc: method not initialised");
  // Ranges from 1 to 16: 20 bytes get 12 bytes of value 12, and 16 bytes get a whole extra block,
  // so the last byte always holds a pad count.
  const std::size_t pad = 16 - src.size() % 16;
  Bytes padded(src);
  padded.append(pad, static_cast<char>(pad));
  detail::CipherCtx ctx;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, detail::u8(key_), detail::u8(iv_)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return detail::opensslError("sm4 cbc init");
  Bytes out(padded.size(), '\0');
  if (!detail::cipherUpdateAll(ctx.get(), padded, out)) return detail::opensslError("sm4 cbc");
  return out;
}

errs::Result<Bytes> GMSM4CBCMethod::Decrypt(std::string_view src) const {
  if (src.empty()) return Bytes();
  if (key_.size() != 16) return errs::Error("sm4 cbc: method not initialised");
  // With library padding off, CBC can only process whole blocks; a partial one would make the
  // final step fail.
  if (src.size() % 16 != 0) return errs::Error("sm4 cbc: input not full blocks");
  detail::CipherCtx ctx;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, detail::u8(key_), detail::u8(iv_)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return detail::opensslError("sm4 cbc init");
  Bytes out(src.size(), '\0');
  if (!detail::cipherUpdateAll(ctx.get(), src, out)) return detail::opensslError("sm4 cbc");
  // Only the last byte is read: peers that pad loosely must still interoperate.
  const std::size_t n = static_cast<unsigned char>(out.back());
  // The count may equal the whole output, which leaves an empty text; 0 removes nothing. With 32
  // bytes out and a last byte of 12, 20 bytes remain.
  if (n > out.size()) return errs::Error("sm4 cbc: invalid padding length");
  out.resize(out.size() - n);
  return out;
}

}  // namespace tavrel::encrypt
