#include "pkg/certificateBuilder/certificate_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "client-api/utils/deployment/deployment.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/certificateBuilder/detail.hpp"

namespace tavrel::certificateBuilder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;

class PinnedClock final : public base::Clock {
 public:
  explicit PinnedClock(system_clock::time_point t) : now_(t) {}
  system_clock::time_point now() const override { return now_; }
  steady_clock::duration waitFor(steady_clock::duration d) const override { return d; }

 private:
  system_clock::time_point now_;
};

std::int64_t utcSeconds(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  return timegm(&tm);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Runs a shell command and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The authorities' private keys do not outlive the test run.
class RemoveAuthorities : public ::testing::Environment {
 public:
  void TearDown() override {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static inline fs::path dir;
};
[[maybe_unused]] auto* const removeAuthorities = ::testing::AddGlobalTestEnvironment(new RemoveAuthorities);

// Authorities made outside the code, once for the whole suite: one shaped
// like the delivered one (by the deployment script) and one whose subject
// differs from the certificates' and whose validity runs far beyond 100 years.
struct Authorities {
  fs::path dir;
  std::string tavrel;  // certificate block then PKCS #1 key block
  std::string other;
  std::string utf8Name;  // subject CN "tavrel" as UTF8String
};

const Authorities& authorities() {
  static const Authorities a = [] {
    Authorities r;
    std::string pattern = (fs::temp_directory_path() / "tavrel-cert-XXXXXX").string();
    r.dir = ::mkdtemp(pattern.data());
    RemoveAuthorities::dir = r.dir;
    const std::string d = r.dir.string();
    run("/usr/bin/python3 " + env("TAVREL_SOURCE_DIR") + "/scripts/make-deployment.py " + d +
        "/deployment.json --ca-bits 2048");
    auto settings = deployment::load(r.dir / "deployment.json");
    if (settings) r.tavrel = settings->caPem;
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/other-key8.pem -out " + d +
        "/other-ca.pem -subj /CN=other-authority -days 40000 2>/dev/null && openssl rsa -in " + d +
        "/other-key8.pem -traditional -out " + d + "/other-key.pem 2>/dev/null");
    r.other = readFile(r.dir / "other-ca.pem") + readFile(r.dir / "other-key.pem");
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/utf8-key8.pem -out " + d +
        "/utf8-ca.pem -subj /CN=tavrel -days 3650 2>/dev/null && openssl rsa -in " + d +
        "/utf8-key8.pem -traditional -out " + d + "/utf8-key.pem 2>/dev/null");
    r.utf8Name = readFile(r.dir / "utf8-ca.pem") + readFile(r.dir / "utf8-key.pem");
    return r;
  }();
  return a;
}

std::string firstBlock(const std::string& bundle) {
  const std::string end = "-----END CERTIFICATE-----\n";
  return bundle.substr(0, bundle.find(end) + end.size());
}

// The facts an independent library reads from the current certificate.
std::map<std::string, std::string> facts(const std::string& caBundle) {
  const fs::path dir = authorities().dir;
  writeFile(dir / "check-ca.pem", firstBlock(caBundle));
  writeFile(dir / "check-cert.pem", certPEMBytes());
  writeFile(dir / "check-key.pem", keyPEMBytes());
  std::istringstream out(run("/usr/bin/python3 " + env("TAVREL_SOURCE_DIR") +
                             "/pkg/certificateBuilder/check_cert.py " + (dir / "check-ca.pem").string() + " " +
                             (dir / "check-cert.pem").string() + " " + (dir / "check-key.pem").string()));
  std::map<std::string, std::string> m;
  for (std::string line; std::getline(out, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(authorities().tavrel.empty()) << "making the test authority failed";
    ASSERT_FALSE(authorities().other.empty()) << "making the second test authority failed";
    ASSERT_FALSE(authorities().utf8Name.empty()) << "making the third test authority failed";
    setCaPEMBytes(authorities().tavrel);
  }
};

TEST_F(CertificateTest, NoSummaryBeforeTheCertificateIsMade) {
  // Runs in a process of its own under ctest; as the first test otherwise.
  auto info = GetCertInfoFromMem();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "证书未创建");
  EXPECT_EQ(keyPEMBytes(), "");
  EXPECT_EQ(certPEMBytes(), "");
}

