#pragma once
// The test controller's side of the mutual-TLS control port: a server
// certificate made at start, in memory, signed by the deployment authority,
// and the check of the sidecar's client certificate.
//
// The sidecar's client certificate has the same subject as its issuer
// ("tavrel") and no authority key identifier, so OpenSSL's chain building
// takes it for self-signed and refuses it. The controller therefore checks
// the one certificate it is shown by hand: the authority's signature on it,
// the authority's name as its issuer, its validity dates, and that it may be
// used for client authentication.

#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "pkg/base/errors.hpp"
#include "pkg/base/openssl.hpp"

namespace tavrel::refctl {

using base::openssl::X509Ptr;
using PKeyPtr = base::openssl::PkeyPtr;

struct Authority {
  X509Ptr cert;
  PKeyPtr key;
};

// Reads the deployment's authority bundle: certificate block, then key block.
errs::Result<Authority> readAuthority(const std::string& caPem);

struct ServerIdentity {
  X509Ptr cert;
  PKeyPtr key;
};

// A fresh RSA 2048 server certificate for `ip` (as IP SAN), signed by `ca`,
// valid from an hour ago for 30 days, server-authentication usage.
errs::Result<ServerIdentity> makeServerIdentity(const Authority& ca, const std::string& ip);

// "" when `leaf` passes the client checks against `ca`, else why it fails.
std::string checkClientCertificate(X509* leaf, const Authority& ca);

// Sets up `ctx` (TLS 1.2 or later) to present `id` and to require a client
// certificate that passes checkClientCertificate. `ca` must outlive `ctx`.
errs::MaybeError configureServer(SSL_CTX* ctx, const ServerIdentity& id, const Authority& ca);

}  // namespace tavrel::refctl
