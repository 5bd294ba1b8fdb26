#pragma once
// The steps behind CreateCert, open to the package's tests.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/errors.hpp"
#include "pkg/base/openssl.hpp"

namespace tavrel::certificateBuilder::detail {

using base::openssl::PkeyPtr;
using base::openssl::X509Ptr;

// The authority read from its PEM bundle: certificate block, then key block.
struct Authority {
  X509Ptr cert;
  PkeyPtr key;
};

// The message of the library's last error with `context` before it; clears
// the library's error queue so no stale error leaks into later calls.
errs::Error cryptoError(std::string_view context);

// A fresh RSA 2048 key (exponent 65537) from the system's random source.
errs::Result<PkeyPtr> generateKey();

// A PKCS #10 request (DER) signed with `key`: CN "tavrel"; each name that
// parses as an IPv4 or IPv6 address becomes an IP SAN, any other a DNS SAN.
errs::Result<std::string> createRequest(EVP_PKEY* key, const std::vector<std::string>& names);

// Reads the bundle: the first PEM block must be a header-less CERTIFICATE,
// the next block a PKCS #1 RSA key.
errs::Result<Authority> pemDecodeToCA(std::string_view pem);

// SHA-1 of the key's encoding (PKCS #1 RSAPublicKey for RSA, the uncompressed
// point for EC, the raw 32 bytes for Ed25519).
errs::Result<std::string> generateSubjectKeyID(EVP_PKEY* publicKey);

// Issues the certificate (DER) for `requestDer`, signed by the authority.
// When drawing the serial number fails, `serialFailure` is set as well.
errs::Result<std::string> createCertificate(X509* ca, EVP_PKEY* caKey, std::string_view requestDer,
                                            bool* serialFailure = nullptr);

// RFC 7468 PEM of `der` under `type`, 64 characters a line.
errs::Result<std::string> pemEncode(std::string_view type, std::string_view der);

// The text form of an IP address of 4 or 16 bytes (IPv4-mapped as IPv4).
std::string ipText(std::string_view bytes);

}  // namespace tavrel::certificateBuilder::detail
