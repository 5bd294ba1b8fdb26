#pragma once
// The sidecar's client certificate: a fresh RSA 2048 key and a certificate
// for the given names, signed by the deployment's authority (caPEMBytes),
// made at every start and kept in memory only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/errors.hpp"

namespace tavrel::certificateBuilder {

// The summary shown to users and sent with the device posture.
struct CertInfo {
  std::string Code;       // serial number in decimal
  std::string Issuer;     // issuer common name
  std::string Validity;   // "YYYY-MM-DD - YYYY-MM-DD" (UTC)
  std::string Subject;    // IPs joined by ",", then ";" and the DNS names joined by ","
  std::int64_t StartDate = 0;
  std::int64_t EndDate = 0;
  std::int64_t Type = 1;
};

// The certificate of this start (DER), kept for the control channel.
struct certificate {
  std::string derBytes;
};

// Sets the authority material (certificate block, then PKCS #1 key block).
void setCaPEMBytes(std::string pem);

// Makes the key and certificate for `names` and keeps them as the current
// ones. A broken authority bundle ends the process (status 1) after the
// fatal line "解析内置CA证书失败：<cause>".
errs::Result<certificate> CreateCert(const std::vector<std::string>& names);

// The summary of the current certificate; "证书未创建" before CreateCert.
errs::Result<CertInfo> GetCertInfoFromMem();

// PEM texts of the current key ("RSA PRIVATE KEY") and certificate; empty before CreateCert.
std::string keyPEMBytes();
std::string certPEMBytes();
// The authority's certificate block alone: the trust root of the control channel.
std::string caCertPEM();

}  // namespace tavrel::certificateBuilder
