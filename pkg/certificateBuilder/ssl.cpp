// Reading the authority bundle, issuing the certificate, keeping it in memory.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

#include "client-api/utils/glog/glog.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/certificateBuilder/certificate_builder.hpp"
#include "pkg/certificateBuilder/state.hpp"

namespace tavrel::certificateBuilder {
namespace detail {
namespace {


// One decoded block: the label from its BEGIN line, any header lines as one text (empty when there
// are none), and the DER bytes.
struct PemBlock {
  std::string type;
  std::string headers;
  std::string bytes;
};

// The next PEM block of `bio`; text before it is skipped.
errs::Result<PemBlock> nextBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // End of input and a malformed block give the same error. The library's own errors are dropped
  // so that a later cryptoError does not report them.
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return errs::Error("cannot find the next PEM formatted block");
  }
  // PEM_read_bio allocates all three buffers; they are copied into the block and then released.
  PemBlock block{name, header, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

// Encodes the key again and compares it with the input. A PKCS #8 key decodes to the same RSA key
// but re-encodes without its wrapper, so the bytes differ and it is refused.
bool isPkcs1PrivateKey(EVP_PKEY* key, const std::string& der) {
  unsigned char* encoded = nullptr;
  const int len = i2d_PrivateKey(key, &encoded);
  // The lengths must match first, because the comparison reads der.size() bytes from both buffers.
  const bool same = len > 0 && static_cast<std::size_t>(len) == der.size() && CRYPTO_memcmp(encoded, der.data(), der.size()) == 0;
  // The buffer holds private key material, so it is wiped before it is released.
  if (len > 0) OPENSSL_clear_free(encoded, static_cast<std::size_t>(len));
  return same;
}

std::time_t toTimeT(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

// DER of a name, used to compare two names byte for byte; empty when encoding fails.
std::string nameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int len = i2d_X509_NAME(name, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The request's IP addresses, DNS names and URIs, written DNS names first,
// then IP addresses, then URIs; other kinds of name are not carried over.
errs::Result<GENERAL_NAMES*> requestNames(X509_REQ* req) {
  // The caller owns the returned list and must release it with GENERAL_NAMES_free.
  GENERAL_NAMES* out = sk_GENERAL_NAME_new_null();
  if (!out) return cryptoError("certificate names");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  GENERAL_NAMES* sans = nullptr;
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    // Only the first such extension counts. The decoded list is independent of exts, which can
    // therefore be freed right after the loop.
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_subject_alt_name) {
      sans = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
      break;
    }
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // One pass per kind groups the names and keeps their order within a kind: address a, DNS b, URI
  // c, DNS d becomes b, d, a, c.
  for (int kind : {GEN_DNS, GEN_IPADD, GEN_URI}) {
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      if (gn->type != kind) continue;
      // The list gets a copy because sans is freed whole below; pushing gn itself would free it
      // twice.
      GENERAL_NAME* copy = GENERAL_NAME_dup(gn);
      if (!copy || sk_GENERAL_NAME_push(out, copy) == 0) {
        GENERAL_NAME_free(copy);
        GENERAL_NAMES_free(sans);
        GENERAL_NAMES_free(out);
        return cryptoError("certificate names");
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return out;
}

// now + 100 calendar years, in UTC.
std::time_t hundredYearsFrom(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Adding to the year keeps the calendar date, which a fixed number of seconds would not because
  // of leap days. timegm normalises a missing day: 29 February 2000 becomes 1 March 2100.
  tm.tm_year += 100;
  return timegm(&tm);
}

}  // namespace

// Built on first use, and the language makes that initialisation thread-safe. No lock is taken
// here: callers lock certLock before they touch a field.
State& state() {
  static State s;
  return s;
}

errs::Result<Authority> pemDecodeToCA(std::string_view pem) {
  // The BIO reads straight from pem without copying, so pem must stay valid until parsing is done.
  base::openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return cryptoError("read authority");
  auto first = nextBlock(bio.get());
  if (!first) return first.error();
  if (first->type != "CERTIFICATE" || !first->headers.empty()) return errs::Error("unmatched type or headers");

  // The block may hold several certificates; the first is the authority's.
  X509Ptr cert;
  const auto* p = reinterpret_cast<const unsigned char*>(first->bytes.data());
  const auto* end = p + first->bytes.size();
  // d2i_X509 moves p past each certificate it reads, so the loop walks certificates laid end to
  // end. Trailing bytes that are no certificate fail the whole bundle.
  while (p < end) {
    X509Ptr c(d2i_X509(nullptr, &p, end - p));
    if (!c) return cryptoError("parse authority certificate");
    // Later certificates must still parse, but they are dropped at the end of their iteration.
    if (!cert) cert = std::move(c);
  }
  // Reached when the block is empty, since the loop above then never runs.
  if (!cert) return errs::Error("parse authority certificate: no certificate in the block");

  // Reading continues where the first block ended, which is why the key has to follow the
  // certificate.
  auto second = nextBlock(bio.get());
  if (!second) return second.error();
  // The decoder context keeps the address of this variable and stores the decoded key there.
  EVP_PKEY* key = nullptr;
  base::openssl::DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const auto* kp = reinterpret_cast<const unsigned char*>(second->bytes.data());
  std::size_t klen = second->bytes.size();
  // The decoder also takes other key forms; only what re-encodes as the same
  // PKCS #1 bytes is a PKCS #1 private key.
  if (!dctx || OSSL_DECODER_from_data(dctx.get(), &kp, &klen) != 1 || !key || klen != 0 ||
      !isPkcs1PrivateKey(key, second->bytes)) {
    // The key may already be set when a later check in the condition fails; freeing null is
    // harmless.
    EVP_PKEY_free(key);
    ERR_clear_error();
    return errs::Error("parse authority key: not a PKCS #1 RSA private key");
  }
  return Authority{std::move(cert), PkeyPtr(key)};
}

errs::Result<std::string> createCertificate(X509* ca, EVP_PKEY* caKey, std::string_view requestDer,
                                            bool* serialFailure) {
  // Serial: uniform in [0, 2^128).
  unsigned char random[16];
  // The flag separates this failure from the others, so that CreateCert can return it to its
  // caller instead of ending the process.
  if (RAND_bytes(random, sizeof random) != 1) {
    if (serialFailure) *serialFailure = true;
    return cryptoError("draw serial number");
  }
  // The bytes are read as an unsigned big-endian number, so the serial is never negative. When the
  // top bit is set, DER puts a zero byte in front, making 17 bytes.
  base::openssl::BnPtr serial(BN_bin2bn(random, sizeof random, nullptr));

  const auto* rp = reinterpret_cast<const unsigned char*>(requestDer.data());
  base::openssl::X509ReqPtr req(d2i_X509_REQ(nullptr, &rp, static_cast<long>(requestDer.size())));
  if (!req) return cryptoError("parse certificate request");
  // Borrowed from req, which must therefore outlive each use of publicKey below.
  EVP_PKEY* publicKey = X509_REQ_get0_pubkey(req.get());
  if (!publicKey) return cryptoError("certificate request key");
  // A bundle whose key does not belong to its certificate would issue
  // certificates that nobody can verify; refuse it here.
  if (X509_check_private_key(ca, caKey) != 1) {
    ERR_clear_error();
    return errs::Error("the authority key does not match the authority certificate");
  }

  const std::time_t now = std::chrono::system_clock::to_time_t(base::clock().now());
  const std::time_t caNotAfter = toTimeT(X509_get0_notAfter(ca));
  const std::time_t limit = hundredYearsFrom(now);
  // now + (caNotAfter - now) is simply caNotAfter, so the earlier of the two dates wins. An
  // authority with 10 years left gives 10 years; one with 150 years left gives 100.
  const std::time_t notAfter = now + (caNotAfter - now) < limit ? now + (caNotAfter - now) : limit;

  X509Ptr cert(X509_new());
  // The issuer is the authority's subject, which is how a verifier finds the issuing certificate.
  // The subject and public key come from the request. The setters copy the names, so ca and req
  // keep theirs.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) != 1 ||
      X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req.get())) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) || X509_set_pubkey(cert.get(), publicKey) != 1) {
    return cryptoError("certificate");
  }

