/*
 * Checks the cipher, padding and Base64 functions against fixed vectors and exact error texts.
 * Most cases sit in tables that a loop runs through, printing the input when one fails. The cipher
 * tests share the constants below, while the default IV is state of the whole process, so the
 * tests that depend on it set it themselves. Because error messages are compared word for word, a
 * change of wording or of the order of checks in the implementation shows up here.
 */
#include "client-api/utils/aes/aes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::aes {
namespace {

// Takes two digits at a time, so "0a04" becomes the bytes 0x0a and 0x04; a trailing single digit
// is dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The loop variable is unsigned so that bytes from 0x80 up give table indexes of 0 to 15: 0xfb
// becomes 15 and 11, printed as "fb".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Test-only key and IVs, not deployment values.
const std::string key192 = "abcdefghijklmnopqrstuvwx";
const std::string key128 = "0123456789abcdef";
const std::string key256 = "0123456789abcdef0123456789abcdef";
const std::string iv = "0123456789abcdef";

// Made with: printf '%s' PLAIN | openssl enc -aes-<bits>-cbc -K <hex key> -iv <hex iv> | xxd -p
// (openssl enc pads with PKCS#7, the same padding as ours).
TEST(AesCbc, MatchesOpensslVectors) {
  // The plain texts cover zero bytes, part of a block, exactly one block and several blocks. The
  // 16-byte one yields 64 hex digits, two blocks, since aligned data gains a whole block of
  // padding.
  const struct {
    std::string key;
    std::string plain;
    const char* cipherHex;
  } cases[] = {
      {key192, "", "fb3d89a869a9107663211d7dc80931da"},
      {key192, "hello", "ffcee2fa2680465bd2c36345bb6c7173"},
      {key192, "0123456789ABCDEF", "218e75209a1b902519107647db6e5bda14e43b4bf5d9b0c0c380457230e92478"},
      {key192, R"({"method":"DllVersion","reqId":"1"})",
       "630bc8adbf3a22fe63cd0373f142d5e14621f631c1fbfa2f4eeb16410ab1297b4d20236567241ed399a547e50b5a5042"},
      {key128, "hello", "30e7cbb71cd9d18812e3ee5c3f294563"},
      {key256, "hello", "510770e38243ab3b316299120b05c320"},
  };
  for (const auto& c : cases) {
    auto enc = EncryptCBC(c.plain, c.key, iv);
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    EXPECT_EQ(hex(*enc), c.cipherHex) << c.plain;
    // Decrypts the expected bytes from the table, not the result above, so a mistake shared by
    // both directions cannot cancel itself out.
    auto dec = DecryptCBC(unhex(c.cipherHex), c.key, iv);
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    EXPECT_EQ(*dec, c.plain);
  }
}

// Both calls leave out the IV. The fixed cipher text differs from the one for "hello" in the table
// above, which shows that the default really entered the computation.
TEST(AesCbc, WithoutIvUsesTheDefaultIv) {
  setIVDefaultValue("fedcba9876543210");
  // printf hello | openssl enc -aes-192-cbc -K <hex of key192> -iv <hex of "fedcba9876543210">
  auto enc = EncryptCBC("hello", key192);
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  EXPECT_EQ(hex(*enc), "1ae79c150c4220a6ddc2a2a6e5b37279");
  auto dec = DecryptCBC(*enc, key192);
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  EXPECT_EQ(*dec, "hello");
  // Leaves no usable default behind, as the value would otherwise carry over to tests that run
  // later in the same process.
  setIVDefaultValue("");
}

TEST(AesCbc, IvOfWrongLengthOrNoDefaultIsAnError) {
  setIVDefaultValue("");
  EXPECT_FALSE(EncryptCBC("hello", key192).ok());
  EXPECT_FALSE(EncryptCBC("hello", key192, "short").ok());
  // The cipher text is exactly one block and the key is valid, so the 17-byte IV is the one thing
  // left to refuse.
  EXPECT_FALSE(DecryptCBC(std::string(16, 'x'), key192, std::string(17, 'i')).ok());
  EXPECT_EQ(EncryptCBC("hello", key192, "short").error().message(), "IV length must equal block size");
}

TEST(AesCbc, KeySizeError) {
  // The sizes lie below, between and above the accepted 16, 24 and 32. The other arguments are
  // well formed, so the key length alone causes the error.
  for (std::size_t n : {0u, 15u, 20u, 33u}) {
    const std::string want = "crypto/aes: invalid key size " + std::to_string(n);
    auto enc = EncryptCBC("hello", std::string(n, 'k'), iv);
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().message(), want);
    auto dec = DecryptCBC(std::string(16, 'x'), std::string(n, 'k'), iv);
    ASSERT_FALSE(dec.ok());
    EXPECT_EQ(dec.error().message(), want);
  }
}

