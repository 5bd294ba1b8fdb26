#include "pkg/knockgate/encrypt/encrypt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavrel::encrypt {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

MethodPtr make(std::string_view name, std::string_view key, std::string_view iv) {
  auto [m, err] = NewMethodInstance(name, key, iv);
  EXPECT_TRUE(m);
  EXPECT_FALSE(err) << err->message();
  return m;
}

TEST(EncryptRegistry, IdsNamesAndUnknownNames) {
  const std::vector<std::pair<std::string, int>> rows{{"raw", 0},        {"aes-128-cfb", 1}, {"aes-192-cfb", 2},
                                                      {"aes-256-cfb", 3}, {"gm-sm2-ecc", 4},  {"gm-sm3-sum", 5},
                                                      {"gm-sm4-cbc", 6}};
  for (const auto& [name, id] : rows) {
    auto m = NewMethod(name);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ((*m)->Method(), id) << name;
  }
  for (std::string bad : {"AES-256-CFB", "aes-256-cbc", ""}) {
    auto m = NewMethod(bad);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "method '" + bad + "' not found");
    auto [inst, err] = NewMethodInstance(bad, "k", "i");
    EXPECT_FALSE(inst);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "method '" + bad + "' not found");
  }
}

// Ciphertexts made with the openssl CLI, e.g. for AES-128:
//   printf "%s" "$PT" | openssl enc -aes-128-cfb -K <key padded with spaces, hex>
//       -iv $(printf fedcba9876543210 | xxd -p) -nopad | xxd -p
// The AES-128 and AES-192 keys are given short/exact so the space filling is covered.
TEST(EncryptAesCfb, MatchesOpensslCli) {
  const std::string pt = "The quick brown fox jumps over the lazy dog <&>";
  struct Row {
    const char* name;
    const char* key;
    const char* cipherHex;
  };
  const Row rows[] = {
      {"aes-128-cfb", "0123456789",
       "24ebac52b51d56bee74667e09680c764dcc5f6b8b42dd509b7f1db37f9893764789d3be3fddd1b305d7f64eebecb06"},
      {"aes-192-cfb", "abcdefghijklmnopqrstuvwx",
       "44a3423eed3125954b4cd0e1b88ab8519fc9ef67b430f7df4abe04efd2ca3ea72a039b44b23285e332eed0215cb4e5"},
      {"aes-256-cfb", "0123456789abcdef0123456789abcdef",
       "8a301e7fbd8527d7190484e855f7d93c9c1ed5cce221b17e673cfd9556f8720ef001374d95addba847c14b02f9dae2"},
  };
  for (const auto& r : rows) {
    // A 32-character IV text: only its first 16 characters count.
    auto m = make(r.name, r.key, "fedcba9876543210ignored-tail-xyz");
    auto c = m->Encrypt(pt);
    ASSERT_TRUE(c) << r.name;
    EXPECT_EQ(hex(*c), r.cipherHex) << r.name;
    auto again = m->Encrypt(pt);  // every call starts from the IV
    EXPECT_EQ(*again, *c);
    auto p = m->Decrypt(*c);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, pt);
  }
}

// NIST SP 800-38A, F.3.13 CFB128-AES128.Encrypt, first two blocks.
TEST(EncryptAesCfb, NistVector) {
  auto m = make("aes-128-cfb", unhex("2b7e151628aed2a6abf7158809cf4f3c"), unhex("000102030405060708090a0b0c0d0e0f"));
  auto c = m->Encrypt(unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"));
  ASSERT_TRUE(c);
  EXPECT_EQ(hex(*c), "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b");
}

TEST(EncryptAesCfb, ShortKeyEqualsSpaceFilledKeyAndEmptyInput) {
  auto a = make("aes-128-cfb", "0123456789", "iv");
  auto b = make("aes-128-cfb", "0123456789      ", "iv              ");
  EXPECT_EQ(*a->Encrypt("payload"), *b->Encrypt("payload"));
  auto empty = a->Encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An uninitialised AES method is refused, not run with garbage.
  auto raw = NewMethod("aes-256-cfb");
  EXPECT_FALSE((*raw)->Encrypt("x"));
}

// GB/T 32905 example 1: SM3("abc").
TEST(EncryptSm3, StandardExampleAndPassThrough) {
  auto m = make("gm-sm3-sum", "", "");
  auto d = m->Encrypt("abc");
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(*d), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(*m->Decrypt("anything"), "anything");
  EXPECT_EQ(*m->Encrypt(""), "");
}

// Vectors from /usr/bin/python3 with python3-cryptography:
//   p = padding.PKCS7(128).padder(); Cipher(algorithms.SM4(key), modes.CBC(iv)).encryptor()
// The first row's first block is the GB/T 32907 example (681edf34...), since a
// zero IV makes the first CBC block plain ECB.
TEST(EncryptSm4Cbc, MatchesReferenceAndPadsWholeBlock) {
  struct Row {
    std::string key, iv, plain, cipherHex;
  };
  const Row rows[] = {
      {unhex("0123456789abcdeffedcba9876543210"), std::string(16, '\0'), unhex("0123456789abcdeffedcba9876543210"),
       "681edf34d206965e86b3e94f536e4246677d307e844d7aa24579d556490dc7aa"},
      {"sm4-key-16bytes!", "iv-iv-iv-iv-iv-1", "twenty bytes of text",
       "6364f1e3dd750ac43e41e1d76b5204c31e5b63c2d0aa7c998694e333567e7506"},
      {"abc", "x", "hello", "557127017f057c079b9421fb162a9c95"},  // key and IV space-filled
  };
  for (const auto& r : rows) {
    auto m = make("gm-sm4-cbc", r.key, r.iv);
    auto c = m->Encrypt(r.plain);
    ASSERT_TRUE(c);
    EXPECT_EQ(hex(*c), r.cipherHex);
    auto p = m->Decrypt(*c);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, r.plain);
  }
}

