/*
 * Exercises the JSON record decoder and encoder with two small records, one nested in the other as
 * a list element and as an optional. The decoding cases pass text through decodeRecordText and
 * then check both the returned error and the members, because a failed decode still fills what it
 * can. The last case goes through StructToPB, which turns its source into JSON and decodes that
 * into the destination.
 */
#include "client-api/utils/record.hpp"

#include <gtest/gtest.h>

namespace tavrel::utils {
namespace {

struct Item {
  std::string Name;
  int Port = 0;
  static constexpr auto jsonFields() { return std::make_tuple(field("name", &Item::Name), field("port", &Item::Port)); }
};

struct Sample {
  std::string Text;
  bool Flag = false;
  // One byte wide, so 300 is a whole number that still exceeds the maximum of 127 and reaches the
  // range check.
  std::int8_t Small = 0;
  std::int64_t Big = 0;
  double Real = 0;
  std::vector<Item> Items;
  std::optional<Item> Extra;
  nlohmann::json Any;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("text", &Sample::Text), field("flag", &Sample::Flag), field("small", &Sample::Small),
                           field("big", &Sample::Big), field("real", &Sample::Real), field("items", &Sample::Items),
                           field("extra", &Sample::Extra), field("any", &Sample::Any));
  }
};

TEST(Record, KeysMatchWithoutCaseUnknownKeysIgnored) {
  Sample s;
  auto err = decodeRecordText(
      R"({"TEXT":"t","Flag":true,"small":-5,"big":9007199254740993,"real":1.5,
          "items":[{"NAME":"a","port":1},{"name":"b"}],"extra":{"port":7},"any":[1,"x"],"unknown":{"deep":[1]}})",
      s);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(s.Text, "t");
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Small, -5);
  // This is 2^53 + 1, which a double cannot hold, so the check fails if the value ever passes
  // through floating point.
  EXPECT_EQ(s.Big, 9007199254740993);
  EXPECT_EQ(s.Real, 1.5);
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items[0].Name, "a");
  // The second element has no port key and keeps the default of a newly added Item.
  EXPECT_EQ(s.Items[1].Port, 0);
  ASSERT_TRUE(s.Extra);
  EXPECT_EQ(s.Extra->Port, 7);
  EXPECT_EQ(s.Any, nlohmann::json::parse(R"([1,"x"])"));
}

TEST(Record, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  Sample s;
  // The bytes ce a2 form a valid sequence and stay. Neither c8 nor ed is followed by a
  // continuation byte, so each becomes its own U+FFFD, and the closing quote after ed must
  // survive.
  auto err = decodeRecordText("{\"text\":\"\xce\xa2\xc8\xed\",\"items\":[{\"name\":\"\xff\"}],\"flag\":true}", s);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(s.Text, "\xce\xa2\xef\xbf\xbd\xef\xbf\xbd");
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].Name, "\xef\xbf\xbd");
  EXPECT_TRUE(s.Flag);
}

TEST(Record, AnExactKeyWinsOverACaseVariant) {
  Item i;
  ASSERT_FALSE(decodeRecordText(R"({"name":"exact","NAME":"folded"})", i));
  EXPECT_EQ(i.Name, "exact");
}

TEST(Record, AbsentKeysAndNullKeepTheMemberNullEmptiesListsAndOptionals) {
  Sample s;
  // The members start filled, so that a kept value and an emptied one can both be told from the
  // defaults.
  s.Text = "kept";
  s.Items = {Item{"x", 1}};
  s.Extra = Item{"y", 2};
  ASSERT_FALSE(decodeRecordText(R"({"text":null,"items":null,"extra":null})", s));
  EXPECT_EQ(s.Text, "kept");
  EXPECT_TRUE(s.Items.empty());
  EXPECT_FALSE(s.Extra);
}

TEST(Record, WrongTypesNameTheFieldAndBothTypesOtherMembersStillFilled) {
  // Elements add no index to the path, hence items.port. In the last row real and text are both
  // wrong, and only the error met first, for real, is kept.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"text":5,"flag":true})", R"(cannot decode number 5 into field "text" of type string)"},
      {R"({"small":300,"flag":true})", R"(cannot decode number 300 into field "small" of type int8)"},
      {R"({"small":1.5,"flag":true})", R"(cannot decode number 1.5 into field "small" of type int8)"},
      {R"({"big":"12","flag":true})", R"(cannot decode string into field "big" of type int64)"},
      {R"({"items":[{"port":"80"}],"flag":true})", R"(cannot decode string into field "items.port" of type int32)"},
      {R"({"items":{},"flag":true})", R"(cannot decode object into field "items" of type []object)"},
      {R"({"flag":true,"real":"x","text":[]})", R"(cannot decode string into field "real" of type float64)"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so a flag set by an earlier row cannot hide a failure.
    Sample s;
    auto err = decodeRecordText(c.json, s);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err->message(), c.error) << c.json;
    EXPECT_TRUE(s.Flag) << c.json;
  }
  Sample s;
  // At the top level the path is empty, so the message says record instead of naming a field.
  auto top = decodeRecordText("[1]", s);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->message(), "cannot decode array into record of type object");
  auto broken = decodeRecordText("{", s);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->message(), "invalid JSON text");
}

TEST(Record, EncodesMembersInDeclarationOrder) {
  Item i{"n", 5};
  EXPECT_EQ(encodeRecord(i).dump(), R"({"name":"n","port":5})");
}

TEST(StructToPB, CopiesThroughJsonAndNullEmptiesAnOptionalDestination) {
  Item dest;
  ASSERT_FALSE(StructToPB(nlohmann::json::parse(R"({"Name":"a","port":3,"other":1})"), dest));
  EXPECT_EQ(dest.Name, "a");
  EXPECT_EQ(dest.Port, 3);

  Item copy;
  // A record as source is encoded first, unlike the JSON value above, which is used directly.
  ASSERT_FALSE(StructToPB(dest, copy));
  EXPECT_EQ(copy.Name, "a");

  std::optional<Item> maybe = Item{"x", 1};
  ASSERT_FALSE(StructToPB(nlohmann::json(), maybe));
  EXPECT_FALSE(maybe);

  Item partial;
  auto err = StructToPB(nlohmann::json::parse(R"({"name":"b","port":"x"})"), partial);
  ASSERT_TRUE(err);
  EXPECT_EQ(partial.Name, "b");
}

}  // namespace
}  // namespace tavrel::utils
