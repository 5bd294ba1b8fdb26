// SM2 through OpenSSL. OpenSSL speaks the DER form C1‖C3‖C2
// (SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING text });
// peers of this system use the raw concatenation C1‖C2‖C3 with an
// uncompressed C1, so every call converts between the two.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/base/openssl.hpp"
#include "pkg/knockgate/encrypt/encrypt.hpp"
#include "pkg/knockgate/encrypt/openssl_util.hpp"

namespace tavrel::encrypt {
namespace {

// SM2 works over a 256-bit field, so a coordinate fills 32 bytes.
constexpr std::size_t kCoord = 32;
// One format byte plus X and Y, 65 bytes in all.
constexpr std::size_t kC1 = 1 + 2 * kCoord;
// Length of an SM3 digest. It is fixed, which lets C3 be found by counting back from the end of a
// raw ciphertext.
constexpr std::size_t kC3 = 32;

using PkeyCtx = base::openssl::PkeyCtxPtr;

// ---- minimal DER reader/writer for the SM2 ciphertext structure ----

void putLength(Bytes& out, std::size_t n) {
  // Lengths below 128 take one byte. Longer ones take a byte with the high bit set that counts the
  // length bytes, then the length in big-endian order: 300 becomes 82 01 2c in hex.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  Bytes be;
  while (n > 0) {
    // The lowest byte comes off first, so inserting at the front yields big-endian order.
    be.insert(be.begin(), static_cast<char>(n & 0xff));
    n >>= 8;
  }
  out.push_back(static_cast<char>(0x80 | be.size()));
  out += be;
}

void putTlv(Bytes& out, unsigned char tag, std::string_view value) {
  out.push_back(static_cast<char>(tag));
  putLength(out, value.size());
  out.append(value);
}

// A non-negative INTEGER from a fixed-width big-endian number, minimally encoded.
Bytes derInteger(std::string_view be) {
  // `be` must not be empty. The loop keeps at least one byte, so zero is encoded as a single 00.
  std::size_t i = 0;
  while (i + 1 < be.size() && be[i] == 0) ++i;
  Bytes v;
  // DER integers are signed, so a leading byte of 0x80 or more needs a 00 before it to stay
  // positive. A 32-byte coordinate starting with 8f therefore becomes 33 bytes.
  if (static_cast<unsigned char>(be[i]) & 0x80) v.push_back('\0');
  v.append(be.substr(i));
  return v;
}

// A cursor that moves past one element per successful next() and stays put on failure. The values
// it returns are views into the input, so the input buffer must outlive them.
class DerReader {
 public:
  explicit DerReader(std::string_view in) : in_(in) {}
  // The value of the next element with `tag`; nullopt on any malformation.
  std::optional<std::string_view> next(unsigned char tag) {
    if (in_.size() < 2 || static_cast<unsigned char>(in_[0]) != tag) return std::nullopt;
    std::size_t len = static_cast<unsigned char>(in_[1]);
    std::size_t pos = 2;
    if (len & 0x80) {
      const std::size_t k = len & 0x7f;
      // k = 0 is the indefinite form, which DER forbids. At most four length bytes are accepted,
      // and they must be present before the loop reads them.
      if (k == 0 || k > 4 || in_.size() < 2 + k) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < k; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
      pos += k;
    }
    // Compares with what is left instead of adding pos and len, so a huge length cannot wrap
    // around.
    if (len > in_.size() - pos) return std::nullopt;
    auto v = in_.substr(pos, len);
    in_.remove_prefix(pos + len);
    return v;
  }
  bool empty() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// A non-negative INTEGER as exactly 32 big-endian bytes.
std::optional<Bytes> fixedCoord(std::string_view v) {
  if (v.empty() || (static_cast<unsigned char>(v[0]) & 0x80)) return std::nullopt;  // negative
  while (v.size() > 1 && v[0] == 0) v.remove_prefix(1);
  // Leading zeros are gone by now, so a 33-byte value with a sign byte has shrunk to 32 and
  // passes.
  if (v.size() > kCoord) return std::nullopt;
  // Restores the leading zeros that DER drops: a 31-byte value gets one 00 in front.
  Bytes out(kCoord - v.size(), '\0');
  out.append(v);
  return out;
}

// Turns the library's variable-length structure into the fixed layout peers expect, moving the
// text ahead of the hash.
errs::Result<Bytes> derToRaw(std::string_view der) {
  DerReader outer(der);
  auto seq = outer.next(0x30);
  if (!seq || !outer.empty()) return errs::Error("sm2: malformed ciphertext from library");
  DerReader r(*seq);
  // Initialisers in one declaration run left to right, so these reads follow the element order.
  // Reordering them would swap X with Y or the hash with the text.
  auto x = r.next(0x02), y = r.next(0x02), hash = r.next(0x04), text = r.next(0x04);
  if (!x || !y || !hash || !text || !r.empty() || hash->size() != kC3)
    return errs::Error("sm2: malformed ciphertext from library");
  auto fx = fixedCoord(*x), fy = fixedCoord(*y);
  if (!fx || !fy) return errs::Error("sm2: malformed ciphertext from library");
  Bytes raw;
  raw.reserve(kC1 + text->size() + kC3);
  raw.push_back('\x04');
  raw += *fx;
  raw += *fy;
  raw.append(*text);
  raw.append(*hash);
  return raw;
}

// The inverse of derToRaw. Fixed sizes at both ends give the text length: 115 raw bytes minus 65
// and 32 leave 18. Exactly 97 bytes pass here with an empty text.
errs::Result<Bytes> rawToDer(std::string_view raw) {
  if (raw.size() < kC1 + kC3) return errs::Error("sm2: ciphertext too short");
  if (raw[0] != '\x04') return errs::Error("sm2: ciphertext point is not uncompressed");
  const auto x = raw.substr(1, kCoord), y = raw.substr(1 + kCoord, kCoord);
  const auto text = raw.substr(kC1, raw.size() - kC1 - kC3), hash = raw.substr(raw.size() - kC3);
  // The inner elements are built first because the enclosing SEQUENCE header needs their total
  // length.
  Bytes body;
  putTlv(body, 0x02, derInteger(x));
  putTlv(body, 0x02, derInteger(y));
  putTlv(body, 0x04, hash);
  putTlv(body, 0x04, text);
  Bytes der;
  putTlv(der, 0x30, body);
  return der;
}

}  // namespace

// Keeps the OpenSSL key type out of the public header, which only declares this struct.
struct GMSM2ECCMethod::Keys {
  base::openssl::PkeyPtr pkey;
};

GMSM2ECCMethod::GMSM2ECCMethod() = default;
GMSM2ECCMethod::~GMSM2ECCMethod() = default;

// Builds the key pair completely before touching keys_, so a failed call leaves the previous state
// as it was: null on a new instance, the old key otherwise.
errs::MaybeError GMSM2ECCMethod::Init(std::string_view key, std::string_view iv) {
  if (iv.size() != 2 * kCoord) return errs::Error("sm2: public key must be 64 bytes");
  if (key.size() != kCoord) return errs::Error("sm2: private key must be 32 bytes");
  // OpenSSL expects the public point with a leading format byte; 04 means uncompressed X and Y,
  // giving 65 bytes.
  Bytes pub("\x04", 1);
  pub.append(iv);
  base::openssl::SecretBnPtr priv(BN_bin2bn(detail::u8(key), static_cast<int>(key.size()), nullptr));
  base::openssl::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!priv || !bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1)
    return detail::opensslError("sm2 key");
  // The builder keeps only a pointer to `priv` until this call copies the number out, so `priv`
  // must live at least this long.
  base::openssl::ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return detail::opensslError("sm2 key");
  auto keys = std::make_shared<Keys>();
  // Takes ownership of the raw pointer that EVP_PKEY_fromdata filled in.
  keys->pkey.reset(pkey);
  keys_ = std::move(keys);
  return std::nullopt;
}

errs::Result<Bytes> GMSM2ECCMethod::Encrypt(std::string_view src) const {
  if (!keys_) return errs::Error("sm2: method not initialised");
  // A new context for each call leaves the shared key as the only common state, which lets const
  // calls run side by side.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keys_->pkey.get(), nullptr));
  std::size_t n = 0;
  // With a null output buffer the library only reports in `n` how much room to reserve; the second
  // call does the encryption.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, detail::u8(src), src.size()) != 1)
    return detail::opensslError("sm2 encrypt");
  Bytes der(n, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &n, detail::u8(src), src.size()) != 1)
    return detail::opensslError("sm2 encrypt");
  // The real size can be below the reserved one because the encoded coordinates vary in length.
  // Leftover bytes would make derToRaw reject the result as trailing data.
  der.resize(n);
  return derToRaw(der);
}

errs::Result<Bytes> GMSM2ECCMethod::Decrypt(std::string_view src) const {
  if (!keys_) return errs::Error("sm2: method not initialised");
  // Length and point format are checked here, before OpenSSL sees the input, so those failures
  // have their own texts.
  auto der = rawToDer(src);
  if (!der) return der.error();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keys_->pkey.get(), nullptr));
  std::size_t n = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, detail::u8(*der), der->size()) != 1)
    return detail::opensslError("sm2 decrypt");
  Bytes out(n, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, detail::u8(*der), der->size()) != 1)
    return detail::opensslError("sm2 decrypt");
  // The first call gives a size to reserve; only the second sets `n` to the true text length.
  out.resize(n);
  return out;
}

}  // namespace tavrel::encrypt