TEST(AesCbc, DecryptRejectsBadCipherTexts) {
  // Blocks made with: echo <block hex> | xxd -r -p | openssl enc -aes-192-cbc -K .. -iv .. -nopad
  // whose plain last bytes are 0x00, 0x11, and 0a 04 04 04 (padding bytes that differ).
  const struct {
    std::string cipher;
    const char* error;
  } cases[] = {
      {std::string(15, 'x'), "cipherText too short"},
      {"", "cipherText too short"},
      {std::string(17, 'x'), "cipherText is not a multiple of the block size"},
      {unhex("d1e9adcf59f5faeeb0a2eb8d522521ee"), "invalid padding"},
      {unhex("a9987b15ec22062b5a12fd230b273868"), "invalid padding"},
      {unhex("0c4585dbc4e58b4267f45e6b4c402f4c"), "invalid padding"},
  };
  // The last three entries reach different checks in PKCS5UnPadding: 0x00 is a pad length of zero,
  // 0x11 is 17 and exceeds the block, and the final 04 claims four bytes of which the first is 0a.
  for (const auto& c : cases) {
    auto dec = DecryptCBC(c.cipher, key192, iv);
    ASSERT_FALSE(dec.ok()) << hex(c.cipher);
    EXPECT_EQ(dec.error().message(), c.error) << hex(c.cipher);
  }
}

TEST(AesCbc, EncryptedLengthIsPaddedLength) {
  // Lengths 0, 1 and 15 give 16 bytes, 16 and 17 give 32, and 32 gives 48: the size is rounded up
  // to the next multiple, strictly above the input.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 32u}) {
    auto enc = EncryptCBC(std::string(n, 'p'), key192, iv);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(enc->size(), (n / 16 + 1) * 16) << n;
  }
}

TEST(Pkcs7, PaddingAndStrictUnpadding) {
  EXPECT_EQ(PKCS5Padding("", 16), std::string(16, '\x10'));
  EXPECT_EQ(PKCS5Padding("abc", 4), "abc\x01");
  EXPECT_EQ(PKCS5Padding("abcd", 4), std::string("abcd\x04\x04\x04\x04"));
  EXPECT_THROW(PKCS5Padding("abc", 0), std::invalid_argument);
  EXPECT_THROW(PKCS5Padding("abc", 256), std::invalid_argument);

  // In "ab\x01\x02" the last byte claims two pad bytes but the one before it is 1, so the
  // comparison loop refuses it. A block made up of padding alone is valid and gives an empty text.
  const struct {
    std::string data;
    int block;
    const char* error;  // nullptr: succeeds with `want`
    std::string want;
  } cases[] = {
      {"abc\x01", 0, "invalid blocklen", ""},
      {"", 4, "invalid data len", ""},
      {"abcde", 4, "invalid data len", ""},
      {std::string("abc\0", 4), 4, "invalid padding", ""},
      {"abc\x05", 4, "invalid padding", ""},
      {"ab\x01\x02", 4, "invalid padding", ""},
      {"abc\x01", 4, nullptr, "abc"},
      {"\x04\x04\x04\x04", 4, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = PKCS5UnPadding(c.data, c.block);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << hex(c.data);
      EXPECT_EQ(r.error().message(), c.error) << hex(c.data);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Encodings made with: printf .. | openssl base64 -A
TEST(Base64, EncodesStandardWithPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("a"), "YQ==");
  EXPECT_EQ(base64Encode("ab"), "YWI=");
  // The explicit length keeps the leading zero byte, at which a plain literal would end. The last
  // two bytes, ff fe, split into 63, 63 and 56, hence "//4" and one pad sign.
  EXPECT_EQ(base64Encode(std::string("\x00\x01\x02\xff\xfe", 5)), "AAEC//4=");
  EXPECT_EQ(base64Encode(unhex("630bc8adbf3a22fe63cd0373f142d5e14621f631c1fbfa2f4eeb16410ab1297b4d20236567241ed399a547e50b5a5042")),
            "YwvIrb86Iv5jzQNz8ULV4UYh9jHB+/ovTusWQQqxKXtNICNlZyQe05mlR+ULWlBC");
}

TEST(Base64, DecodesAndNamesTheFirstBadByte) {
  const struct {
    std::string text;
    int badAt;  // -1: decodes to `want`
    std::string want;
  } cases[] = {
      {"", -1, ""},
      {"YQ==", -1, "a"},
      {"YWI=", -1, "ab"},
      {"AAEC//4=", -1, std::string("\x00\x01\x02\xff\xfe", 5)},
      {"YWI=\r\n", -1, "ab"},
      {"YWJj!", 4, ""},
      {"YW-j", 2, ""},
      {"YWI", 0, ""},
      {"A", 0, ""},
      {"YQ=", 3, ""},
      {"YQ=a", 2, ""},
      {"Y===", 1, ""},
      {"=", 0, ""},
      {"YQ==YQ==", 4, ""},
      {"YWJj YQ==", 4, ""},
  };
  // The offset depends on the fault. A text that stops inside a group reports the start of that
  // group, so "YWI" gives 0; a missing second pad sign at the end gives the text length, 3 for
  // "YQ="; and a wrong character in its place gives the offset of the first sign, 2 for "YQ=a".
  for (const auto& c : cases) {
    auto r = base64Decode(c.text);
    if (c.badAt < 0) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.badAt)) << c.text;
    }
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Steps of 37 give lengths 0, 37, 74 and so on up to 222, which leave remainders 0, 1 and 2
  // modulo 3 and so exercise every form of padding.
  for (std::size_t n = 0; n < all.size(); n += 37) {
    auto r = base64Decode(base64Encode(all.substr(0, n)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, all.substr(0, n));
  }
}

}  // namespace
}  // namespace tavrel::aes
