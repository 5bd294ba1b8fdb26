// The summary of the current certificate.
#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <fmt/format.h>

#include "pkg/base/ip_text.hpp"
#include "pkg/certificateBuilder/certificate_builder.hpp"
#include "pkg/certificateBuilder/state.hpp"

namespace tavrel::certificateBuilder {
namespace detail {
namespace {

// Gives the calendar fields in UTC. GetCertInfoFromMem uses the same result for the printed days
// and for timegm, so text and timestamps agree.
std::tm toTm(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return tm;
}

// tm counts years from 1900 and months from 0: tm_year 125, tm_mon 0, tm_mday 9 prints as
// 2025-01-09.
std::string day(const std::tm& tm) { return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday); }

std::string commonName(const X509_NAME* name) {
  // The last common name counts when there are several.
  int at = -1;
  // The search resumes after the index passed in, so -1 starts at the first entry.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) at = i;
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  // A name may use one of several ASN.1 string types. The conversion allocates a UTF-8 buffer,
  // which is copied and then freed here.
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

std::string ipText(std::string_view b) {
  if (b.size() != 4 && b.size() != 16) {
    // Any other length is shown as hex rather than rejected: the bytes 0a 01 give "?0a01".
    std::string hex = "?";
    for (unsigned char c : b) hex += fmt::format("{:02x}", c);
    return hex;
  }
  return base::ipText(b);
}

}  // namespace detail

errs::Result<CertInfo> GetCertInfoFromMem() {
  auto& s = detail::state();
  std::lock_guard lock(s.certLock);
  if (!s.made) return errs::Error("证书未创建");
  X509* crt = s.crt.get();

  CertInfo info;
  // A serial of up to 128 bits fits no built-in integer, so it goes through a BIGNUM to decimal
  // text. A failed step leaves Code empty, and both frees accept null.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(crt), nullptr);
  char* dec = serial ? BN_bn2dec(serial) : nullptr;
  info.Code = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(serial);
  info.Issuer = detail::commonName(X509_get_issuer_name(crt));

  std::tm from = detail::toTm(X509_get0_notBefore(crt));
  std::tm to = detail::toTm(X509_get0_notAfter(crt));
  info.Validity = detail::day(from) + " - " + detail::day(to);
  info.StartDate = timegm(&from);
  info.EndDate = timegm(&to);
  info.Type = 1;

  std::vector<std::string> ips;
  std::vector<std::string> dns;
  // Null when the certificate has no such extension; the loop is then skipped and Subject stays
  // empty. Otherwise the list is a decoded copy that must be freed here.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(crt, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_IPADD) {
      ips.push_back(detail::ipText(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.ip)),
                                                    static_cast<std::size_t>(ASN1_STRING_length(gn->d.ip)))));
    } else if (gn->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName)));
    }
  }
  GENERAL_NAMES_free(sans);
  info.Subject = fmt::format("{}", fmt::join(ips, ","));
  if (!dns.empty()) {
    if (!info.Subject.empty()) info.Subject += ";";
    info.Subject += fmt::format("{}", fmt::join(dns, ","));
  }
  return info;
}

}  // namespace tavrel::certificateBuilder
