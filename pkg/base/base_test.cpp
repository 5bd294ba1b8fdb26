#include <gtest/gtest.h>

#include "pkg/base/clock.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/json_depth.hpp"
#include "pkg/base/utf8.hpp"

using namespace std::chrono_literals;

namespace tavrel::base {
namespace {

TEST(Duration, RendersLikeUsersSeeIt) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {850us, "850\u00b5s"},  {1500ns, "1.5\u00b5s"},
      {12500us, "12.5ms"},  {1ms, "1ms"},           {1200ms, "1.2s"},       {6s, "6s"},
      {90s, "1m30s"},       {3723s, "1h2m3s"},      {-1500ms, "-1.5s"},     {1h, "1h0m0s"},
      {1000000001ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

TEST(Errors, WrapPrefixesContextAndKeepsCause) {
  const errs::Error cause("dial tcp 127.0.0.1:1: connect: connection refused");
  const auto wrapped = errs::wrap("control pool dial", cause);
  EXPECT_EQ(wrapped.message(), "control pool dial: dial tcp 127.0.0.1:1: connect: connection refused");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), cause.message());
  EXPECT_TRUE(wrapped.contains("connection refused"));
  const auto twice = errs::wrap("send custom message", wrapped);
  EXPECT_EQ(twice.message(), "send custom message: " + wrapped.message());
}

TEST(Errors, ResultHoldsValueOrError) {
  errs::Result<int> good(7);
  errs::Result<int> bad(errs::Error("nope"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

TEST(Clock, TestClockPinsTimeAndShrinksWaits) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1111111109));
  TestClock test(start, 100);
  {
    ScopedClock scoped(test);
    EXPECT_LT(clock().now() - start, 5s);
    EXPECT_EQ(clock().waitFor(15s), 150ms);
  }
  EXPECT_EQ(clock().waitFor(15s), 15s);
}

// Expected texts made with Python 3: bytes.decode("utf-8", "replace").encode(),
// which replaces maximal ill-formed subsequences as the Unicode standard
// recommends.
TEST(Utf8, BrokenSequencesBecomeOneReplacementEach) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xe4\xb8\xad\xe6\x96\x87\xffok", "\xe4\xb8\xad\xe6\x96\x87\xef\xbf\xbdok"},
      // "微软雅黑" in GBK: one pair happens to be UTF-8.
      {"\xce\xa2\xc8\xed\xd1\xc5\xba\xda", "\xce\xa2\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xc5\xba\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                          // overlong
      {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},           // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},           // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xe4\xb8", "\xef\xbf\xbd"},                                        // cut short at the end
      {"\xe4\xb8" "A", "\xef\xbf\xbd" "A"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf5\xff", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a\xc3\xa9\xc3", "a\xc3\xa9\xef\xbf\xbd"},
      {std::string_view("nul\0byte", 8), std::string_view("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toValidUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(isValidUtf8(toValidUtf8(c.in))) << c.in;
    const Utf8Text text(c.in);
    EXPECT_EQ(text.view(), c.out);
    EXPECT_EQ(text.mended(), c.in != c.out);
  }
}

TEST(JsonDepth, CountsOnlyStructuralBrackets) {
  const std::string deep = std::string(3, '[') + std::string(3, ']');
  const struct {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"{}", 1, true},
      {"[]", 0, false},
      {deep, 3, true},
      {deep, 2, false},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"(["[[[[", "{{{{"])", 1, true},           // brackets inside strings
      {R"(["\"[[[[", "\\", "{{"])", 1, true},   // escaped quote and backslash stay inside
      {R"(["\\"[[)", 2, false},                  // the string ends after an escaped backslash
      {"]]]]][[", 2, true},                       // stray closers do not lend depth
      {std::string(4u << 20, '['), kMaxJsonDepth, false},
      {std::string(kMaxJsonDepth, '['), kMaxJsonDepth, true},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDepthWithin(c.text, c.limit), c.within) << c.text.substr(0, 40) << " / " << c.limit;
}

}  // namespace
}  // namespace tavrel::base
