// The reference controller on the wire: the knock gate, the mutual-TLS
// handshake with client certificates made like the sidecar's, frames and
// fault switches, the control interface and the program itself.

#include "testing/controller/controller.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "client-api/internal/clients/control_frame.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/knockgate/encrypt/encrypt.hpp"
#include "pkg/knockgate/packet.hpp"
#include "testing/controller/tls_identity.hpp"
#include "client-api/utils/test_exec.hpp"

namespace tavrel::refctl {
namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;

// The environment variable names the deployment file, and `deployment::load` reads it. A missing
// variable and a file that fails to load both throw, so the running test fails with the reason
// instead of going on with default settings.
deployment::Settings testDeployment() {
  const char* path = std::getenv("TAVREL_DEPLOYMENT");
  if (!path) throw std::runtime_error("TAVREL_DEPLOYMENT is not set");
  auto s = deployment::load(path);
  if (!s) throw std::runtime_error(s.error().message());
  return *s;
}

// A loopback address of its own per test run, so parallel runs never meet.
std::string freshLoopback() {
  std::random_device rd;
  return "127.0." + std::to_string(1 + rd() % 250) + "." + std::to_string(2 + rd() % 250);
}

// Polls `cond` until it holds; bounded so a broken controller fails instead of hanging.
template <class F>
bool eventually(F cond) {
  // 2000 rounds of 5 ms give the condition about ten seconds, plus the time the condition itself
  // takes. Tests rely on that bound being well above the one-second knock window they wait out.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the final sleep, so a condition that came true during it still counts.
  return cond();
}

// A knock as the sidecar sends it: the packet, encrypted once more as a whole.
std::string knockDatagram(const std::string& key, std::string deviceId = "DEVICE-1") {
  // The same key and cipher instance serve both encryptions below. The packet's time comes from
  // the process clock while the packet is built, so a caller that wants an old knock must call
  // this under a replaced clock.
  auto [method, err] = encrypt::NewMethodInstance("aes-256-cfb", key, key);
  if (!method || err) throw std::runtime_error("knock method");
  knockgate::Body body;
  body.ClientDeviceId = std::move(deviceId);
  body.ClientPublicIP = *knockgate::IP::Parse("192.168.1.20");
  body.ServerPublicIP = *knockgate::IP::Parse("127.0.0.1");
  body.Name = "host";
  body.Os = "linux";
  body.Version = "1.0.0";
  body.Sn = "SN-1";
  auto packet = knockgate::NewPacket(body, method.get());
  if (!packet) throw std::runtime_error(packet.error().message());
  auto wire = method->Encrypt(*packet);
  if (!wire) throw std::runtime_error(wire.error().message());
  return *wire;
}

// ---- Client certificates ---------------------------------------------------

struct ClientIdentity {
  // Both texts are PEM, the form in which `Peer` loads them into its TLS context. The key has to
  // belong to the certificate.
  std::string certPem, keyPem;
};

// `BIO_get_mem_data` hands out a pointer into the BIO's own memory, without a terminating zero.
// The text is therefore copied by length into the string before `bio` goes out of scope and frees
// it.
std::string toPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Same path as the certificate overload. The null cipher and password arguments write the key
// unencrypted, so it can be loaded again without a password callback.
std::string toPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Builds one extension from OpenSSL's text form and appends it. The context carries issuer and
// subject because some values are computed from them: "hash" for the subject key identifier
// digests the certificate's public key, so the key must be set before this is called. On a bad
// value the assertion leaves this function alone; the caller continues, with the test already
// marked failed.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  // The certificate takes a copy of the extension, so the one built here still has to be freed.
  // Position -1 appends it after those already present.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The sidecar's client certificate: RSA 2048, subject CN "tavrel" (the same
// name as its issuer's), no authority key identifier, no basic constraints,
// key usage 29 bits, server and client authentication, SAN DNS localhost,
// valid until the authority's own end, signed with SHA-256.
X509Ptr makeSidecarLikeCert(const Authority& ca, EVP_PKEY* key, long notBeforeOffset = 0) {
  // The order matters: the public key goes in before the extensions that hash it, and the
  // signature comes last because it covers all the other fields. A field changed after `X509_sign`
  // would make the signature fail.
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer at 16 bytes or fewer. A first byte of 0xff becomes
  // 0x7f; left as it was, the encoding would need an extra leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The offset is in seconds from now. The default 0 makes the certificate valid at once, while
  // 3600 moves its start an hour ahead, which the refusal test uses for a certificate that is not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeOffset);
  // The four-digit year makes this a GeneralizedTime; the two-digit UTCTime form cannot express
  // years after 2049.
  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "21230315064844Z");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavrel"), -1, -1, 0);
  // The issuer is copied from the authority's subject, so the names match whichever authority is
  // passed in. What separates two authorities of the same name is the key used in `X509_sign`.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
  X509_set_pubkey(cert.get(), key);
  addExt(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,dataEncipherment,keyAgreement");
  addExt(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  addExt(cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
  addExt(cert.get(), ca.cert.get(), NID_subject_alt_name, "DNS:localhost");
  X509_sign(cert.get(), ca.key.get(), EVP_sha256());
  return cert;
}

// Makes a new RSA pair on each call, so two identities from the same authority share neither key
// nor serial. Certificate and key are turned to PEM while both objects are still alive.
ClientIdentity sidecarLikeIdentity(const Authority& ca) {
  PKeyPtr key(EVP_RSA_gen(2048));
  auto cert = makeSidecarLikeCert(ca, key.get());
  return {toPem(cert.get()), toPem(key.get())};
}

// Another authority with the very same name ("tavrel"), so only the
// signature tells it apart.
Authority otherAuthority() {
  // Self-signed: the issuer is its own subject and it signs with its own key. It is valid from an
  // hour ago for 3600 * 24 * 365 = 31,536,000 seconds from now, so a certificate it issues is
  // refused for its signature and not for an expired issuer.
  Authority ca;
  ca.key.reset(EVP_RSA_gen(2048));
  ca.cert.reset(X509_new());
  X509_set_version(ca.cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(ca.cert.get()), 2019);
  X509_gmtime_adj(X509_getm_notBefore(ca.cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(ca.cert.get()), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(ca.cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavrel"), -1, -1, 0);
  X509_set_issuer_name(ca.cert.get(), name);
  X509_set_pubkey(ca.cert.get(), ca.key.get());
  addExt(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256());
  return ca;
}

// ---- A test peer speaking the sidecar's side -------------------------------

class Peer {
 public:
  // With the older protocols switched off, TLS 1.2 and 1.3 remain. No default authorities are
  // loaded, so the server's certificate has to chain to `caCertPem`, and it has to name `addr`
  // because the host check compares against that address.
  Peer(const std::string& caCertPem, const ClientIdentity& id, const std::string& addr)
      : ctx_(ssl::context::tls_client), addr_(addr) {
    ctx_.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx_.add_certificate_authority(asio::buffer(caCertPem));
    ctx_.set_verify_mode(ssl::verify_peer);
    ctx_.set_verify_callback(ssl::host_name_verification(addr));
    ctx_.use_certificate(asio::buffer(id.certPem), ssl::context::pem);
    ctx_.use_private_key(asio::buffer(id.keyPem), ssl::context::pem);
  }

  // Connects and shakes hands; the error of the first step that failed.
  boost::system::error_code connect(std::uint16_t port) {
    // A TLS stream cannot be used again once its connection has ended, so each call makes a new
    // one and drops the old. That lets a test reconnect with the same peer and identity. `send`
    // and the reads need a `connect` first.
    stream_ = std::make_unique<ssl::stream<tcp::socket>>(io_, ctx_);
    boost::system::error_code ec;
    stream_->lowest_layer().connect(tcp::endpoint(asio::ip::make_address(addr_), port), ec);
    // The handshake is skipped when TCP already failed, which leaves the connect error in `ec` for
    // the caller to compare, such as connection refused.
    if (!ec) stream_->handshake(ssl::stream_base::client, ec);
    return ec;
  }

  // Writes the whole frame or throws, as this form of `asio::write` takes no error code. It does
  // not wait for an answer, so several frames can be queued before one read.
  void send(std::uint8_t type, const json& body) {
    auto bytes = clients::newFrame(type, body).Marshal();
    asio::write(*stream_, asio::buffer(bytes));
  }

  // Frames until one that is not a ping, or the stream's end or fault.
  struct Read {
    // A read ends in one of three ways: a last frame that is not a ping, a `streamError` from the
    // frame parser, or an `ec` from the connection. Frames received before an error stay in
    // `frames`, pings included.
    std::vector<clients::detail::message> frames;
    std::string streamError;
    boost::system::error_code ec;
  };
  // Feeds received chunks to a frame buffer, whose callbacks fill `r`. The buffer is new on each
  // call, so bytes that follow the reply in the same chunk do not carry over; callers keep to one
  // answered request at a time.
  Read readUntilReply() {
    Read r;
    auto buffer = clients::newControlBuffer([&](clients::detail::message m) { r.frames.push_back(std::move(m)); },
                                            [&](const errs::Error& e) { r.streamError = e.message(); });
    std::array<char, 4096> chunk;
    for (;;) {
      // Both checks come before the next read. A single chunk can hold two pings and the reply,
      // and reading again after that would block; likewise a frame the parser has rejected ends
      // the loop instead of waiting for more bytes.
      if (!r.frames.empty() && r.frames.back().Type != clients::kTypePing) return r;
      if (buffer.hasError()) return r;
      std::size_t n = stream_->read_some(asio::buffer(chunk), r.ec);
      if (r.ec) return r;
      buffer.Write(std::string_view(chunk.data(), n));
    }
  }

  // Sends one frame and returns the body of the last frame read. With no frame at all it returns
  // an object with a "transport" member holding the error text, and for a body that is not JSON a
  // discarded value instead of an exception, which the invalid-JSON test checks.
  json request(std::uint8_t type, const json& body) {
    send(type, body);
    auto r = readUntilReply();
    if (r.frames.empty()) return json{{"transport", r.ec ? r.ec.message() : r.streamError}};
    return json::parse(r.frames.back().Data, nullptr, false);
  }

 private:
  // Declaration order matters: members are destroyed in reverse, so the stream goes before the TLS
  // context and the I/O context it was built on.
  asio::io_context io_;
  ssl::context ctx_;
  std::string addr_;
  std::unique_ptr<ssl::stream<tcp::socket>> stream_;
};

// Gives each test its own controller, running inside the test process on its own address. Tests
// can then act over the network as the sidecar would and compare the outcome with the controller's
// accessors, without going through its program.
class RefController : public ::testing::Test {
 protected:
  // The authority is read from the same settings the controller receives, so client certificates
  // signed with `ca_` are the ones it accepts. The control and admin ports keep their default 0
  // and the knock port is set to 0, so all three are free ones. A failed assertion here keeps the
  // test body from running.
  void SetUp() override {
    settings_ = testDeployment();
    auto authority = readAuthority(settings_.caPem);
    ASSERT_TRUE(authority.ok()) << authority.error().message();
    ca_ = std::move(*authority);
    Options o;
    o.addr = freshLoopback();
    o.knockPort = 0;
    o.dataPath = TAVREL_REFCTL_DEMO_DATA;
    o.settings = settings_;
    auto c = Controller::start(o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    controller_ = std::move(*c);
    addr_ = o.addr;
  }

  // A new controller on a new address whose knocks open the control port for `window`.
  void restartWithKnockWindow(std::chrono::seconds window) {
    // Later helpers connect to `addr_`, so it has to change together with the controller. The
    // assertion below returns from this helper alone, which is why callers wrap the call in
    // `ASSERT_NO_FATAL_FAILURE`.
    controller_.reset();
    Options o;
    o.addr = addr_ = freshLoopback();
    o.knockPort = 0;
    o.dataPath = TAVREL_REFCTL_DEMO_DATA;
    o.settings = settings_;
    o.knockWindow = window;
    auto c = Controller::start(o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    controller_ = std::move(*c);
  }

  // UDP gives no answer, so the record count tells when the controller has handled the datagram.
  // Refused knocks are recorded too, so this works for both outcomes, and afterwards `lastKnock`
  // describes this knock.
  void knock(const std::string& datagram) {
    auto before = controller_->records()["knocks"].size();
    asio::io_context io;
    // No source address is bound here or in the TCP connections to the same destination, so the
    // system picks the same one for both. The control port opens for the knocking address, so the
    // two have to agree.
    udp::socket s(io, udp::v4());
    s.send_to(asio::buffer(datagram), udp::endpoint(asio::ip::make_address(addr_), controller_->knockPort()));
    ASSERT_TRUE(eventually([&] { return controller_->records()["knocks"].size() > before; }));
  }
  // Needs at least one recorded knock, since `back()` on an empty array is undefined. The result
  // is a copy, taken before the temporary record list goes away.
  json lastKnock() { return controller_->records()["knocks"].back(); }

  // A TCP connect without TLS, closed again on return. An empty error code means something is
  // listening; tests read it as false for "connected" and compare it with connection refused for
  // "closed".
  boost::system::error_code plainConnect() {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(addr_), controller_->controlPort()), ec);
    return ec;
  }

  std::string caCertPem() const { return toPem(ca_.cert.get()); }
  // `Peer` holds an I/O context and cannot be moved, so it is built directly in the caller's
  // variable. Each call generates an RSA key, which takes noticeable time.
  Peer peer() { return Peer(caCertPem(), sidecarLikeIdentity(ca_), addr_); }
  // Sends a valid knock and checks that it was accepted, so a later connection failure is not
  // mistaken for a refused knock. The knock window starts here, and the test's connections have to
  // fall within it.
  void openGate() {
    knock(knockDatagram(settings_.knockKey));
    ASSERT_TRUE(lastKnock()["ok"]) << lastKnock().dump();
  }

  deployment::Settings settings_;
  // The deployment's authority with its private key: it signs the test's client certificates, and
  // its certificate is what a `Peer` checks the server against.
  Authority ca_;
  std::unique_ptr<Controller> controller_;
  // The address of the controller now running; knocks, connections and server name checks all use
  // it.
  std::string addr_;
};

TEST_F(RefController, KnockOpensTheControlPort) {
  // The refusal before the knock gives the later success its meaning: without it, a port that was
  // open from the start would pass as well.
  EXPECT_EQ(plainConnect(), asio::error::connection_refused);
  openGate();
  auto k = lastKnock();
  EXPECT_EQ(k["body"]["client_device_id"], "DEVICE-1");
  EXPECT_EQ(k["body"]["sn"], "SN-1");
  EXPECT_FALSE(controller_->openTo().empty());
  EXPECT_FALSE(plainConnect());
}

// Restarts the controller with a record file, then makes one knock and one login so the expected
// content is known exactly.
TEST_F(RefController, RecordFileHoldsOneLinePerEventWithoutSecrets) {
  auto path = std::filesystem::temp_directory_path() / ("refctl-record-" + addr_ + ".jsonl");
  std::filesystem::remove(path);
  controller_.reset();
  Options o;
  o.addr = addr_;
  o.knockPort = 0;
  o.dataPath = TAVREL_REFCTL_DEMO_DATA;
  o.settings = settings_;
  o.recordPath = path.string();
  auto c = Controller::start(o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  controller_ = std::move(*c);
  openGate();
  auto p = peer();
  ASSERT_FALSE(p.connect(controller_->controlPort()));
  EXPECT_EQ(p.request(clients::kTypeLogin, {{"account", "demo"}, {"password", "Demo1234"}, {"method", 1}, {"sn", "SN-1"},
                                            {"appVersion", "1.3.13"}})["code"], 0);
  // Stopping joins the controller's thread, so nothing is still being written when the file is
  // read.
  controller_->stop();
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The search runs over the raw text, so the password would be found in any member of any line,
  // not just in the one named "password".
  EXPECT_EQ(text.find("Demo1234"), std::string::npos);
  std::istringstream lines(text);
  std::vector<std::string> events;
  // `json::parse` throws on a line that is not complete JSON, so this also checks that each event
  // takes exactly one line. The list below has no entry for the successful handshake or for the
  // reply.
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line)["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"knock", "frame"}));
  std::filesystem::remove(path);
}

TEST_F(RefController, BadKnocksAreRefusedWithTheirText) {
  // 32 characters, the key length AES-256 needs, so the knock fails for its content and not while
  // the cipher is being set up.
  std::string otherKey(32, 'k');
  knock(knockDatagram(otherKey));
  EXPECT_EQ(lastKnock()["ok"], false);
  // A wrong key leaves the decrypted header without its start code.
  EXPECT_EQ(lastKnock()["error"], "invalid packet (packet start code is error)");

  std::string stale;
  {  // made an hour ago (the controller shares this process's clock, so knock after the scope)
    // An hour is 3600 seconds, far beyond the default `knockSkew` of 60, so the packet is well
    // formed but too old.
    base::TestClock past(std::chrono::system_clock::now() - std::chrono::hours(1));
    base::ScopedClock scoped(past);
    stale = knockDatagram(settings_.knockKey);
  }
  knock(stale);
  EXPECT_EQ(lastKnock()["error"], "timestamp is invalid");

  knock(knockDatagram(settings_.knockKey, ""));
  EXPECT_EQ(lastKnock()["error"], "deviceId is invalid");
  // None of the three refused knocks opened the port. This has to be checked before the valid
  // knock below, which does open it.
  EXPECT_EQ(plainConnect(), asio::error::connection_refused);

  // One datagram is kept and sent twice, so the second is identical byte for byte. It is refused
  // with the same text as a stale knock; the "replay" member in the record is what tells the two
  // apart.
  auto datagram = knockDatagram(settings_.knockKey);
  knock(datagram);
  EXPECT_EQ(lastKnock()["ok"], true);
  knock(datagram);  // the same packet again
  EXPECT_EQ(lastKnock()["ok"], false);
  EXPECT_EQ(lastKnock()["error"], "timestamp is invalid");
  EXPECT_EQ(lastKnock()["replay"], true);
}

TEST_F(RefController, RefuseKnockSwitchKeepsThePortClosed) {
  // `setFaults` returns an error or nothing, so a false result means the switch was accepted. The
  // knock that follows is a valid one, so its refusal comes from the switch.
  ASSERT_FALSE(controller_->setFaults({{"refuseKnock", true}}));
  knock(knockDatagram(settings_.knockKey));
  EXPECT_EQ(lastKnock()["ok"], false);
  EXPECT_EQ(plainConnect(), asio::error::connection_refused);
}

TEST_F(RefController, KnockWindowCloses) {
  ASSERT_NO_FATAL_FAILURE(restartWithKnockWindow(std::chrono::seconds(1)));
  openGate();
  EXPECT_FALSE(plainConnect());
  // Connecting does not extend the window; otherwise this polling would itself hold the port open
  // and never see it close.
  EXPECT_TRUE(eventually([&] { return plainConnect() == asio::error::connection_refused; }));
}

// A controller that no longer takes connections keeps its ports bound until
// it is destroyed: a port it let go could be given to another listener on the
// same address (another test's controller), which would then answer the
// connections and knocks meant for this one.
TEST_F(RefController, PortsStayBoundWhenItStopsTakingConnections) {
  // Tries to bind the port itself: the address being in use shows that a socket still holds it,
  // even one that no longer listens. The lambda takes the protocol as a value, so the same code
  // serves TCP and UDP, and a bind that succeeds is released on return.
  const auto heldByIt = [&](auto protocol, std::uint16_t port) {
    asio::io_context io;
    typename decltype(protocol)::socket s(io, protocol);  // no reused address: any holder refuses the bind
    boost::system::error_code ec;
    s.bind({asio::ip::make_address(addr_), port}, ec);
    return ec == asio::error::address_in_use;
  };
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "knock window closed");
    // The two ways of closing are kept apart by the window. With 600 seconds it cannot run out
    // before `stop()` is called, while with 1 second the expiry is what closes the port.
    ASSERT_NO_FATAL_FAILURE(restartWithKnockWindow(std::chrono::seconds(stopped ? 600 : 1)));
    openGate();
    if (stopped) {
      controller_->stop();
    } else {
      ASSERT_TRUE(eventually([&] { return plainConnect() == asio::error::connection_refused; }));
    }
    EXPECT_TRUE(heldByIt(tcp::v4(), controller_->controlPort()));
    EXPECT_TRUE(heldByIt(udp::v4(), controller_->knockPort()));
    // Together with the bind checks above, this separates bound from listening: the port is taken,
    // yet connections to it are refused.
    EXPECT_EQ(plainConnect(), asio::error::connection_refused);
  }
}

TEST_F(RefController, SidecarLikeClientCertificatePasses) {
  openGate();
  auto p = peer();
  ASSERT_FALSE(p.connect(controller_->controlPort()));
  auto reply = p.request(clients::kTypeLogin, {{"account", "demo"}, {"password", "Demo1234"}, {"code", ""},
                                              {"method", 1}, {"sn", "SN-1"}, {"appVersion", "1.3.13"}, {"appPlat", "windows"}});
  EXPECT_EQ(reply["code"], 0);
  EXPECT_FALSE(reply["token"].get<std::string>().empty());
  // The record holds the frame with its secrets masked.
  auto frames = controller_->records()["frames"];
  ASSERT_FALSE(frames.empty());
  // The reply has already been read at this point, and the newest record is still the login
  // request, so replies are not added to the frame list.
  EXPECT_EQ(frames.back()["type"], 0);
  EXPECT_EQ(frames.back()["body"]["password"], "***");
  EXPECT_EQ(frames.back()["body"]["account"], "demo");
}

TEST_F(RefController, ClientCertificatesTheControllerRefuses) {
  openGate();
  auto other = otherAuthority();
  // One key serves both made certificates, so these cases differ in signer and start time and not
  // in key.
  PKeyPtr key(EVP_RSA_gen(2048));
  auto fromOther = makeSidecarLikeCert(other, key.get());
  auto notYet = makeSidecarLikeCert(ca_, key.get(), 3600);
  const struct {
    const char* name;
    ClientIdentity id;
  } cases[] = {
      {"signed by another authority named tavrel", {toPem(fromOther.get()), toPem(key.get())}},
      {"not yet valid", {toPem(notYet.get()), toPem(key.get())}},
      {"the authority itself", {toPem(ca_.cert.get()), toPem(ca_.key.get())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(caCertPem(), c.id, addr_);
    // Where the refusal shows depends on the protocol version. Either `connect` returns the error,
    // or it succeeds and the read that follows ends with an error and no frame; both count as
    // refused.
    auto ec = p.connect(controller_->controlPort());
    if (!ec) {
      // TLS 1.3: the server's refusal arrives after the client's handshake.
      p.send(clients::kTypeMethod, {{"method", "config.loginMethods"}});
      auto r = p.readUntilReply();
      EXPECT_TRUE(r.frames.empty());
      EXPECT_TRUE(r.ec);
    }
  }
  // The peer sees just a broken connection, so the reason for each refusal is checked by calling
  // the certificate check directly. The authority's own certificate carries a valid signature and
  // is turned away for being an authority.
  EXPECT_EQ(checkClientCertificate(fromOther.get(), ca_), "not signed by the deployment authority");
  EXPECT_EQ(checkClientCertificate(notYet.get(), ca_), "not yet valid");
  EXPECT_EQ(checkClientCertificate(ca_.cert.get(), ca_), "is a certificate authority");
  // Each refusal is recorded as a failed handshake, and no frame got through.
  auto failedHandshakes = [&] {
    // The list is copied into a variable first because `begin` and `end` must come from the same
    // object, and each call to `records()` returns a new one.
    auto events = controller_->records()["frames"];
    return std::count_if(events.begin(), events.end(), [](const json& e) { return e["event"] == "handshake"; });
  };
  // The controller's thread may record a refusal after the peer has seen the connection end, hence
  // the wait. The total of 3 right after it shows that the method frames sent in the loop were not
  // recorded as received.
  EXPECT_TRUE(eventually([&] { return failedHandshakes() == 3; }));
  EXPECT_EQ(controller_->records()["frames"].size(), 3u);
}

TEST_F(RefController, FaultSwitchesShapeTheReply) {
  openGate();
  auto p = peer();
  ASSERT_FALSE(p.connect(controller_->controlPort()));
  json loginReq = {{"account", "demo"}, {"password", "Demo1234"}, {"method", 1}, {"sn", "SN-1"}, {"appVersion", "1.3.13"}};
  // The token stays valid for the whole test. The "expired token" answers below come from the
  // switch, and once that is cleared the same token lists gateways again.
  auto token = p.request(clients::kTypeLogin, loginReq)["token"].get<std::string>();
  json list = {{"method", "gateway.list"}, {"token", token}, {"sn", "SN-1"}};

  // A patch changes just the members it names, so switches add up across calls. That is why
  // `clearFaults` runs between the cases.
  ASSERT_FALSE(controller_->setFaults({{"pingsFirst", 2}, {"delayMs", 10}}));
  p.send(clients::kTypeMethod, list);
  auto r = p.readUntilReply();
  // Two pings and then the reply make three frames, in that order; the read goes past the pings
  // and stops at the reply.
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0].Type, clients::kTypePing);
  EXPECT_EQ(r.frames[1].Type, clients::kTypePing);
  EXPECT_EQ(r.frames[2].Type, clients::kTypeMethod);
  EXPECT_TRUE(json::parse(r.frames[2].Data).contains("gateways"));

  controller_->clearFaults();
  ASSERT_FALSE(controller_->setFaults({{"wrongType", true}}));
  p.send(clients::kTypeMethod, list);
  r = p.readUntilReply();
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].Type, clients::kTypeLoginReply);

  controller_->clearFaults();
  ASSERT_FALSE(controller_->setFaults({{"invalidJson", true}}));
  EXPECT_TRUE(p.request(clients::kTypeMethod, list).is_discarded());

  controller_->clearFaults();
  ASSERT_FALSE(controller_->setFaults({{"expireToken", true}}));
  EXPECT_EQ(p.request(clients::kTypeMethod, list)["error"], "expired token");

  controller_->clearFaults();
  ASSERT_FALSE(controller_->setFaults({{"loginFailure", "system busy"}}));
  p.send(clients::kTypeLogin, loginReq);
  r = p.readUntilReply();
  ASSERT_EQ(r.frames.size(), 1u);
  // A failed login is answered with the frame type of method replies, so a client has to look at
  // the type before it reads the body as a login reply.
  EXPECT_EQ(r.frames[0].Type, clients::kTypeMethod);
  EXPECT_EQ(json::parse(r.frames[0].Data)["error"], "system busy");

  // A fault limited to one method leaves the others alone.
  controller_->clearFaults();
  ASSERT_FALSE(controller_->setFaults({{"oversize", true}, {"only", {"gateway.set"}}}));
  EXPECT_TRUE(p.request(clients::kTypeMethod, list).contains("gateways"));
  // There is no clearing before this call: "oversize" is still set from the patch above, and
  // emptying "only" widens it from `gateway.set` to every answered frame.
  ASSERT_FALSE(controller_->setFaults({{"only", json::array()}}));
  p.send(clients::kTypeMethod, list);
  r = p.readUntilReply();
  EXPECT_TRUE(r.frames.empty());
  // The error comes from the frame parser, which rejects the length announced in the header; no
  // frame is delivered.
  EXPECT_EQ(r.streamError, "buffer: data too long bytes");

  // After a rejected frame the old stream has no usable frame boundary, so the peer reconnects. No
  // new knock is needed while the 60-second window from `openGate` is still open.
  ASSERT_FALSE(p.connect(controller_->controlPort()));
  controller_->clearFaults();
  ASSERT_FALSE(controller_->setFaults({{"closeMidFrame", true}}));
  p.send(clients::kTypeMethod, list);
  r = p.readUntilReply();
  EXPECT_TRUE(r.frames.empty());
  EXPECT_TRUE(r.ec);

  // Here a true result is the expected error: first for an unknown switch, then for a string where
  // a number is needed.
  EXPECT_TRUE(controller_->setFaults({{"nope", true}}));
  EXPECT_TRUE(controller_->setFaults({{"delayMs", "10"}}));
}

TEST_F(RefController, PingsAndLogoutNeedNoAnswer) {
  openGate();
  auto p = peer();
  ASSERT_FALSE(p.connect(controller_->controlPort()));
  auto token = p.request(clients::kTypeLogin, {{"account", "demo"}, {"password", "Demo1234"}, {"method", 1}, {"sn", "SN-1"},
                                               {"appVersion", "1.3.13"}})["token"].get<std::string>();
  p.send(clients::kTypePing, {{"env", "{}"}, {"sn", "SN-1"}});
  p.send(clients::kTypePing, {{"sn", "SN-1"}, {"token", token}});
  p.send(clients::kTypeLogout, {{"sn", "SN-1"}, {"token", token}});
  // The next answered request shows the logout took effect and nothing answered the three frames.
  p.send(clients::kTypeMethod, {{"method", "gateway.list"}, {"token", token}, {"sn", "SN-1"}});
  auto r = p.readUntilReply();
  // Four frames went out since the login and one came back. An answer to a ping or to the logout
  // would have arrived first and raised the count or replaced this reply.
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(json::parse(r.frames[0].Data)["error"], "invalid token provided");
  auto frames = controller_->records()["frames"];
  ASSERT_GE(frames.size(), 5u);
  // Five frames are on record: login, two pings, logout and the list request. With size 5, index 5
  // - 3 = 2 is the second ping, whose token is masked, and 5 - 4 = 1 is the first, whose "env" is
  // kept as sent.
  EXPECT_EQ(frames[frames.size() - 3]["body"]["token"], "***");
  EXPECT_EQ(frames[frames.size() - 4]["body"]["env"], "{}");
}

// The control interface over HTTP, as tests in other languages use it.
std::pair<int, json> httpCall(const std::string& address, const std::string& method, const std::string& target,
                              const std::string& body = "") {
  namespace http = beast::http;
  // Each call opens its own connection, sends one request and reads one response. Connection and
  // protocol errors throw; an HTTP error status is returned for the caller to compare.
  asio::io_context io;
  tcp::socket s(io);
  auto colon = address.rfind(':');
  s.connect(tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                          static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))));
  // Any method other than "GET" is sent as POST. The number 11 is how the library writes HTTP/1.1.
  http::request<http::string_body> req{method == "GET" ? http::verb::get : http::verb::post, target, 11};
  req.set(http::field::host, address);
  req.body() = body;
  // Sets the content length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {res.result_int(), json::parse(res.body(), nullptr, false)};
}

