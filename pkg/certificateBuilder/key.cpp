// Key generation, the signing request and the subject key identifier.
#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "pkg/certificateBuilder/detail.hpp"

namespace tavrel::certificateBuilder::detail {
namespace {

// Frees the extensions along with the stack; freeing just the stack would leak them.
struct ExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};

// An IP address in the form the certificate carries: 4 bytes for IPv4 (also
// when written IPv4-mapped), 16 for IPv6; nullopt when `text` is no address.
std::optional<std::string> parseIp(const std::string& text) {
  // Large enough for both families: inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6.
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 12, mapped)) return std::string(reinterpret_cast<char*>(buf + 12), 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

// Appends one name to the list. On success the list owns it; on failure everything allocated here
// has been freed and the list is unchanged.
bool addName(GENERAL_NAMES* names, int type, std::string_view value) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  if (!gn || !s || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_STRING_free(s);
    return false;
  }
  // From here gn owns s, so the failure path below frees gn alone; freeing s too would be a double
  // free.
  GENERAL_NAME_set0_value(gn, type, s);
  if (sk_GENERAL_NAME_push(names, gn) == 0) {
    GENERAL_NAME_free(gn);
    return false;
  }
  return true;
}

}  // namespace

// The reason is copied into text before the queue is cleared. An empty queue, or a code with no
// registered reason, gives "unknown error".
errs::Error cryptoError(std::string_view context) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason ? reason : "unknown error";
  ERR_clear_error();
  return errs::wrap(context, errs::Error(text));
}

errs::Result<PkeyPtr> generateKey() {
  base::openssl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // The checks run left to right, so a null context is never used and the size is set only after
  // keygen_init, which it requires. The exponent is the library's default, since nothing sets it
  // here.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    return cryptoError("generate RSA key");
  }
  return PkeyPtr(key);
}

errs::Result<std::string> createRequest(EVP_PKEY* key, const std::vector<std::string>& names) {
  base::openssl::GeneralNamesPtr sans(sk_GENERAL_NAME_new_null());
  if (!sans) return cryptoError("certificate request");
  // DNS names first, then IP addresses, each in the order given.
  for (const auto& name : names) {
    if (parseIp(name)) continue;
    for (unsigned char c : name) {
      // IA5String holds 7-bit characters, so a name with a UTF-8 multi-byte letter is refused
      // here; an internationalised name has to arrive in its ASCII form.
      if (c >= 0x80) return errs::Error("certificate request: \"" + name + "\" cannot be encoded as an IA5String");
    }
    if (!addName(sans.get(), GEN_DNS, name)) return cryptoError("certificate request");
  }
  for (const auto& name : names) {
    if (auto ip = parseIp(name); ip && !addName(sans.get(), GEN_IPADD, *ip)) return cryptoError("certificate request");
  }

  base::openssl::X509ReqPtr req(X509_REQ_new());
  base::openssl::X509NamePtr subject(X509_NAME_new());
  // The first -1 lets the library measure the string, the second appends the entry. The setters
  // copy the subject and take their own hold on the key, so the caller still owns key afterwards.
  if (!req || !subject || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, V_ASN1_PRINTABLESTRING,
                                 reinterpret_cast<const unsigned char*>("tavrel"), -1, -1, 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject.get()) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1) {
    return cryptoError("certificate request");
  }
  // With no names the request carries no extension at all, instead of an empty name list.
  if (sk_GENERAL_NAME_num(sans.get()) > 0) {
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> exts(sk_X509_EXTENSION_new_null());
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans.get());
    // A successful push hands ext to the stack, which frees it later. On failure it still belongs
    // to this function and is freed by hand.
    if (!exts || !ext || sk_X509_EXTENSION_push(exts.get(), ext) == 0) {
      X509_EXTENSION_free(ext);
      return cryptoError("certificate request");
    }
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return cryptoError("certificate request");
  }
  // Signing comes after the subject, key and extensions are in place because the signature covers
  // them; a later change would invalidate it.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return cryptoError("sign certificate request");
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return cryptoError("encode certificate request");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Hashes the bare key encoding, without the algorithm identifier that a full public key structure
// wraps around it. For an EC key the point format is set on the passed key itself, so the call
// changes that object.
errs::Result<std::string> generateSubjectKeyID(EVP_PKEY* publicKey) {
  std::string encoded;
  const int id = EVP_PKEY_get_base_id(publicKey);
  if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC) {
    // RSA: the PKCS #1 RSAPublicKey; EC: the point, uncompressed unless the key says otherwise.
    if (id == EVP_PKEY_EC &&
        EVP_PKEY_set_utf8_string_param(publicKey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1) {
      return cryptoError("subject key identifier");
    }
    unsigned char* der = nullptr;
    const int len = i2d_PublicKey(publicKey, &der);
    if (len <= 0) return cryptoError("subject key identifier");
    encoded.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  } else if (id == EVP_PKEY_ED25519) {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(publicKey, raw, &len) != 1) return cryptoError("subject key identifier");
    encoded.assign(reinterpret_cast<char*>(raw), len);
  } else {
    // OBJ_nid2sn gives a non-null name even for NID_undef, so the id is tested too before the name
    // is used.
    const char* name = OBJ_nid2sn(id);
    return errs::Error(std::string("unsupported key type ") + (name && id != NID_undef ? name : "unknown"));
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The result is the 20 raw digest bytes, not hex text, ready to be stored in the extension.
  SHA1(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

}  // namespace tavrel::certificateBuilder::detail