TEST_F(CertificateTest, LocalhostCertificateIsIssuedAsSpecified) {
  auto made = CreateCert({"localhost"});
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto f = facts(authorities().tavrel);
  EXPECT_EQ(f["signature"], "valid");
  EXPECT_EQ(f["signature_algorithm"], "sha256WithRSAEncryption");
  EXPECT_EQ(f["version"], "v3");
  EXPECT_EQ(f["serial_bits_ok"], "True");
  EXPECT_EQ(f["issuer_equals_ca_subject"], "True");
  // Name { CN PrintableString "tavrel" }, as the request carried it.
  EXPECT_EQ(f["subject_der"], "3011310f300d06035504031306746176" "72656c");
  EXPECT_EQ(f["key_bits"], "2048");
  EXPECT_EQ(f["key_exponent"], "65537");
  EXPECT_EQ(f["key_matches_cert"], "True");
  EXPECT_EQ(f["key_pem_is_pkcs1"], "True");
  EXPECT_EQ(f["cert_pem_is_standard"], "True");
  EXPECT_EQ(f["extensions"], "keyUsage,extendedKeyUsage,subjectKeyIdentifier,subjectAltName");
  EXPECT_EQ(f["key_usage"], "critical=True ds=True ke=True de=True ka=True cc=False certsign=False crlsign=False");
  EXPECT_EQ(f["ext_key_usage"], "serverAuth,clientAuth critical=False");
  EXPECT_EQ(f["ski_is_sha1_of_pkcs1"], "True");
  EXPECT_EQ(f["aki"], "none");
  EXPECT_EQ(f["san"], "DNS:localhost");
  EXPECT_EQ(f["not_after"], "2123-03-15T06:48:44");

  auto info = GetCertInfoFromMem();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Subject, "localhost");
  EXPECT_EQ(info->Code, f["serial"]);
  EXPECT_EQ(info->Issuer, "tavrel");
  EXPECT_EQ(info->Type, 1);
  EXPECT_EQ(std::to_string(info->StartDate), f["not_before"]);
  EXPECT_THAT(certPEMBytes(), HasSubstr("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(keyPEMBytes(), HasSubstr("-----BEGIN RSA PRIVATE KEY-----\n"));
}

TEST_F(CertificateTest, NamesBecomeIpOrDnsAlternativeNames) {
  ASSERT_TRUE(CreateCert({"127.0.0.1", "localhost", "::1", "::ffff:10.1.2.3", "example.test", "2001:db8::7"}).ok());
  auto f = facts(authorities().tavrel);
  EXPECT_EQ(f["signature"], "valid");
  EXPECT_EQ(f["san"], "DNS:localhost,DNS:example.test,IP:127.0.0.1,IP:::1,IP:10.1.2.3,IP:2001:db8::7");
  auto info = GetCertInfoFromMem();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Subject, "127.0.0.1,::1,10.1.2.3,2001:db8::7;localhost,example.test");

  ASSERT_TRUE(CreateCert({"127.0.0.1"}).ok());
  EXPECT_EQ(GetCertInfoFromMem()->Subject, "127.0.0.1");
  ASSERT_TRUE(CreateCert({}).ok());
  // No stale library error is left behind for later TLS calls on this thread.
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(GetCertInfoFromMem()->Subject, "");
  EXPECT_EQ(facts(authorities().tavrel)["san"], "");
}

TEST_F(CertificateTest, SummaryDatesFollowTheClockAndTheAuthority) {
  PinnedClock clock(system_clock::from_time_t(utcSeconds(2024, 10, 22, 10, 0, 0)));
  base::ScopedClock scoped(clock);
  ASSERT_TRUE(CreateCert({"localhost"}).ok());
  auto info = GetCertInfoFromMem();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Validity, "2024-10-22 - 2123-03-15");
  EXPECT_EQ(info->StartDate, utcSeconds(2024, 10, 22, 10, 0, 0));
  EXPECT_EQ(info->EndDate, utcSeconds(2123, 3, 15, 6, 48, 44));
  EXPECT_EQ(facts(authorities().tavrel)["not_before"], std::to_string(info->StartDate));
}

TEST_F(CertificateTest, ValidityCappedAtHundredYearsAndKeyIdOfADifferentIssuer) {
  setCaPEMBytes(authorities().other);
  PinnedClock clock(system_clock::from_time_t(utcSeconds(2024, 10, 22, 10, 0, 0)));
  base::ScopedClock scoped(clock);
  ASSERT_TRUE(CreateCert({"localhost"}).ok());
  auto f = facts(authorities().other);
  EXPECT_EQ(f["signature"], "valid");
  EXPECT_EQ(f["not_after"], "2124-10-22T10:00:00");
  EXPECT_EQ(f["aki"], "ca-ski");
  EXPECT_EQ(f["extensions"],
            "keyUsage,extendedKeyUsage,subjectKeyIdentifier,authorityKeyIdentifier,subjectAltName");
  auto info = GetCertInfoFromMem();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Issuer, "other-authority");
  EXPECT_EQ(info->Validity, "2024-10-22 - 2124-10-22");
}

// The same common name in another string type is another name, byte for byte.
TEST_F(CertificateTest, SameNameDifferentlyEncodedCountsAsDifferent) {
  setCaPEMBytes(authorities().utf8Name);
  ASSERT_TRUE(CreateCert({"localhost"}).ok());
  auto f = facts(authorities().utf8Name);
  EXPECT_EQ(f["signature"], "valid");
  EXPECT_EQ(f["aki"], "ca-ski");
  EXPECT_EQ(GetCertInfoFromMem()->Issuer, "tavrel");
}