TEST_F(RefController, ControlInterfaceOverHttp) {
  auto admin = controller_->adminAddress();
  EXPECT_EQ(httpCall(admin, "POST", "/faults", R"({"delayMs":5,"only":["login"]})").first, 200);
  // Reading the value through the accessor shows that HTTP and in-process callers work on the same
  // switches.
  EXPECT_EQ(controller_->faults().delayMs, 5);
  // A rejected patch leaves the earlier switches alone: the next request still finds "only" set to
  // login.
  EXPECT_EQ(httpCall(admin, "POST", "/faults", R"({"bogus":1})").first, 400);
  EXPECT_EQ(httpCall(admin, "GET", "/faults").second["only"], json::array({"login"}));
  EXPECT_EQ(httpCall(admin, "POST", "/faults/clear").second["delayMs"], 0);
  EXPECT_EQ(httpCall(admin, "POST", "/verdict", R"({"name":"threatPort"})").first, 200);
  EXPECT_EQ(httpCall(admin, "POST", "/verdict", R"({"name":"none"})").first, 400);
  openGate();
  auto records = httpCall(admin, "GET", "/records").second;
  EXPECT_EQ(records["knocks"].size(), 1u);
  EXPECT_EQ(httpCall(admin, "POST", "/records/clear").first, 200);
  EXPECT_TRUE(httpCall(admin, "GET", "/records").second["knocks"].empty());
  // Clearing the records does not close the gate, so the address that knocked is still listed.
  EXPECT_EQ(httpCall(admin, "GET", "/gate").second["open"].size(), 1u);
  auto data = httpCall(admin, "GET", "/data").second;
  // Changes one member of the fetched data and posts the whole document back. This relies on the
  // demo data having at least two gateways.
  data["gateways"][1]["online"] = true;
  EXPECT_EQ(httpCall(admin, "POST", "/data", data.dump()).first, 200);
  EXPECT_EQ(controller_->data()["gateways"][1]["online"], true);
  EXPECT_EQ(httpCall(admin, "GET", "/codes").second, json::object());
  EXPECT_EQ(httpCall(admin, "GET", "/nowhere").first, 404);
}