TEST(EncryptSm4Cbc, BadInputsAreErrors) {
  auto m = make("gm-sm4-cbc", "k", "i");
  EXPECT_FALSE(m->Decrypt(std::string(15, 'a')));
  // A last block whose final byte claims more padding than there is data.
  auto crafted = make("gm-sm4-cbc", "k", "i");
  std::string block(15, 'z');
  block.push_back('\x20');  // pad length 32 > 16
  // Encrypt block+full pad, then drop the pad block so the last byte decrypts to 0x20.
  auto c = crafted->Encrypt(block);
  ASSERT_TRUE(c);
  auto bad = crafted->Decrypt(c->substr(0, 16));
  ASSERT_FALSE(bad);
  // Pad length 0 removes nothing.
  std::string zeroPad(15, 'q');
  zeroPad.push_back('\0');
  auto c0 = crafted->Encrypt(zeroPad);
  auto p0 = crafted->Decrypt(c0->substr(0, 16));
  ASSERT_TRUE(p0);
  EXPECT_EQ(*p0, zeroPad);
}

// Key pair and ciphertext made outside the code:
//   openssl genpkey -algorithm SM2 -out sm2.pem
//   printf 'knock over sm2 <&>' > pt.bin
//   openssl pkeyutl -encrypt -inkey sm2.pem -in pt.bin -out ct.der
// then ct.der (DER: x, y, C3, C2) rewritten as 04‖x‖y‖C2‖C3 by a short
// /usr/bin/python3 script; keys from `openssl pkey -text`.
constexpr const char* kSm2Priv = "09e13509b86188e3873458e45ea8e6c8a4512e86d6a0ae24ec8456e7d264363e";
constexpr const char* kSm2Pub =
    "4c89be011b4799d1ae299a31d17e273874d25a1947d1c49490f7e53232cfce43"
    "1f4e4cbe75bdfd8f7e226c7cf4d2edc944fd7e4c49102202f01142a8d9ebb08b";
constexpr const char* kSm2Cipher =
    "04cf8054c6f6d30e5ec7f61844ef73c6293544509d7d069a45f5fdb371ed07fbb3"
    "5bec230ef44a49cfc077496420271c546ee6d8c60958ae7ce0e95ac9ed8b338e"
    "325d5979cd2e7ce4582a0edff455661c326f"
    "1fb525c349cae5dd812153b75b97f7d0093b1fd67935bb33e8e77e5b44e432de";

TEST(EncryptSm2, DecryptsCiphertextOfAnotherImplementation) {
  auto m = make("gm-sm2-ecc", unhex(kSm2Priv), unhex(kSm2Pub));
  auto p = m->Decrypt(unhex(kSm2Cipher));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, "knock over sm2 <&>");
  // A flipped bit in C3 fails the digest check.
  auto tampered = unhex(kSm2Cipher);
  tampered.back() ^= 1;
  EXPECT_FALSE(m->Decrypt(tampered));
  EXPECT_FALSE(m->Decrypt(tampered.substr(0, 90)));
}

TEST(EncryptSm2, RoundTripLayoutAndFreshRandomness) {
  auto m = make("gm-sm2-ecc", unhex(kSm2Priv), unhex(kSm2Pub));
  const std::string plain(300, 'x');
  // Enough rounds that C1 coordinates with a high first bit or leading zero
  // bytes (the DER integer edge cases) come up.
  std::string previous;
  for (int i = 0; i < 64; ++i) {
    auto c = m->Encrypt(plain);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->size(), 65 + plain.size() + 32);
    EXPECT_EQ((*c)[0], '\x04');
    EXPECT_NE(*c, previous);
    auto p = m->Decrypt(*c);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, plain);
    previous = *c;
  }
  // No empty-input shortcut: the library refuses an empty text, and that
  // error is returned.
  EXPECT_FALSE(m->Encrypt(""));
}

TEST(EncryptSm2, KeyLengthsChecked) {
  auto m = NewMethod("gm-sm2-ecc");
  EXPECT_TRUE((*m)->Init(unhex(kSm2Priv), unhex(kSm2Pub).substr(1)));
  EXPECT_TRUE((*m)->Init(unhex(kSm2Priv).substr(1), unhex(kSm2Pub)));
  // Nothing was kept by the failed calls.
  EXPECT_FALSE((*m)->Encrypt("x"));
  auto [inst, err] = NewMethodInstance("gm-sm2-ecc", "short", "short");
  EXPECT_TRUE(inst);  // the instance comes back with the error
  EXPECT_TRUE(err);
}

TEST(EncryptRaw, CopiesAndSharedUseAcrossThreads) {
  auto raw = make("raw", "", "");
  EXPECT_EQ(*raw->Encrypt("abc"), "abc");
  EXPECT_EQ(*raw->Decrypt(""), "");
  auto aes = make("aes-256-cfb", "0123456789abcdef0123456789abcdef", "0123456789abcdef");
  const std::string expect = *aes->Encrypt("shared instance");
  std::vector<std::thread> ts;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      for (int j = 0; j < 200; ++j) ok[i] += (*aes->Encrypt("shared instance") == expect);
    });
  for (auto& t : ts) t.join();
  for (int v : ok) EXPECT_EQ(v, 200);
}

}  // namespace
}  // namespace tavrel::encrypt
