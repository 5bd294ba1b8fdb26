/*
 * Checks knock packets from both ends: the bytes NewPacket lays out, and what ParseKnock accepts
 * or refuses. Byte-exact tests pin the clock and the nonce source, because both feed the body
 * encoding and through it the digest. Two tests compare with a separate Python implementation, one
 * through a stored datagram and one by running its decoder. The receiver tests start from a good
 * packet, change one thing and seal it again, so that each case reaches the check it is meant for.
 */
#include "pkg/knockgate/packet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "pkg/base/clock.hpp"

namespace tavrel::knockgate {
namespace {

using namespace std::chrono;

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes; 0xa1
  // gives "a1".
  for (unsigned char c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

// A random 32-character key in the deployment's format (lower-case hex).
std::string randomKey() {
  std::random_device rd;
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back("0123456789abcdef"[rd() % 16]);
  return k;
}

encrypt::MethodPtr aes256(const std::string& key) {
  auto [m, err] = encrypt::NewMethodInstance("aes-256-cfb", key, key);
  EXPECT_FALSE(err);
  return m;
}

// Mixes an IPv4 and an IPv6 address and puts <, & and > in the name to exercise the JSON escaping.
// Port and Info keep their defaults, which the JSON still shows as 0 and an empty text.
Body sampleBody() {
  Body b;
  b.ClientDeviceId = "dev-1";
  b.ClientPublicIP = *IP::Parse("192.168.7.20");
  b.ServerPublicIP = *IP::Parse("2001:db8::1");
  b.Name = "host <A&B>";
  b.Os = "windows";
  b.Version = "1.0.0";
  b.Sn = "SN-42";
  b.HwInfo = "hw";
  return b;
}

const sys_seconds kT{seconds{1700000000}};

// A fixed nonce for byte-exact vectors.
bool fixedNonce(std::uint8_t* out, std::size_t n, std::string*) {
  const std::uint8_t v[4] = {0xa1, 0xb2, 0xc3, 0xd4};
  for (std::size_t i = 0; i < n; ++i) out[i] = v[i % 4];
  return true;
}
bool failingNonce(std::uint8_t*, std::size_t, std::string* error) {
  *error = "entropy source closed";
  return false;
}

// Restores the normal random source on scope exit, also when an ASSERT returns early, so a fixed
// or failing source cannot reach later tests.
struct NonceGuard {
  explicit NonceGuard(detail::RandomSource s) { detail::setRandomSource(s); }
  ~NonceGuard() { detail::setRandomSource(nullptr); }
};

TEST(KnockBodyJson, KeyOrderEscapingAndOptionalHwInfo) {
  EXPECT_EQ(detail::bodyJSON(sampleBody()),
            R"({"client_device_id":"dev-1","client_public_ip":"192.168.7.20","server_public_ip":"2001:db8::1",)"
            R"("name":"host \u003cA\u0026B\u003e","os":"windows","version":"1.0.0","sn":"SN-42","port":0,)"
            R"("info":"","HwInfo":"hw"})");
  // An empty HwInfo drops its key altogether, whereas an empty Info is still written. The negative
  // port shows that the writer does no range check.
  Body empty;
  empty.Port = -7;
  EXPECT_EQ(detail::bodyJSON(empty),
            R"({"client_device_id":"","client_public_ip":"","server_public_ip":"","name":"","os":"",)"
            R"("version":"","sn":"","port":-7,"info":""})");
}

TEST(KnockIPText, FormsOfAddresses) {
  // The rows pin the canonical text: an IPv4-mapped address comes out as IPv4, only the first of
  // two equally long zero runs is shortened, and a single zero group stays as 0.
  const std::pair<std::string, std::string> rows[] = {
      {"10.1.2.3", "10.1.2.3"},         {"::ffff:10.1.2.3", "10.1.2.3"}, {"2001:0db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::1", "::1"},                   {"fe80::", "fe80::"},            {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
  };
  for (const auto& [in, out] : rows) {
    auto ip = IP::Parse(in);
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(ip->String(), out) << in;
  }
  EXPECT_FALSE(IP::Parse("300.1.1.1"));
  EXPECT_FALSE(IP::Parse("host.example"));
  EXPECT_EQ(IP().String(), "");
}

TEST(KnockPacket, LayoutWithoutMethod) {
  base::TestClock clock(kT);
  base::ScopedClock sc(clock);
  NonceGuard ng(&fixedNonce);
  const Body b = sampleBody();
  auto p = NewPacket(b, nullptr);
  ASSERT_TRUE(p);
  const std::string json = detail::bodyJSON(b);
  // Offsets used below: header 0 to 3, digest 4 to 19, time 20 to 27 with the high byte first,
  // nonce 28 to 31, JSON from 32.
  ASSERT_EQ(p->size(), 4 + 16 + 12 + json.size());
  EXPECT_EQ(hex(p->substr(0, 4)), "12340100");
  EXPECT_EQ(hex(p->substr(20, 8)), "000000006553f100");  // 1700000000
  EXPECT_EQ(hex(p->substr(28, 4)), "a1b2c3d4");
  EXPECT_EQ(p->substr(32), json);
  // The digest covers everything after itself, so time and nonce are included along with the JSON.
  EXPECT_EQ(p->substr(4, 16), detail::md5(p->substr(20)));
}

TEST(KnockPacket, LengthsPerMethod) {
  const std::string key = randomKey();
  auto withJsonLength = [](std::size_t n) {
    Body b;
    b.ClientDeviceId = "d";
    // Each 'i' adds exactly one byte of JSON, so the text ends up n bytes long. n must not be
    // below the size with an empty Info, or the unsigned subtraction wraps.
    b.Info = std::string(n - detail::bodyJSON(b).size(), 'i');
    return b;
  };
  const Body b200 = withJsonLength(200);
  ASSERT_EQ(detail::bodyJSON(b200).size(), 200u);
  auto aes = aes256(key);
  auto p = NewPacket(b200, aes.get());
  ASSERT_TRUE(p);
  // CFB keeps the length: 4 + 16 + 12 + 200 = 232.
  EXPECT_EQ(p->size(), 232u);
  EXPECT_EQ((*p)[3], 3);
  // SM4-CBC pads the body encoding to the next multiple of 16, a whole extra
  // block when it already is one.
  auto [sm4, err] = encrypt::NewMethodInstance("gm-sm4-cbc", key, key);
  ASSERT_FALSE(err);
  for (std::size_t json : {200u, 196u}) {  // 12 + 200 = 212 -> 224; 12 + 196 = 208 -> 224
    auto q = NewPacket(withJsonLength(json), sm4.get());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->size(), 20u + 224u) << json;
    EXPECT_EQ((*q)[3], 6);
  }
}

// With key, body and clock all held constant, the nonce is the only input left that can differ.
// Both the digest and the sealed part must change with it.
TEST(KnockPacket, FreshNonceEachTime) {
  base::TestClock clock(kT);
  base::ScopedClock sc(clock);
  auto m = aes256(randomKey());
  auto a = NewPacket(sampleBody(), m.get());
  auto b = NewPacket(sampleBody(), m.get());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(4, 16), b->substr(4, 16));
  EXPECT_NE(a->substr(20), b->substr(20));
}

// NewPacket adds the first prefix and RandomNonce the "generating random nonce" one; those between
// come from body.Encrypt. The test holds the whole chain to the exact text.
TEST(KnockPacket, RandomSourceFailureChain) {
  NonceGuard ng(&failingNonce);
  auto p = NewPacket(sampleBody(), nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "body encode failed:bode encode failed:random nonce failed:generating random nonce: entropy source closed");
}

// The whole datagram as it leaves the knock client: the packet encrypted once
// more. Golden value made by the independent encoder in testdata/knock_ref.py:
//   knock_ref.py encode 0f1e2d3c4b5a69788796a5b4c3d2e1f0 1700000000 a1b2c3d4 "<the JSON above>"
TEST(KnockWireForm, MatchesIndependentEncoder) {
  const std::string key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";  // test-only key
  base::TestClock clock(kT);
  base::ScopedClock sc(clock);
  NonceGuard ng(&fixedNonce);
  auto m = aes256(key);
  auto packet = NewPacket(sampleBody(), m.get());
  ASSERT_TRUE(packet);
  auto dgram = m->Encrypt(*packet);
  ASSERT_TRUE(dgram);
  // The sample's JSON is 209 bytes, after 32 bytes of header, digest, time and nonce. Neither CFB
  // layer adds any, so the datagram has 241.
  EXPECT_EQ(dgram->size(), 32 + 209u);
  EXPECT_EQ(hex(*dgram),
            "b625a256e094ddc35674d28b89dc53384e742fd2cc87f425fcd04782601ebf2256610f37aa27098f9e99e7e52461b91f5506712389a8"
            "4bbbb79f4575bcb82d2d8b7fa588b8437dad1d525790d845cfd98d500d62312260dd50d293a755d4788f229f72a9e1ad04178c0d3a3f"
            "038d81bca47a80a9558ca7fc8c3999c9dfb84bd90f5428dfcd22d705a4fc8f7b95f7c117d94857522f47fd9cec71fdc3a6a2f0e4fd88"
            "291342b8305205a1aa0a8a7e483185e16a7fce9fbde733b0f64747a81e8c9cae5a312656a5df587e2c2f19afc52dbb4918b59b1879dd"
            "d0d0e83cf042bb00e1075fcaa3656d8fffbb79866bf5ac00e8");
  auto k = ParseKnock(*dgram, m.get());
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->time, 1700000000u);
  EXPECT_EQ(k->body, sampleBody());
}

// A fresh datagram (random key and nonce, real clock) read by the Python
// decoder: header, digest, time, nonce and JSON must match byte for byte.
TEST(KnockWireForm, IndependentDecoderReadsFreshDatagram) {
  const char* src = std::getenv("TAVREL_SOURCE_DIR");
  // Skips instead of failing where the source path is unset or the interpreter cannot import the
  // package.
  if (!src || std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs TAVREL_SOURCE_DIR and /usr/bin/python3 with python3-cryptography";
  const std::string key = randomKey();
  auto m = aes256(key);
  // The nonce is pinned so that the decoder's report can be compared with a1b2c3d4; key and time
  // still vary from run to run.
  NonceGuard ng(&fixedNonce);
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  auto packet = NewPacket(sampleBody(), m.get());
  auto dgram = m->Encrypt(*packet);
  const std::string cmd = std::string("/usr/bin/python3 ") + src + "/pkg/knockgate/testdata/knock_ref.py decode " +
                          key + " " + hex(*dgram);
  // pclose as the deleter closes the pipe and waits for the child, also when an assertion leaves
  // the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe.get())) out += buf;
  const auto rep = nlohmann::json::parse(out);
  EXPECT_EQ(rep["start"], "1234");
  EXPECT_EQ(rep["version"], 1);
  EXPECT_EQ(rep["method"], 3);
  EXPECT_EQ(rep["md5_ok"], true);
  EXPECT_GE(rep["time"].get<long long>(), before);
  // Allows five seconds for the clock to move on between reading `before` and building the packet.
  EXPECT_LE(rep["time"].get<long long>(), before + 5);
  EXPECT_EQ(rep["nonce"], "a1b2c3d4");
  EXPECT_EQ(rep["json"].get<std::string>(), detail::bodyJSON(sampleBody()));
}

// ---- receiver ---------------------------------------------------------------

class KnockReceiver : public ::testing::Test {
 protected:
  // The declaration order matters: m is built from key and sc from clock, and sc is destroyed
  // before the clock it refers to.
  std::string key = randomKey();
  encrypt::MethodPtr m = aes256(key);
  base::TestClock clock{kT};
  base::ScopedClock sc{clock};

  // Both layers, as on the wire: NewPacket seals the part after the digest, then the whole packet
  // is encrypted again.
  std::string wire(const Body& b) { return *m->Encrypt(*NewPacket(b, m.get())); }
  // Re-seals a tampered plain packet into a datagram.
  std::string seal(const std::string& packet) { return *m->Encrypt(packet); }
  // Plain only in that the outer layer is absent; the part after the digest is still sealed with
  // m.
  std::string plainPacket(const Body& b) { return *NewPacket(b, m.get()); }
};

TEST_F(KnockReceiver, AcceptsValidKnock) {
  auto k = ParseKnock(wire(sampleBody()), m.get());
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->version, 1);
  EXPECT_EQ(k->methodId, 3);
  EXPECT_EQ(k->body, sampleBody());
  EXPECT_EQ(k->json, detail::bodyJSON(sampleBody()));
}

TEST_F(KnockReceiver, EachCheckHasItsText) {
  const Body good = sampleBody();
  std::string p = plainPacket(good);
  // Overwrites one byte of the packet before the outer encryption: offset 0 is the start code, 2
  // the version and 3 the method id.
  auto with = [&](std::size_t at, char v) {
    std::string q = p;
    q[at] = v;
    return seal(q);
  };
  auto bodyWith = [&](auto edit) {
    Body b = good;
    edit(b);
    return wire(b);
  };
  auto other = aes256(randomKey());
  auto [sm4, e] = encrypt::NewMethodInstance("gm-sm4-cbc", key, key);
  std::string digestFlipped = p;
  // Offset 5 is the second digest byte, so header and body stay intact and only the digest
  // comparison can fail.
  digestFlipped[5] ^= 1;
  // The expected text depends on how far each datagram gets. CFB decrypts under a wrong key
  // without an error, so the fault shows as a bad start code, while 17 bytes are not whole SM4
  // blocks and fail in decryption itself. Twenty bytes are header and digest alone, one short of
  // the minimum. Cutting the last byte leaves a body that still decrypts but no longer matches its
  // digest. Without a method the expected id is 0, but the packet carries 3.
  const struct {
    std::string name;
    std::string dgram;
    const encrypt::MethodInterface* method;
    std::string_view text;
  } rows[] = {
      {"wrong start", with(0, 0x13), m.get(), ErrPacketStartCode},
      {"wrong key", wire(good), other.get(), ErrPacketStartCode},
      {"sm4 not whole blocks", std::string(17, 'x'), sm4.get(), ErrPacketSecret},
      {"version 0", with(2, 0), m.get(), ErrVersionLow},
      {"method id 6", with(3, 6), m.get(), ErrPacketMethod},
      {"no method expected", plainPacket(good), nullptr, ErrPacketMethod},
      {"short", seal(p.substr(0, 20)), m.get(), ErrPacketBodyLength},
      {"digest", seal(digestFlipped), m.get(), ErrPacketSign},
      {"body cut", seal(p.substr(0, p.size() - 1)), m.get(), ErrPacketSign},
      {"device id", bodyWith([](Body& b) { b.ClientDeviceId.clear(); }), m.get(), ErrDeviceId},
      {"client ip", bodyWith([](Body& b) { b.ClientPublicIP = IP(); }), m.get(), ErrClientIPEmpty},
      {"server ip", bodyWith([](Body& b) { b.ServerPublicIP = IP(); }), m.get(), ErrServerIPEmpty},
  };
  for (const auto& r : rows) {
    auto k = ParseKnock(r.dgram, r.method);
    ASSERT_FALSE(k) << r.name;
    EXPECT_EQ(k.error().message(), r.text) << r.name;
  }
}

TEST_F(KnockReceiver, TimeWindowAndBadJson) {
  const std::string d = wire(sampleBody());
  {
    // One second past the default window of 60; the same datagram passes below once the window is
    // 120.
    base::TestClock later(kT + seconds{61});
    base::ScopedClock s(later);
    auto k = ParseKnock(d, m.get());
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), ErrTimestamp);
    EXPECT_TRUE(ParseKnock(d, m.get(), KnockCheck{seconds{120}}));
  }
  // A well-signed body whose JSON is not an object.
  std::string plain = detail::timestampEncode(1700000000) + std::string("\1\2\3\4") + "[1]";
  // The digest is taken over this very text, so the packet passes each check before the JSON
  // reader. That reader's refusal of an array is reported with the body length text.
  std::string packet = detail::encodeHeader(1, m.get()) + detail::md5(plain) + *m->Encrypt(plain);
  auto k = ParseKnock(seal(packet), m.get());
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), ErrPacketBodyLength);
}

// ParseKnock does not look at the port, and the sample body with port 0 is accepted, so the range
// 1 to 65535 is enforced only where CheckPort is called. The rows sit on both sides of each limit,
// with -1 because the field is signed.
TEST(KnockCheckPort, Bounds) {
  EXPECT_FALSE(CheckPort(0));
  EXPECT_TRUE(CheckPort(1));
  EXPECT_TRUE(CheckPort(65535));
  EXPECT_FALSE(CheckPort(65536));
  EXPECT_FALSE(CheckPort(-1));
}

}  // namespace
}  // namespace tavrel::knockgate