// Gateways marked "probe" get their reachability port answered, from the
// start and after new data; others (and offline ones) stay closed.
TEST_F(RefController, AnswersTheReachabilityPortOfProbedGateways) {
  // Tries a TCP connect to a gateway's reachability port; an empty error code means it was
  // answered.
  auto probe = [](const std::string& ip) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(ip), 30200), ec);
    return ec;
  };
  // Each gateway gets its own loopback address, so the same port number can be open on one and
  // closed on another.
  const std::string probed = freshLoopback(), offline = freshLoopback(), plain = freshLoopback(), later = freshLoopback();
  auto data = controller_->data();
  data["gateways"] = json::array({
      {{"id", 1}, {"ip", probed}, {"online", true}, {"probe", true}},
      {{"id", 2}, {"ip", offline}, {"online", false}, {"probe", true}},
      {{"id", 3}, {"ip", plain}, {"online", true}},
  });
  ASSERT_FALSE(controller_->setData(data));
  // The wait comes first so that the new data is known to be in effect; only then do the refusals
  // on the other two addresses say anything.
  ASSERT_TRUE(eventually([&] { return !probe(probed); }));
  EXPECT_EQ(probe(offline), asio::error::connection_refused);
  EXPECT_EQ(probe(plain), asio::error::connection_refused);
  // `data` is this test's own copy and `setData` takes the full document, so the earlier gateways
  // are sent again along with the new one.
  data["gateways"].push_back({{"id", 4}, {"ip", later}, {"online", true}, {"probe", true}});
  ASSERT_FALSE(controller_->setData(data));
  EXPECT_TRUE(eventually([&] { return !probe(later); }));
}