TEST_F(CertificateTest, EveryStartMakesANewSerialAndKey) {
  ASSERT_TRUE(CreateCert({"localhost"}).ok());
  const auto code1 = GetCertInfoFromMem()->Code;
  const auto key1 = keyPEMBytes();
  ASSERT_TRUE(CreateCert({"localhost"}).ok());
  EXPECT_NE(GetCertInfoFromMem()->Code, code1);
  EXPECT_NE(keyPEMBytes(), key1);
}

TEST_F(CertificateTest, AuthorityCertificateAloneIsTheTrustRoot) {
  EXPECT_EQ(caCertPEM(), firstBlock(authorities().tavrel));
  setCaPEMBytes("");
  EXPECT_EQ(caCertPEM(), "");
}

TEST(PemDecodeToCA, ErrorTexts) {
  const auto& a = authorities();
  const std::string cert = firstBlock(a.tavrel);
  const std::string key = a.tavrel.substr(cert.size());
  const std::string pkcs8 = readFile(a.dir / "other-key8.pem");
  std::string withHeaders = cert;
  withHeaders.insert(withHeaders.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00000000000000000000000000000000\n\n");
  const struct {
    std::string bundle;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"", "cannot find the next PEM formatted block"},
      {"no pem here", "cannot find the next PEM formatted block"},
      {key + cert, "unmatched type or headers"},
      {withHeaders + key, "unmatched type or headers"},
      {cert, "cannot find the next PEM formatted block"},
      {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n" + key, "cannot find the next PEM formatted block"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + key, nullptr},
      {cert + pkcs8, "parse authority key: not a PKCS #1 RSA private key"},
      {cert + cert, "parse authority key: not a PKCS #1 RSA private key"},
      {"leading text\n" + a.tavrel, nullptr},
  };
  for (const auto& c : cases) {
    auto r = detail::pemDecodeToCA(c.bundle);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.bundle;
      EXPECT_EQ(r.error().message(), c.error) << c.bundle;
    } else if (c.bundle.find("AAAA") != std::string::npos) {
      ASSERT_FALSE(r.ok());  // undecodable DER: the library's own text
      EXPECT_THAT(r.error().message(), HasSubstr("parse authority certificate: "));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  }
}

TEST(SubjectKeyId, RsaEd25519AndUnsupported) {
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* x = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_TRUE(ed && x);
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(ed, raw, &len), 1);
  // sha1 of the 32 raw bytes, computed by the digest tool from outside.
  const fs::path rawFile = authorities().dir / "ed.raw";
  writeFile(rawFile, std::string(reinterpret_cast<char*>(raw), len));
  const std::string want = run("openssl dgst -sha1 -r " + rawFile.string()).substr(0, 40);
  auto id = detail::generateSubjectKeyID(ed);
  ASSERT_TRUE(id.ok()) << id.error().message();
  std::string hex;
  for (unsigned char c : *id) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  EXPECT_EQ(hex, want);
  auto bad = detail::generateSubjectKeyID(x);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unsupported key type X25519");
  EVP_PKEY_free(ed);
  EVP_PKEY_free(x);
}

// Expected texts as /usr/bin/python3's ipaddress module compresses them.
TEST(IpText, RfcFiveNineFiveTwoForm) {
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
  };
  const std::pair<std::string, const char*> cases[] = {
      {bytes({127, 0, 0, 1}), "127.0.0.1"},
      {std::string(16, '\0'), "::"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), "2001:db8:0:1:1:1:1:1"},
      {bytes({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}), "1:0:0:2::3"},
      {bytes({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4}), "1::2:0:0:3:4"},
      {bytes({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}), "1:0:0:2::"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}), "10.1.2.3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::ipText(in), want);
}

// A broken authority ends the process with the fatal line on standard error.
TEST(CertificateDeathTest, BrokenAuthorityEndsTheProcess) {
  const auto& a = authorities();
  const std::string cert = firstBlock(a.tavrel);
  const std::string key = a.tavrel.substr(cert.size());
  const std::string otherKey = readFile(a.dir / "other-key.pem");
  const struct {
    std::string bundle;
    const char* cause;
  } cases[] = {
      {key + cert, "unmatched type or headers"},
      {"", "cannot find the next PEM formatted block"},
      {cert + otherKey, "the authority key does not match the authority certificate"},
  };
  for (const auto& c : cases) {
    setCaPEMBytes(c.bundle);
    EXPECT_EXIT(CreateCert({"localhost"}), ::testing::ExitedWithCode(1),
                std::string("level=fatal msg=\"解析内置CA证书失败：") + c.cause + "\"");
  }
}

}  // namespace
}  // namespace tavrel::certificateBuilder
