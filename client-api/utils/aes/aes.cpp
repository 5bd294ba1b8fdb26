/*
 * Encrypts and decrypts byte strings with AES-CBC through OpenSSL's EVP interface, doing the
 * padding itself. Both directions pick the cipher from the key length, settle the IV through
 * chooseIv and hand whole blocks to runCbc; encryption pads before that call, decryption strips
 * the padding after it. The only state that outlives a call is the default IV, kept behind a
 * mutex, which must be set before a caller may omit its own. Failures come back as error results,
 * except that PKCS5Padding throws on a block size out of range.
 */
#include "client-api/utils/aes/aes.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tavrel::aes {
namespace {

constexpr int kBlockSize = 16;

// The default IV is written once at start and read by any number of tasks.
struct DefaultIv {
  std::mutex ivLock;
  std::string iv;
};
// Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
// other statics are set up.
DefaultIv& defaultIv() {
  static DefaultIv d;
  return d;
}

const EVP_CIPHER* cipherForKey(std::size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

errs::Error keySizeError(std::size_t keyLen) {
  return errs::Error("crypto/aes: invalid key size " + std::to_string(keyLen));
}

// The IV to use: the caller's, else the configured default; always one block.
errs::Result<std::string> chooseIv(std::optional<std::string_view> iv) {
  std::string chosen;
  if (iv) {
    chosen.assign(*iv);
  } else {
    auto& d = defaultIv();
    std::lock_guard lock(d.ivLock);
    // Copied under the lock, so a later setIVDefaultValue cannot change the IV of a running
    // cipher. A default never set is empty and fails the size check below.
    chosen = d.iv;
  }
  if (chosen.size() != kBlockSize) return errs::Error("IV length must equal block size");
  return chosen;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs CBC over whole blocks; padding is ours, so the cipher's own is off.
errs::Result<Bytes> runCbc(const EVP_CIPHER* cipher, std::string_view in, std::string_view key,
                           const std::string& iv, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return errs::Error("aes: cannot allocate cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return errs::Error("aes: cipher set-up failed");
  }
  // EVP_CipherUpdate may write up to a block more than it is given, hence the spare 16 bytes; the
  // resize below cuts the buffer to what was written.
  Bytes out(in.size() + kBlockSize, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return errs::Error("aes: cipher failed");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

void setIVDefaultValue(std::string iv) {
  auto& d = defaultIv();
  std::lock_guard lock(d.ivLock);
  d.iv = std::move(iv);
}

errs::Result<Bytes> EncryptCBC(std::string_view plain, std::string_view key, std::optional<std::string_view> iv) {
  const EVP_CIPHER* cipher = cipherForKey(key.size());
  if (!cipher) return keySizeError(key.size());
  Bytes padded = PKCS5Padding(plain, kBlockSize);
  auto chosen = chooseIv(iv);
  if (!chosen) return chosen.error();
  return runCbc(cipher, padded, key, *chosen, true);
}

errs::Result<Bytes> DecryptCBC(std::string_view cipherText, std::string_view key,
                               std::optional<std::string_view> iv) {
  const EVP_CIPHER* cipher = cipherForKey(key.size());
  if (!cipher) return keySizeError(key.size());
  // This comes before the IV check and the multiple-of-16 test after it, so 17 bytes with a bad IV
  // report the IV.
  if (cipherText.size() < kBlockSize) return errs::Error("cipherText too short");
  auto chosen = chooseIv(iv);
  if (!chosen) return chosen.error();
  if (cipherText.size() % kBlockSize != 0) return errs::Error("cipherText is not a multiple of the block size");
  auto plain = runCbc(cipher, cipherText, key, *chosen, false);
  if (!plain) return plain.error();
  return PKCS5UnPadding(*plain, kBlockSize);
}

Bytes PKCS5Padding(std::string_view data, int blockSize) {
  // A pad length must fit one byte; anything else is a programming fault.
  if (blockSize < 1 || blockSize > 255) throw std::invalid_argument("PKCS5Padding: invalid block size");
  // The result is 1 to blockSize and never 0: with 16, 5 bytes get 11 more and 16 bytes get a full
  // 16, so the last byte is a pad length even for aligned data.
  const int n = blockSize - static_cast<int>(data.size() % static_cast<std::size_t>(blockSize));
  Bytes out(data);
  out.append(static_cast<std::size_t>(n), static_cast<char>(n));
  return out;
}

errs::Result<Bytes> PKCS5UnPadding(std::string_view data, int blockSize) {
  if (blockSize < 1) return errs::Error("invalid blocklen");
  if (data.empty() || data.size() % static_cast<std::size_t>(blockSize) != 0) return errs::Error("invalid data len");
  const auto n = static_cast<unsigned char>(data.back());
  // With n at most blockSize and data holding at least one block, data.size() - n below cannot
  // wrap.
  if (n == 0 || n > blockSize) return errs::Error("invalid padding");
  for (std::size_t i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != n) return errs::Error("invalid padding");
  }
  return Bytes(data.substr(0, data.size() - n));
}

}  // namespace tavrel::aes
