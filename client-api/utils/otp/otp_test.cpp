#include "client-api/utils/otp/otp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "pkg/base/clock.hpp"

namespace tavrel::otp {
namespace {

// The clock pinned to one instant, so a vector near a step's end cannot slip
// into the next step while the test runs.
class FixedClock final : public base::Clock {
 public:
  explicit FixedClock(std::int64_t unixSeconds) : at_(std::chrono::seconds(unixSeconds)) {}
  std::chrono::system_clock::time_point now() const override { return at_; }
  std::chrono::steady_clock::duration waitFor(std::chrono::steady_clock::duration d) const override { return d; }

 private:
  std::chrono::system_clock::time_point at_;
};

// RFC 6238 Appendix B, SHA-1 rows: the key is the ASCII text
// "12345678901234567890"; its Base32 form below and the six-digit codes (the
// RFC's eight-digit values modulo 10^6) were made with
//   /usr/bin/python3: base64.b32encode(key); hmac.new(key, struct.pack(">Q", t // 30), hashlib.sha1)
// with the RFC 4226 truncation, and agree with the RFC's table.
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
struct Vector {
  std::int64_t time;
  const char* code;
};
constexpr Vector kRfcVectors[] = {
    {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
    {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
};

TEST(Totp, CodesMatchTheRfcVectors) {
  const std::string key = "12345678901234567890";
  for (const auto& v : kRfcVectors) {
    const auto expected = static_cast<std::uint32_t>(std::stoul(v.code));
    EXPECT_EQ(detail::codeAt(key, v.time), expected) << v.time;
    // The system clock counts nanoseconds in 64 bits: the year-2603 row lies
    // beyond what it can hold, so that one is checked on the key alone.
    if (v.time > std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count())
      continue;
    FixedClock clock(v.time);
    base::ScopedClock scoped(clock);
    auto code = ReturnCode(kRfcSecret);
    ASSERT_TRUE(code.ok()) << code.error().message();
    EXPECT_EQ(*code, expected) << v.time;
    auto ok = Check(kRfcSecret, v.code);
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(*ok) << v.time;
  }
}

TEST(Totp, CheckWantsSixDigitsOfTheCurrentStepOnly) {
  FixedClock clock(1234567890);  // code 005924
  base::ScopedClock scoped(clock);
  const struct {
    const char* typed;
    bool accepted;
  } cases[] = {
      {"005924", true},
      {"5924", false},     // leading zeros belong to the code
      {"05924", false},
      {" 005924", false},  // compared as typed
      {"0059240", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto ok = Check(kRfcSecret, c.typed);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, c.accepted) << '"' << c.typed << '"';
  }

  // The previous step's code (1234567860..1234567889) is refused.
  std::string previous;
  {
    FixedClock before(1234567889);
    base::ScopedClock s2(before);
    previous = std::to_string(*ReturnCode(kRfcSecret));
  }
  previous.insert(0, 6 - previous.size(), '0');
  ASSERT_NE(previous, "005924");
  EXPECT_FALSE(*Check(kRfcSecret, previous));
}

TEST(Totp, BlanksAndLetterCaseDoNotChangeTheCode) {
  FixedClock clock(59);
  base::ScopedClock scoped(clock);
  for (const char* secret : {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
                             " GeZdGnBvGy3TqOjQgEzDgNbVgY3tQoJq "}) {
    auto code = ReturnCode(secret);
    ASSERT_TRUE(code.ok()) << secret;
    EXPECT_EQ(*code, 287082u) << secret;
  }
}

TEST(Totp, SecretThatIsNotBase32IsAnErrorNotACrash) {
  for (const char* secret : {"GEZDGNB1", "GEZDGNB", "GEZDGNB=GEZDGNBV", "=======A", "MZXW6Y=="}) {
    auto code = ReturnCode(secret);
    ASSERT_FALSE(code.ok()) << secret;
    EXPECT_EQ(code.error().message().rfind("illegal base32 data at input byte ", 0), 0u) << code.error().message();
    EXPECT_FALSE(Check(secret, "000000").ok()) << secret;
  }
}

TEST(Totp, Base32DecodesTheRfc4648Vectors) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"MY======", "f"}, {"MZXQ====", "fo"}, {"MZXW6===", "foo"},
      {"MZXW6YQ=", "foob"}, {"MZXW6YTB", "fooba"}, {"MZXW6YTBOI======", "foobar"},
  };
  for (const auto& [text, plain] : cases) {
    auto got = detail::base32Decode(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, plain) << text;
  }
}

TEST(Totp, SecretsAreThirtyTwoLettersAndDecodeToTwentyBytes) {
  std::set<std::string> seen;
  std::set<char> letters;
  for (int i = 0; i < 200; ++i) {
    const auto s = CreateSecret();
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) {
      ASSERT_NE(detail::codes.find(c), std::string_view::npos) << s;
      letters.insert(c);
    }
    std::string upper = s;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    auto key = detail::base32Decode(upper);
    ASSERT_TRUE(key.ok()) << s;
    EXPECT_EQ(key->size(), 20u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 6400 draws reach every one of the 52 letters, lower case included.
  EXPECT_EQ(letters.size(), detail::codeLen);
  EXPECT_EQ(RandNewStr(0), "");
  EXPECT_EQ(RandNewStr(7).size(), 7u);
}

TEST(Totp, PendingSecretIsKeptUntilReplaced) {
  SetSecret("");
  const auto first = GetSecret();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(*GetSecret(), *first);
  const auto replacement = CreateSecret();
  SetSecret(replacement);
  EXPECT_EQ(*GetSecret(), replacement);
}

TEST(Totp, EnrolmentUriCarriesTheAccountTwiceUnescaped) {
  const std::string secret = "abcdefghijklmnopqrstuvwxyzABCDEF";
  EXPECT_EQ(Create("demo", secret),
            "otpauth://totp/tavrel-demo?secret=abcdefghijklmnopqrstuvwxyzABCDEF&issuer=demo");
  EXPECT_EQ(Create("张三 a&b", secret),
            "otpauth://totp/tavrel-张三 a&b?secret=abcdefghijklmnopqrstuvwxyzABCDEF&issuer=张三 a&b");
}

}  // namespace
}  // namespace tavrel::otp
