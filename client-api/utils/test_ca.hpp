/*
 * Builds X.509 certificates with OpenSSL and hands them out, with server keys, as PEM text. The
 * constructor makes a key and a certificate signed with that same key; issue then makes a new key
 * per call and signs its certificate with the stored authority key. A peer that trusts certPem can
 * therefore verify what issue returns. OpenSSL failures that are checked surface as
 * std::runtime_error.
 */
#pragma once
// A throw-away certificate authority for tests of TLS peers: made in memory
// with fresh P-256 keys, never written to the tree.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tavrel::testsupport {

struct Pem {
  std::string cert;
  std::string key;
};

class TestCa {
 public:
  // Null issuer arguments make build self-sign, and the empty last argument leaves out the
  // alternative name.
  TestCa() : key_(newKey()), cert_(build("Test CA", key_.get(), nullptr, nullptr, "critical,CA:TRUE", "")) {}

  std::string certPem() const { return pem(cert_.get()); }

  // A server certificate for `san` (for example "IP:127.0.0.1"), signed by this authority.
  Pem issue(const std::string& san) const {
    KeyPtr key = newKey();
    CertPtr cert = build("test server", key.get(), cert_.get(), key_.get(), "CA:FALSE", san);
    return {pem(cert.get()), keyPem(key.get())};
  }

 private:
  using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

  static KeyPtr newKey() {
    KeyPtr k(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!k) throw std::runtime_error("EVP_EC_gen");
    return k;
  }

  static void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // A self-signed certificate acts as its own issuer here.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("extension " + value);
    // X509_add_ext stores a copy, so the extension made here must still be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static CertPtr build(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                       const std::string& constraints, const std::string& san) {
    CertPtr cert(X509_new(), &X509_free);
    // The field counts from zero: 2 means version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    // Shared by all TestCa objects in the process, so serials keep counting up across authorities.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Starting an hour back tolerates a peer whose clock runs slightly behind; validity ends 24
    // hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // When self-signing, name must already hold its CN, as it is copied here.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    addExt(cert.get(), issuer, NID_basic_constraints, constraints);
    if (!san.empty()) addExt(cert.get(), issuer, NID_subject_alt_name, san);
    // Signing comes last because the signature covers every field and extension set above.
    if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256())) throw std::runtime_error("X509_sign");
    return cert;
  }

  static std::string pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // The data pointer refers to the BIO's own buffer, which has no terminator, so the text is
    // copied by length before the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  static std::string keyPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  // Must stay declared before cert_: members are initialised in declaration order, and building
  // cert_ uses this key.
  KeyPtr key_;
  CertPtr cert_;
};

}  // namespace tavrel::testsupport