  // Extensions in this order: key usage, extended key usage, subject key
  // identifier, authority key identifier, subject alternative names.
  ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
  // Bit 0 is the most significant bit of the first byte, so bits 0, 2, 3 and 4 give 1011 1000, or
  // b8.
  for (int bit : {0 /*digitalSignature*/, 2 /*keyEncipherment*/, 3 /*dataEncipherment*/, 4 /*keyAgreement*/}) {
    ASN1_BIT_STRING_set_bit(usage, bit, 1);
  }
  // The 1 marks the extension critical; the extensions added below pass 0.
  const int usageOk = usage ? X509_add1_ext_i2d(cert.get(), NID_key_usage, usage, 1, X509V3_ADD_DEFAULT) : 0;
  ASN1_BIT_STRING_free(usage);
  if (usageOk != 1) return cryptoError("key usage");

  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  if (eku) {
    sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
    sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_client_auth));
  }
  const int ekuOk = eku ? X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) : 0;
  sk_ASN1_OBJECT_free(eku);  // the objects are the library's static ones
  if (ekuOk != 1) return cryptoError("extended key usage");

  auto ski = generateSubjectKeyID(publicKey);
  if (!ski) return ski.error();
  ASN1_OCTET_STRING* skiValue = ASN1_OCTET_STRING_new();
  // The value is added only after it was allocated and filled; a failure in either step gives 0
  // and ends in the error below.
  const int skiOk = skiValue && ASN1_OCTET_STRING_set(skiValue, reinterpret_cast<const unsigned char*>(ski->data()),
                                                      static_cast<int>(ski->size())) == 1
                        ? X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, skiValue, 0, X509V3_ADD_DEFAULT)
                        : 0;
  ASN1_OCTET_STRING_free(skiValue);
  if (skiOk != 1) return cryptoError("subject key identifier");

  const ASN1_OCTET_STRING* caSki = X509_get0_subject_key_id(ca);
  // The identifier is left out when the authority has none of its own, or when subject and issuer
  // are the same name. With requests from createRequest, the latter happens if the authority's
  // whole subject is also CN "tavrel" in the same encoding.
  if (caSki && nameDer(X509_get_subject_name(cert.get())) != nameDer(X509_get_subject_name(ca))) {
    AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
    int akiOk = 0;
    // aki owns its keyid and frees it, while caSki still belongs to ca, hence the duplicate.
    if (aki && (aki->keyid = ASN1_OCTET_STRING_dup(caSki)) != nullptr) {
      akiOk = X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, aki, 0, X509V3_ADD_DEFAULT);
    }
    AUTHORITY_KEYID_free(aki);
    if (akiOk != 1) return cryptoError("authority key identifier");
  }

  auto names = requestNames(req.get());
  if (!names) return names.error();
  // Starts as success, so a request without usable names yields a certificate without this
  // extension.
  int sanOk = 1;
  if (sk_GENERAL_NAME_num(*names) > 0) {
    sanOk = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, *names, 0, X509V3_ADD_DEFAULT);
  }
  // The certificate holds its own encoding of the names, so the list is released before the result
  // is checked, on success and failure alike.
  GENERAL_NAMES_free(*names);
  if (sanOk != 1) return cryptoError("subject alternative names");

  // The signature covers all fields and extensions, so this has to be the last change to the
  // certificate.
  if (X509_sign(cert.get(), caKey, EVP_sha256()) <= 0) return cryptoError("sign certificate");
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return cryptoError("encode certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

errs::Result<std::string> pemEncode(std::string_view type, std::string_view der) {
  base::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  // The empty header argument writes no header lines, which pemDecodeToCA demands of a certificate
  // block. As an example of the wrapping, 100 bytes become 136 characters on lines of 64, 64 and
  // 8.
  if (!bio || PEM_write_bio(bio.get(), std::string(type).c_str(), "",
                            reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size())) <= 0) {
    return cryptoError("PEM encode");
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before bio is released.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

namespace {

// Encodes the current key and certificate as PEM into the package state.
errs::MaybeError save2mem(State& s) {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(s.priv.get(), &der);  // PKCS #1 for an RSA key
  if (len <= 0) return cryptoError("encode key");
  auto keyPem = pemEncode("RSA PRIVATE KEY", std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
  // The plain key bytes are wiped before the PEM result is checked, so the error path wipes them
  // too.
  OPENSSL_cleanse(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  if (!keyPem) return keyPem.error();
  auto certPem = pemEncode("CERTIFICATE", s.derBytes);
  if (!certPem) return certPem.error();
  // Both texts are ready before either is stored; a failed encoding leaves the previous pair
  // untouched.
  s.keyPEMBytes = std::move(*keyPem);
  s.certPEMBytes = std::move(*certPem);
  return std::nullopt;
}

// Never returning is what lets CreateCert use authority and der after its calls to this function
// without another check.
[[noreturn]] void authorityFailure(const errs::Error& cause) {
  glog::StdLog.Fatal("解析内置CA证书失败：{}", cause.message());
  std::_Exit(1);  // not reached: a fatal line ends the process
}

}  // namespace
}  // namespace detail

// Only stores the bundle. It is parsed by the next CreateCert, so a malformed one shows up there.
void setCaPEMBytes(std::string pem) {
  auto& s = detail::state();
  std::lock_guard lock(s.certLock);
  s.caPEMBytes = std::move(pem);
}

errs::Result<certificate> CreateCert(const std::vector<std::string>& names) {
  // The key and request need no shared state, so they are made before the lock is taken; RSA
  // generation is slow and would otherwise hold up the readers.
  auto key = detail::generateKey();
  if (!key) return key.error();
  auto request = detail::createRequest(key->get(), names);
  if (!request) return request.error();

  auto& s = detail::state();
  std::lock_guard lock(s.certLock);
  // The bundle is parsed again on each call, so a bundle set in between takes effect.
  auto authority = detail::pemDecodeToCA(s.caPEMBytes);
  if (!authority) detail::authorityFailure(authority.error());
  bool serialFailure = false;
  auto der = detail::createCertificate(authority->cert.get(), authority->key.get(), *request, &serialFailure);
  if (!der) {
    // Only a failed serial draw is returned; the other issuing errors are treated as a broken
    // authority and end the process.
    if (serialFailure) return der.error();
    detail::authorityFailure(der.error());
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // Parsed back from the issued bytes before the state is touched, so a failure here leaves the
  // earlier certificate in place.
  detail::X509Ptr crt(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!crt) return detail::cryptoError("parse certificate");

  s.priv = std::move(*key);
  s.derBytes = std::move(*der);
  s.crt = std::move(crt);
  s.made = true;
  if (detail::save2mem(s)) return errs::Error("证书保存失败");
  return certificate{s.derBytes};
}

// Returns a copy taken under the lock, so a later CreateCert cannot change it in the caller's
// hands. It is empty until a key has been saved.
std::string keyPEMBytes() {
  auto& s = detail::state();
  std::lock_guard lock(s.certLock);
  return s.keyPEMBytes;
}

std::string certPEMBytes() {
  auto& s = detail::state();
  std::lock_guard lock(s.certLock);
  return s.certPEMBytes;
}

// Re-encodes just the first block, so the authority's private key, which follows it, is not part
// of the result. A missing or unexpected first block gives an empty string.
std::string caCertPEM() {
  auto& s = detail::state();
  std::lock_guard lock(s.certLock);
  base::openssl::BioPtr bio(BIO_new_mem_buf(s.caPEMBytes.data(), static_cast<int>(s.caPEMBytes.size())));
  if (!bio) return {};
  auto block = detail::nextBlock(bio.get());
  if (!block || block->type != "CERTIFICATE" || !block->headers.empty()) return {};
  auto pem = detail::pemEncode("CERTIFICATE", block->bytes);
  return pem ? *pem : std::string();
}

}  // namespace tavrel::certificateBuilder
