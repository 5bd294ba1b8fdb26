#include "pkg/wirelace/utils/types/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pkg/wirelace/utils/types/json_text.hpp"

namespace tavrel::types {
namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

struct Row {
  const char* name;
  Any in;
  std::int64_t i;
  std::int8_t i8;
  std::int32_t i32;
  std::int64_t i64;
  bool b;
};

// One row per input: what each integer converter and Bool make of it.
TEST(LenientConverters, IntegerAndBoolTable) {
  const Row rows[] = {
      {"absent", Any(), 0, 0, 0, 0, false},
      {"true", Any(true), 1, 1, 1, 1, true},
      {"false", Any(false), 0, 0, 0, 0, false},
      {"JSON 12", Any(12.0), 12, 12, 12, 12, true},
      {"JSON 12.9", Any(12.9), 12, 12, 12, 12, true},
      {"JSON -12.9", Any(-12.9), -12, -12, -12, -12, false},
      {"JSON 0.9", Any(0.9), 0, 0, 0, 0, false},
      {"JSON 2", Any(2.0), 2, 2, 2, 2, true},
      {"JSON -1", Any(-1.0), -1, -1, -1, -1, false},
      {"JSON 300", Any(300.0), 300, 127, 300, 300, true},
      {"JSON -300", Any(-300.0), -300, -128, -300, -300, false},
      {"JSON 1e300", Any(1e300), kMax64, 127, kMax32, kMax64, true},
      {"JSON -1e300", Any(-1e300), kMin64, -128, kMin32, kMin64, false},
      {"JSON 2^63 exactly", Any(9223372036854775808.0), kMax64, 127, kMax32, kMax64, true},
      {"JSON 3e9", Any(3e9), 3000000000, 127, kMax32, 3000000000, true},
      {"float32 2.5", Any(2.5f), 2, 2, 2, 2, true},
      {"NaN", Any(std::nan("")), 0, 0, 0, 0, false},
      {"int8 -5", Any(std::int8_t{-5}), -5, -5, -5, -5, false},
      {"int 3000000000", Any(3000000000L), 3000000000, 127, kMax32, 3000000000, true},
      {"int64 min", Any::int64(kMin64), kMin64, -128, kMin32, kMin64, false},
      {"uint8 200", Any(std::uint8_t{200}), 200, 127, 200, 200, true},
      {"uint32 4000000000", Any(4000000000U), 4000000000, 127, kMax32, 4000000000, true},
      {"uint64 max", Any::uint64(std::numeric_limits<std::uint64_t>::max()), kMax64, 127, kMax32, kMax64, true},
      {"text 1", Any("1"), 1, 1, 1, 1, true},
      {"text -7", Any("-7"), -7, -7, -7, -7, false},
      {"text +5", Any("+5"), 5, 5, 5, 5, true},
      {"text 12.9", Any("12.9"), 12, 12, 12, 12, true},
      {"text 12abc", Any("12abc"), 0, 0, 0, 0, false},
      {"text 1e3", Any("1e3"), 1000, 127, 1000, 1000, true},
      {"text blanks", Any(" 12 "), 0, 0, 0, 0, false},
      {"text empty", Any(""), 0, 0, 0, 0, false},
      {"text yes", Any("yes"), 0, 0, 0, 0, false},
      {"text true", Any("true"), 0, 0, 0, 0, false},
      {"text 300", Any("300"), 300, 127, 300, 300, true},
      {"text -300", Any("-300"), -300, -128, -300, -300, false},
      {"text 3000000000", Any("3000000000"), 3000000000, 127, kMax32, 3000000000, true},
      {"text -2147483649", Any("-2147483649"), -2147483649, -128, kMin32, -2147483649, false},
      {"text 2147483649", Any("2147483649"), 2147483649, 127, kMax32, 2147483649, true},
      // Beyond the 32-bit float range parse 1 fails (0); parse 2 reads the float and clamps.
      {"text 1e300", Any("1e300"), 0, 127, 0, kMax64, true},
      {"text 99999999999999999999", Any("99999999999999999999"), kMax64, 127, kMax32, kMax64, true},
      {"text 16777217.9 (32-bit float precision)", Any("16777217.9"), 16777218, 127, 16777218, 16777217, true},
      {"bytes 42", Any(ByteString{"42"}), 42, 42, 42, 42, true},
      {"named int", Any::named("State", Any(7)), 7, 7, 7, 7, true},
      {"named float", Any::named("Ratio", Any(-3.7)), -3, -3, -3, -3, false},
      {"named uint 200", Any::named("Code", Any(std::uint16_t{200})), 200, 127, 200, 200, true},
      {"named bool", Any::named("Flag", Any(true)), 0, 0, 0, 0, false},
      {"named text", Any::named("Label", Any("5")), 0, 0, 0, 0, false},
      {"map", Any(std::make_shared<Object>(Object{{"a", Any(1)}})), 0, 0, 0, 0, false},
      {"list", Any(List{Any(1)}), 0, 0, 0, 0, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Int(r.in), r.i) << r.name;
    EXPECT_EQ(Int8(r.in), r.i8) << r.name;
    EXPECT_EQ(Int32(r.in), r.i32) << r.name;
    EXPECT_EQ(Int64(r.in), r.i64) << r.name;
    EXPECT_EQ(Bool(r.in), r.b) << r.name;
  }
}

TEST(LenientConverters, StringTable) {
  const std::pair<Any, std::string> rows[] = {
      {Any(), ""},
      {Any("text"), "text"},
      {Any(ByteString{"bytes"}), "bytes"},
      {Any(true), "true"},
      {Any(false), "false"},
      {Any(1234567), "1234567"},
      {Any(-42), "-42"},
      {Any::int64(kMin64), "-9223372036854775808"},
      {Any::uint64(18446744073709551615ULL), "18446744073709551615"},
      {Any(12.0), "12"},
      {Any(0.5), "0.5"},
      {Any(123456.0), "123456"},
      {Any(1234567.0), "1.234567e+06"},
      {Any(0.00001), "1e-05"},
      {Any(0.0001), "0.0001"},
      {Any(-0.000123), "-0.000123"},
      {Any(1e21), "1e+21"},
      {Any(1e100), "1e+100"},
      {Any(0.1 + 0.2), "0.30000000000000004"},
      {Any(0.0), "0"},
      {Any(100000.0), "100000"},
      {Any(999999.5), "999999.5"},
      {Any(1000000.0), "1e+06"},
      {Any(0.1f), "0.1"},  // shortest for the 32-bit float, not 0.10000000149011612
      {Any(16777216.0f), "1.6777216e+07"},
      {Any(std::nan("")), "NaN"},
      {Any(-INFINITY), "-Inf"},
      {Any::named("State", Any(3)), "3"},
      {Any(List{Any(1), Any("a")}), "[1 a]"},
      {Any(std::make_shared<Object>(Object{{"b", Any(2.0)}, {"a", Any("x")}})), "map[a:x b:2]"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(String(in), want) << want;
}

TEST(LenientConverters, IntegerKindsAreKept) {
  EXPECT_EQ(Any(1).kind(), Kind::Int32);
  EXPECT_EQ(Any(1L).kind(), Kind::Int);
  EXPECT_EQ(Any(1LL).kind(), Kind::Int64);
  EXPECT_EQ(Any(std::int16_t{1}).kind(), Kind::Int16);
  EXPECT_EQ(Any(1U).kind(), Kind::Uint32);
  EXPECT_EQ(Any(1UL).kind(), Kind::Uint);
  EXPECT_EQ(Any(1.0f).kind(), Kind::Float32);
  EXPECT_EQ(Any(1.0).kind(), Kind::Float64);
  EXPECT_EQ(Any::named("A", Any::named("B", Any(1))).namedValue().value.kind(), Kind::Int32);
}

TEST(WireJsonText, StringsAndFloats) {
  std::string s;
  appendJSONString(s, "a<b>&\"\\\n\t\x01 \xe2\x80\xa8 ok \xff end");
  EXPECT_EQ(s, R"("a\u003cb\u003e\u0026\"\\\n\t\u0001 \u2028 ok \ufffd end")");
  const std::pair<double, std::string> rows[] = {{12.0, "12"},    {0.5, "0.5"},     {1234567.0, "1234567"},
                                                 {1e20, "100000000000000000000"}, {1e21, "1e+21"},
                                                 {0.000001, "0.000001"},          {0.0000001, "1e-7"},
                                                 {-1.5e-10, "-1.5e-10"},          {0.0, "0"}};
  for (const auto& [v, want] : rows) {
    std::string out;
    ASSERT_TRUE(appendJSONFloat(out, v));
    EXPECT_EQ(out, want);
  }
  std::string out;
  EXPECT_FALSE(appendJSONFloat(out, std::nan("")));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tavrel::types
