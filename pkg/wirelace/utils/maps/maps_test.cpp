/*
 * Checks the Map API from decoding through getters, copying, merging and deletion to encoding.
 * Each test builds its own maps, so none depends on another's state or order. Several cases pin
 * where entries are shared and where they are copied, which callers can observe.
 */
#include "pkg/wirelace/utils/maps/maps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tavrel::maps {
namespace {

using types::Kind;

TEST(MapDecode, JsonKindsBecomeLooseValues) {
  auto m = DecodeJSON(R"({"n":12,"big":18446744073709551615,"f":1234567,"s":"x","t":true,"z":null,
                          "o":{"k":[1,"2",{"d":3}]},"l":[]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Get("n").kind(), Kind::Float64);
  EXPECT_EQ(m->Get("big").kind(), Kind::Float64);
  // Text conversion switches to exponent form here, while AsJSON writes the same number as
  // 1234567.
  EXPECT_EQ(m->GetString("f"), "1.234567e+06");
  EXPECT_EQ(m->GetInt64("n"), 12);
  EXPECT_EQ(m->GetString("s"), "x");
  EXPECT_TRUE(m->GetBool("t"));
  // A null member counts as present, so only Has tells it from a missing key.
  EXPECT_TRUE(m->Has("z"));
  EXPECT_TRUE(m->Get("z").isAbsent());
  EXPECT_EQ(m->Len(), 8u);
  auto inner = m->GetMap("o").GetSlice("k");
  ASSERT_EQ(inner.size(), 3u);
  // The element is the text "2"; the lenient converter reads it as a number.
  EXPECT_EQ(types::Int(inner[1]), 2);
  EXPECT_EQ(inner[2].kind(), Kind::Map);
}

TEST(MapDecode, NullArraysScalarsAndErrors) {
  auto null = DecodeJSON("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->IsNull());
  EXPECT_EQ(null->Len(), 0u);
  EXPECT_EQ(null->GetString("a"), "");
  auto empty = DecodeJSON(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->IsNull());
  EXPECT_EQ(empty->Len(), 0u);
  // Covers non-object roots, empty and unclosed text, trailing text, a number beyond the range of
  // a double, and single quotes.
  for (const char* bad : {"[1,2]", "12", "\"s\"", "true", "", "{", "{\"a\":1} x", "{\"a\":1e400}", "{'a':1}"})
    EXPECT_FALSE(DecodeJSON(bad)) << bad;
  // Nesting is bounded so hostile input cannot exhaust the stack.
  std::string deep(5000, '[');
  // The brackets are balanced, so depth alone can cause the refusal: one object holding 5000
  // nested arrays.
  deep = "{\"a\":" + deep + std::string(5000, ']') + "}";
  auto d = DecodeJSON(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "json: exceeded max depth");
  auto dup = DecodeJSON(R"({"a":1,"a":2})");
  EXPECT_EQ(dup->GetInt("a"), 2);
}

TEST(MapDecode, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // "微软" in GBK inside one member, a lone 0xFF in a key: the rest of the
  // reply reads as sent, the broken bytes as U+FFFD (one per broken sequence).
  auto m = DecodeJSON("{\"name\":\"\xce\xa2\xc8\xed\",\"k\xff\":1,\"code\":0,\"list\":[\"ok\",\"\xe4\xb8\"]}");
  ASSERT_TRUE(m) << m.error().message();
  // CE A2 is a well-formed two-byte sequence and survives. C8 lacks a continuation byte, and so
  // does ED, which gives two replacements.
  EXPECT_EQ(m->GetString("name"), "\xce\xa2\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(m->GetInt("k\xef\xbf\xbd"), 1);
  EXPECT_EQ(m->GetInt("code"), 0);
  auto list = m->GetSlice("list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(types::String(list[0]), "ok");
  // E4 B8 is a three-byte sequence cut short; both bytes together give one replacement.
  EXPECT_EQ(types::String(list[1]), "\xef\xbf\xbd");
  // Broken bytes outside a text are still no JSON.
  EXPECT_FALSE(DecodeJSON("{\"a\":1}\xff"));
}

TEST(MapGetters, MissingAndMistypedKeysReadAsZero) {
  auto m = *DecodeJSON(R"({"list":[1],"map":{"a":1},"num":"7"})");
  EXPECT_TRUE(m.GetMap("list").IsNull());
  EXPECT_TRUE(m.GetMap("missing").IsNull());
  EXPECT_TRUE(m.GetSlice("map").empty());
  EXPECT_TRUE(m.GetSlice("missing").empty());
  EXPECT_EQ(m.GetInt64("missing"), 0);
  EXPECT_FALSE(m.GetBool("missing"));
  EXPECT_EQ(m.GetString("missing"), "");
  EXPECT_EQ(m.GetInt32("num"), 7);
  Map nullMap;
  // A null map must answer getters just as an empty one does.
  EXPECT_TRUE(nullMap.GetMap("x").IsNull());
  EXPECT_EQ(nullMap.GetInt("x"), 0);
}

TEST(MapCopies, GetMapAndGetSliceCopyShallowly) {
  auto m = *DecodeJSON(R"({"o":{"a":1,"n":{"deep":1}},"l":[1,2]})");
  Map copy = m.GetMap("o");
  copy.Set("a", Any(99));
  copy.Delete("n");
  // Set and Delete worked on the copy's own entries, so the original still has both members.
  EXPECT_EQ(m.GetMap("o").GetInt("a"), 1);
  EXPECT_EQ(m.GetMap("o").Len(), 2u);
  // Nested containers are shared, not copied.
  Map n1 = m.GetMap("o");
  // Wrapping the inner object pointer in a Map gives a second handle to the same entries, so this
  // write reaches m.
  Map(n1.Get("n").object()).Set("deep", Any(2));
  EXPECT_EQ(m.GetMap("o").GetMap("n").GetInt("deep"), 2);
  auto slice = m.GetSlice("l");
  slice.resize(3);
  EXPECT_EQ(m.GetSlice("l").size(), 2u);
}

TEST(MapNew, MergesMapsSkipsOthersAndStringifiesKeys) {
  Map a{{"x", Any(1)}, {"y", Any(2)}};
  auto keyed = std::make_shared<types::KeyedMap>(types::KeyedMap{{Any(7), Any("seven")}, {Any(1.5), Any("f")}});
  Map m = NewMap(Any(a), Any(), Any("not a map"), Any(keyed), Any(Map{{"x", Any(10)}}));
  // The keys are x, y, 7 and 1.5; the absent value and the text add nothing.
  EXPECT_EQ(m.Len(), 4u);
  EXPECT_EQ(m.GetInt("x"), 10);  // later argument wins
  EXPECT_EQ(m.GetString("7"), "seven");
  EXPECT_EQ(m.GetString("1.5"), "f");
  EXPECT_EQ(NewMap().Len(), 0u);
  EXPECT_FALSE(NewMap().IsNull());
}

TEST(MapAsJson, SortedCompactEscapedWireText) {
  // The expected text shows sorted keys, 12.0 written as 12, the named value written as its bare
  // 5, and a long base64 case: 01 02 03 gives AQID and 04 gives BA==.
  Map env{{"os", Any("win")}};
  Map m{{"sn", Any("S<1>&")}, {"env", Any(env)}, {"state", Any(3L)}, {"ratio", Any(0.5)}, {"n", Any(12.0)},
        {"big", Any(1234567.0)}, {"nil", Any()}, {"list", Any(types::List{Any(true), Any("b")})},
        {"raw", Any(types::ByteString{"\x01\x02\x03\x04"})}, {"named", Any::named("Level", Any(std::uint8_t{5}))}};
  EXPECT_EQ(m.AsJSON(),
            R"({"big":1234567,"env":{"os":"win"},"list":[true,"b"],"n":12,"named":5,"nil":null,"ratio":0.5,)"
            R"("raw":"AQIDBA==","sn":"S\u003c1\u003e\u0026","state":3})");
  EXPECT_EQ(NewMap().AsJSON(), "{}");
  // A null Map carries a null pointer, which is written as null, unlike the empty map above.
  EXPECT_EQ(Map().AsJSON(), "null");
  // Values without a JSON form make the whole result empty.
  EXPECT_EQ((Map{{"bad", Any(std::nan(""))}}).AsJSON(), "");
  // Only text and integer keys have a JSON form, so one boolean key empties the result.
  auto boolKeyed = std::make_shared<types::KeyedMap>(types::KeyedMap{{Any(true), Any(1)}});
  EXPECT_EQ((Map{{"k", Any(boolKeyed)}}).AsJSON(), "");
  // A map that holds itself is refused instead of recursing forever.
  Map self{{"a", Any(1)}};
  // The stored value shares self's entries, which closes the cycle; encoding ends when the depth
  // passes kMaxDepth.
  self.Set("me", Any(self));
  EXPECT_EQ(self.AsJSON(), "");
  self.Delete("me");  // break the cycle so the test does not leak
}

TEST(MapAsJson, DecodeThenEncodeKeepsValues) {
  // The keys are already sorted and the numbers in their written form, so the round trip is exact.
  // U+2028 is decoded to the character and escaped again.
  const std::string text = R"({"a":[1,2.5,"x",null,{"b":false}],"c":1e-7,"d":"\u2028"})";
  auto m = DecodeJSON(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->AsJSON(), text);
}

TEST(MapDelete, RemovesGivenKeysIgnoresMissing) {
  Map m{{"a", Any(1)}, {"b", Any(2)}, {"c", Any(3)}};
  // Literals and strings can be mixed, as each argument is converted to a string_view.
  m.Delete("a", std::string("c"), "zz");
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_TRUE(m.Has("b"));
  Map null;
  // Deleting from a null map does not create entries, as Set would.
  null.Delete("a");
  EXPECT_TRUE(null.IsNull());
}

}  // namespace
}  // namespace tavrel::maps