// No data path or settings are given, yet the error is about the address, so the address is
// checked before those are needed.
TEST(RefControllerStart, RefusesAddressesOutsideLoopback) {
  Options o;
  o.addr = "10.0.0.1";
  auto c = Controller::start(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "address 10.0.0.1 is not within 127.0.0.0/8");
  EXPECT_FALSE(isLoopbackV4("::1"));
  EXPECT_FALSE(isLoopbackV4("128.0.0.1"));
  EXPECT_TRUE(isLoopbackV4("127.255.0.1"));
}

// A port another program listens on: the start fails naming it, or, where the
// port may give way (the demo's defaults), a free one of the same address
// serves instead. Both ports are held at once and then one at a time.
TEST(RefControllerStart, ATakenPortFailsTheStartOrGivesWayToAFreeOne) {
  asio::io_context io;
  const std::string addr = freshLoopback();
  const auto at = asio::ip::make_address_v4(addr);
  // Port 0 lets the system choose, and both acceptors stay open for the whole test, so the two
  // ports are taken in all three cases. A case that does not ask for a taken port passes 0 and
  // gets a free one.
  tcp::acceptor heldControl(io, tcp::endpoint(at, 0)), heldAdmin(io, tcp::endpoint(at, 0));
  const auto controlHeld = heldControl.local_endpoint().port(), adminHeld = heldAdmin.local_endpoint().port();
  struct Case {
    bool holdControl, holdAdmin;
  };
  for (const auto [holdControl, holdAdmin] : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(std::to_string(holdControl) + std::to_string(holdAdmin));
    Options o;
    o.addr = addr;
    o.knockPort = 0;
    o.dataPath = TAVREL_REFCTL_DEMO_DATA;
    o.settings = testDeployment();
    o.port = holdControl ? controlHeld : 0;
    o.adminPort = holdAdmin ? adminHeld : 0;
    auto refused = Controller::start(o);
    ASSERT_FALSE(refused.ok());
    // With both ports taken the error names the control port, so that one is reported first; the
    // admin port is named when it alone is taken.
    const std::string named = holdControl ? "control port " + addr + ":" + std::to_string(controlHeld)
                                          : "control interface " + addr + ":" + std::to_string(adminHeld);
    // `rfind` with start position 0 can match only at the beginning, so this is a prefix check.
    // The system's own error text after the colon is left open.
    EXPECT_EQ(refused.error().message().rfind(named + ": ", 0), 0u) << refused.error().message();

    // The same options are used again with permission to switch ports, so the flags alone turn the
    // failure into a start. The controller ends with each round, before the next case begins.
    o.freeControlPortIfTaken = o.freeAdminPortIfTaken = true;
    auto c = Controller::start(o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_NE((*c)->controlPort(), 0);
    EXPECT_NE((*c)->adminPort(), 0);
    if (holdControl) {
      EXPECT_NE((*c)->controlPort(), controlHeld);
    }
    if (holdAdmin) {
      EXPECT_NE((*c)->adminPort(), adminHeld);
    }
    EXPECT_EQ((*c)->controlAddress(), addr + ":" + std::to_string((*c)->controlPort()));
    EXPECT_EQ((*c)->adminAddress(), addr + ":" + std::to_string((*c)->adminPort()));
  }
}

// The program: one command, one line when ready, a clean stop on each signal.
TEST(RefControllerProgram, PrintsWhereItListensAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::string addr = freshLoopback();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The program's standard output becomes the pipe, which is how the test reads its event
      // lines.
      dup2(out[1], 1);
      close(out[0]);
      testsupport::closeInheritedDescriptorsOnExec();
      execl(TAVREL_REFCTL_EXE, TAVREL_REFCTL_EXE, "--addr", addr.c_str(), "--knock-port", "0", "--port", "0", "--admin-port", "0",
            static_cast<char*>(nullptr));
      // Reached when `execl` fails. `_exit` ends the child without running the test program's exit
      // handlers or flushing output buffers copied by the fork.
      _exit(127);
    }
    // The parent has to give up its copy of the write end: with it open, `fgets` would never see
    // the end of the pipe if the program died before printing.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512] = {};
    // Waits for the ready line before any signal is sent, so the signal reaches a program that is
    // already serving.
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    auto ready = json::parse(line, nullptr, false);
    EXPECT_EQ(ready["event"], "listening");
    EXPECT_EQ(ready["control"].get<std::string>().rfind(addr + ":", 0), 0u) << line;
    EXPECT_EQ(ready["knock"].get<std::string>().rfind(addr + ":", 0), 0u) << line;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit with status 0 means the program handled the signal itself; the default action
    // would have ended it as killed by a signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The line is read after the program has gone, which works because the pipe keeps written data
    // until it is read.
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_EQ(json::parse(line)["event"], "stopped");
    fclose(f);
  }
}

}  // namespace
}  // namespace tavrel::refctl
