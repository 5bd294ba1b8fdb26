/*
 * Gives the test controller its TLS identity and decides which clients may connect.
 * readAuthority() loads a certificate and key from one PEM text, makeServerIdentity() uses them to
 * sign a fresh server certificate, and configureServer() installs that and routes client
 * verification to checkClientCertificate(). The context keeps a pointer to the Authority, which
 * must therefore outlive it.
 */
#include "testing/controller/tls_identity.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace tavrel::refctl {
namespace {

// Reports the oldest queued error and clears the rest, so a later failure does not pick up a stale
// reason.
std::string opensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The verify callback: the client certificate alone, checked by hand.
int verifyClient(X509_STORE_CTX* store, void* arg) {
  const auto* ca = static_cast<const Authority*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (checkClientCertificate(leaf, *ca).empty()) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

errs::Result<Authority> readAuthority(const std::string& caPem) {
  // Both reads share one BIO and go forward only, so the certificate must come before the key in
  // the text.
  base::openssl::BioPtr bio(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())));
  Authority ca;
  ca.cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!ca.cert) return errs::Error(opensslError("authority certificate"));
  ca.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!ca.key) return errs::Error(opensslError("authority key"));
  if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1) return errs::Error("authority key does not match its certificate");
  return ca;
}

errs::Result<ServerIdentity> makeServerIdentity(const Authority& ca, const std::string& ip) {
  ServerIdentity id;
  id.key.reset(EVP_RSA_gen(2048));
  if (!id.key) return errs::Error(opensslError("server key"));
  id.cert.reset(X509_new());
  X509* cert = id.cert.get();
  X509_set_version(cert, X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive within 16 bytes: a first byte of 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  base::openssl::BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert));
  // Starts an hour in the past, so a client whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  // A subject that differs from the authority's, so the controller's
  // certificate never looks self-signed to the sidecar.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavrel test controller"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(ca.cert.get()));
  X509_set_pubkey(cert, id.key.get());
  std::string san = "IP:" + ip;
  // The subject key identifier is a hash of the public key, so the key must be set before this.
  // Signing comes last because the signature covers the extensions.
  if (!addExtension(cert, ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert, ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExtension(cert, ca.cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert, ca.cert.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(cert, ca.cert.get(), NID_authority_key_identifier, "keyid") ||
      !addExtension(cert, ca.cert.get(), NID_subject_alt_name, san.c_str()))
    return errs::Error(opensslError("server certificate extensions"));
  if (X509_sign(cert, ca.key.get(), EVP_sha256()) <= 0) return errs::Error(opensslError("signing the server certificate"));
  return id;
}

// Returns an empty string for an accepted certificate, otherwise the reason for refusal.
std::string checkClientCertificate(X509* leaf, const Authority& ca) {
  if (!leaf) return "no client certificate";
  if (X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(ca.cert.get())) != 0)
    return "issuer is not the deployment authority";
  EVP_PKEY* caKey = X509_get0_pubkey(ca.cert.get());
  if (!caKey || X509_verify(leaf, caKey) != 1) {
    // A failed verification leaves entries in the thread's error queue, which a later SSL call
    // could mistake for its own.
    ERR_clear_error();
    return "not signed by the deployment authority";
  }
  // The comparison returns 0 when a time cannot be read, so both tests include 0 and refuse such a
  // certificate.
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0) return "not yet valid";
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) return "expired";
  // A certificate authority (the deployment's own included) is no client.
  if (X509_check_ca(leaf) != 0) return "is a certificate authority";
  if (X509_check_purpose(leaf, X509_PURPOSE_SSL_CLIENT, 0) != 1) return "not usable for client authentication";
  return "";
}

errs::MaybeError configureServer(SSL_CTX* ctx, const ServerIdentity& id, const Authority& ca) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return errs::Error(opensslError("TLS version"));
  if (SSL_CTX_use_certificate(ctx, id.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1)
    return errs::Error(opensslError("server identity"));
  // Names the authority in the certificate request, so clients pick the right certificate.
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  // The list owns its names and the context takes over the list, so the authority's name is
  // duplicated.
  sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.cert.get())));
  SSL_CTX_set_client_CA_list(ctx, names);
  // The first flag requests a certificate; the second ends the handshake when the client sends
  // none.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // This callback replaces OpenSSL's own chain verification, so checkClientCertificate() has to
  // cover signature, dates and purpose itself.
  SSL_CTX_set_cert_verify_callback(ctx, verifyClient, const_cast<Authority*>(&ca));
  return std::nullopt;
}

}  // namespace tavrel::refctl
