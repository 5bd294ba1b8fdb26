/*
 * Pins down how body text becomes a record: key matching, zero values, the wording of failures,
 * what survives a failure and how broken UTF-8 is mended. Two local records, one nested in a list
 * of the other, cover the field types, and WssReqMsg is the envelope used for requests. The tests
 * call decodeBody where a failure loses the record, and decodeInto where the partly filled record
 * is itself inspected.
 */
#include "client-api/internal/hander/body_decoder.hpp"

#include <gtest/gtest.h>

#include "client-api/internal/hander/dto.hpp"

namespace tavrel::hander {
namespace {

struct AppInfo {
  std::string name;
  std::string version;
  static constexpr std::string_view recordName = "AppInfo";
  static constexpr auto fields() {
    return std::tuple{field("name", &AppInfo::name), field("version", &AppInfo::version)};
  }
};

// Has a field for each kind of value under test. The list is registered as "AppList" while the
// texts below send "appList", which shows that failures quote the registered spelling and not the
// one received.
struct Sample {
  std::string ip;
  int port = 0;
  bool enabled = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::vector<AppInfo> appList;
  Json extra;
  static constexpr std::string_view recordName = "Sample";
  static constexpr auto fields() {
    return std::tuple{field("ip", &Sample::ip),         field("port", &Sample::port),   field("enabled", &Sample::enabled),
                      field("ratio", &Sample::ratio),   field("tags", &Sample::tags),   field("AppList", &Sample::appList),
                      field("extra", &Sample::extra)};
  }
};

TEST(BodyDecoder, MatchesKeysWithoutCaseAndIgnoresUnknown) {
  auto s = decodeBody<Sample>(
      R"({"IP":"10.1.2.3","Port":443,"ENABLED":true,"ratio":0.5,"tags":["a","b"],)"
      R"("appList":[{"NAME":"x","version":"1"}],"extra":{"k":[1]},"unknown":{"deep":1}})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->ip, "10.1.2.3");
  EXPECT_EQ(s->port, 443);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->ratio, 0.5);
  EXPECT_EQ(s->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s->appList.size(), 1u);
  EXPECT_EQ(s->appList[0].name, "x");
  // A Json field takes the value as it is, whatever its shape.
  EXPECT_EQ(s->extra.dump(), R"({"k":[1]})");
}

TEST(BodyDecoder, AbsentAndNullKeysLeaveZeroValues) {
  // A bare null is accepted as a whole body too: decodeParsedInto returns without a failure before
  // it asks for an object.
  for (const char* text : {"{}", R"({"ip":null,"port":null})", "null"}) {
    auto s = decodeBody<Sample>(text);
    ASSERT_TRUE(s.ok()) << text;
    EXPECT_EQ(s->ip, "") << text;
    EXPECT_EQ(s->port, 0) << text;
    EXPECT_TRUE(s->extra.is_null()) << text;
  }
}

TEST(BodyDecoder, WrongTypeNamesFieldAndBothTypes) {
  // Numbers are quoted with their value, other kinds by kind alone. A path starts at the innermost
  // record, so a bad name inside the list reads AppInfo.name, whereas an element that is no object
  // is reported against the list field with the element's type. 4294967296 is 2^32, which a plain
  // narrowing to 32 bits would turn into 0; the range check makes it a failure instead.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"port":"443"})", "json: cannot unmarshal string into field Sample.port of type int32"},
      {R"({"ip":12})", "json: cannot unmarshal number 12 into field Sample.ip of type string"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into field Sample.port of type int32"},
      {R"({"port":4294967296})", "json: cannot unmarshal number 4294967296 into field Sample.port of type int32"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into field Sample.enabled of type bool"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Sample.tags of type []string"},
      {R"({"appList":[{"name":1}]})", "json: cannot unmarshal number 1 into field AppInfo.name of type string"},
      {R"({"appList":[1]})", "json: cannot unmarshal number 1 into field Sample.AppList of type AppInfo"},
      {"[1]", "json: cannot unmarshal array into value of type Sample"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto s = decodeBody<Sample>(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().message(), c.message) << c.text;
  }
}

TEST(BodyDecoder, KeepsWhatCouldBeReadAfterATypeError) {
  Sample s;
  // Both port and enabled have the wrong type, but only the first failure is kept; ip and tags
  // come after it and are still read.
  auto e = decodeInto(R"({"port":"x","ip":"1.1.1.1","enabled":"no","tags":["t"]})", s);
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->message().find("Sample.port"), std::string::npos);  // the first failure is reported
  EXPECT_EQ(s.ip, "1.1.1.1");
  EXPECT_EQ(s.tags, std::vector<std::string>{"t"});
}

TEST(BodyDecoder, TextThatIsNotJsonLeavesTheRecordAlone) {
  Sample s;
  s.ip = "before";
  auto e = decodeInto("not json", s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(s.ip, "before");
}

TEST(BodyDecoder, RequestEnvelopeKeys) {
  WssReqMsg m;
  // The returned value is the failure, so false means the text was decoded. Body stays a text
  // holding JSON, with one level of escaping removed.
  EXPECT_FALSE(decodeInto(R"({"METHOD":"DllVersion","REQID":"r","BODY":"{\"a\":1}","x":[]})", m));
  EXPECT_EQ(m.Method, "DllVersion");
  EXPECT_EQ(m.ReqId, "r");
  EXPECT_EQ(m.Body, R"({"a":1})");

  // A body sent as an object instead of a text fails, but method and reqId are kept.
  WssReqMsg partial;
  // The wrong type sits in the last key here, but the order does not matter, since decoding goes
  // on past a mismatch.
  EXPECT_TRUE(decodeInto(R"({"method":"DllVersion","reqId":"r2","body":{}})", partial).has_value());
  EXPECT_EQ(partial.Method, "DllVersion");
  EXPECT_EQ(partial.ReqId, "r2");
}

TEST(BodyDecoder, BrokenUtf8InOneMemberKeepsMethodAndReqId) {
  // One byte of the body is not UTF-8: the envelope still reads, so the
  // reply can be matched to its request.
  WssReqMsg m;
  EXPECT_FALSE(decodeInto("{\"method\":\"ServerAdd\",\"reqId\":\"r3\",\"body\":\"{\\\"desc\\\":\\\"caf\xe9\\\"}\"}", m));
  EXPECT_EQ(m.Method, "ServerAdd");
  EXPECT_EQ(m.ReqId, "r3");
  EXPECT_EQ(m.Body, "{\"desc\":\"caf\xef\xbf\xbd\"}");

  Sample s;
  // Each broken byte is replaced on its own: 0xff gives one U+FFFD, and the pair 0xc0 0xaf gives
  // two.
  EXPECT_FALSE(decodeInto("{\"ip\":\"a\xff\",\"tags\":[\"\xc0\xaf\"]}", s));
  EXPECT_EQ(s.ip, "a\xef\xbf\xbd");
  EXPECT_EQ(s.tags, std::vector<std::string>{"\xef\xbf\xbd\xef\xbf\xbd"});
}

}  // namespace
}  // namespace tavrel::hander
