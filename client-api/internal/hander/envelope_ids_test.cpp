/*
 * Checks that the method and reqId can be recovered from envelopes that fail to parse, and that
 * the scanner and the real decoder agree on envelopes that do parse. A last test fixes the
 * decoder's nesting limit, one of the reasons an envelope can fail as a whole.
 */
#include "client-api/internal/hander/envelope_ids.hpp"

#include <gtest/gtest.h>

#include <string>

#include "client-api/internal/hander/dto.hpp"

namespace tavrel::hander {
namespace {

TEST(EnvelopeIds, ReadsMethodAndReqIdOfTextsThatDoNotParse) {
  // One byte over the limit, so the value must be dropped whole, not cut to 256.
  const std::string longId(kMaxEnvelopeIdBytes + 1, 'i');
  const struct {
    const char* what;
    // A std::string and not a pointer, since some rows are joined at run time, one with 100000
    // open brackets.
    std::string text;
    const char* method;
    const char* reqId;
  } cases[] = {
      {"lone surrogate in the body", R"({"method":"ServerList","reqId":"r1","body":"\ud800"})", "ServerList", "r1"},
      {"number past every float", R"({"method":"A","reqId":"r2","n":1e400,"body":"{}"})", "A", "r2"},
      {"nesting left open", R"({"reqId":"r3","method":"A","x":[[{"b":[)", "A", "r3"},
      {"deep after the ids", R"({"method":"A","reqId":"r4","x":)" + std::string(100000, '['), "A", "r4"},
      {"keys in any case, members between", R"( { "REQID" : "r5" , "x":{"method":"inner"}, "Method":"A" , "n":1e400})", "A", "r5"},
      {"the last member of a name wins", R"({"method":"A","method":"B","reqId":"r6","x":1e400})", "B", "r6"},
      {"escapes", R"({"method":"A\u00e9\ud83d\ude00\"\\","reqId":"r\/7","x":1e400})", "A\u00e9\U0001F600\"\\", "r/7"},
      {"strings holding brackets and quotes", R"({"body":"[[{\"method\":\"no\"","method":"A","reqId":"r8",)", "A", "r8"},
      {"a method that is not a string", R"({"method":12,"reqId":"r9","x":1e400})", "", "r9"},
      {"a broken escape in the method", R"({"method":"A\ud800","reqId":"r10","x":1e400})", "", "r10"},
      {"a bad escape in reqId", R"({"method":"A","reqId":"r\q","x":1e400})", "A", ""},
      {"a value too long", R"({"method":"A","reqId":")" + longId + R"(","x":1e400})", "A", ""},
      {"text ends inside reqId", R"({"method":"A","reqId":"r1)", "A", ""},
      {"text ends after a key", R"({"method":"A","reqId")", "A", ""},
      {"not an object", R"(["method","A"])", "", ""},
      {"an array holding the ids", R"([{"method":"A","reqId":"r"}])", "", ""},
      {"empty", "", "", ""},
      {"a stray closer", R"({"method":"A","x":]],"reqId":"r"})", "A", ""},
      {"bytes that are not UTF-8", "{\"method\":\"A\xff\xfe" "B\",\"reqId\":\"r\xc3\",\"x\";", "A\uFFFD\uFFFDB", "r\uFFFD"},
  };
  for (const auto& c : cases) {
    const auto ids = scanEnvelopeIds(c.text);
    EXPECT_EQ(ids.method, c.method) << c.what;
    EXPECT_EQ(ids.reqId, c.reqId) << c.what;
  }
}

TEST(EnvelopeIds, AgreesWithTheDecoderOnEnvelopesThatParse) {
  for (const char* text : {R"({"method":"ServerList","reqId":"r1","body":"{}"})",
                           R"({"BODY":"{\"a\":[1,2]}","ReqId":"\u0072\u0031","METHOD":"x"})",
                           R"({"method":"A","method":"B","reqId":"r","reqid":"s"})",
                           R"({"x":{"method":"no","reqId":"no"},"method":"A","reqId":"r"})"}) {
    WssReqMsg decoded;
    // False means that no error came back; the comparison makes sense only for a text the decoder
    // accepts.
    ASSERT_FALSE(decodeInto(text, decoded)) << text;
    const auto ids = scanEnvelopeIds(text);
    EXPECT_EQ(ids.method, decoded.Method) << text;
    EXPECT_EQ(ids.reqId, decoded.ReqId) << text;
  }
}

// The smallest record the decoder can fill, with the same two static members as WssReqMsg.
struct Shape {
  std::string a;
  static constexpr std::string_view recordName = "Shape";
  static constexpr auto fields() { return std::tuple{field("a", &Shape::a)}; }
};

TEST(BodyDecoder, NestingPastTheLimitIsADecodingFailure) {
  const auto nested = [](std::size_t depth) {
    // The outer object is one level, so depth 1000 means 999 arrays inside it. The member "n" is
    // no field of Shape, yet its nesting counts.
    return R"({"a":"x","n":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  auto within = decodeBody<Shape>(nested(1000));
  ASSERT_TRUE(within.ok());
  EXPECT_EQ(within->a, "x");
  // One level more is refused, which places the limit at exactly 1000.
  auto past = decodeBody<Shape>(nested(1001));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "json: exceeded max depth");
  // About four million brackets, none closed: this must come back as an ordinary failure and not
  // exhaust the stack.
  EXPECT_FALSE(decodeBody<Shape>(std::string(4u << 20, '[')).ok());
}

}  // namespace
}  // namespace tavrel::hander
