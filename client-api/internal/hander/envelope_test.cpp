#include "client-api/internal/hander/envelope.hpp"

#include <gtest/gtest.h>

#include "client-api/internal/hander/dto.hpp"

namespace tavrel::hander {
namespace {

// Vectors made outside the code with the openssl CLI (and the first one
// checked again with Python's cryptography package):
//   K=$(printf %s '0123456789abcdefABCDEF!#' | xxd -p); IV=$(printf %s 'fedcba9876543210' | xxd -p)
//   printf %s "$PLAIN" | openssl enc -aes-192-cbc -K $K -iv $IV -base64 -A
const ChannelKeys keys{"0123456789abcdefABCDEF!#", "fedcba9876543210"};

struct Vector {
  const char* plain;
  const char* frame;
};
const Vector vectors[] = {
    {R"({"method":"DllVersion","reqId":"5f0c1d9e-8d6a-4b51-9a55-0c3f7a1e2b4d","body":"{}"})",
     "UYN3nrW93j0M8Ini3WFlL+Zc+iHY//cZTf6B80QTm6ofWfB9c7ieduMs6WlWxt+7nMiRcVwrp5Z1ydqdkIidkmH7e479XxxBRyUHPvILEYZ/"
     "XEjdwSBLX+aVHHS3bWUG"},
    {"", "hfBih86Rcm22U3nQC3bDXw=="},
    {R"({"method":"DllVersion","data":{"error":"","data":"v1.3.13-20240719","systemMsg":"changed: => tcp_pool_size: 3->10; DNS cached","code":0},"reqId":"r-1"})",
     "UYN3nrW93j0M8Ini3WFlL4a1tJET/1OVv4+2mskJHx7DSky6X7Ffd/8CvYE/an0XSWVxLKSGSwMhvUxYUnsmqLY/"
     "qScaQqZorR+Gc+d6FzSnQEW98YqDg0pCwRfXuBh0ktegKT/WwRKvXTPiu7c7vToUR2FHmnoLf7UjguN1RO904D4pZd46RNptzkDgrWOyq8MXGIa5IALGV0yWHbVPqQ=="},
    {"0123456789abcdef", "tFMGDvIt/aTZPbgApBy1N+uO5rUV3mdu5/fSnrQ2E7c="},  // a whole block of padding
};

TEST(Envelope, SealsLikeOpenssl) {
  for (const auto& v : vectors) {
    auto frame = sealFrame(v.plain, keys);
    ASSERT_TRUE(frame.ok()) << v.plain;
    EXPECT_EQ(*frame, v.frame) << v.plain;
  }
}

TEST(Envelope, OpensOpensslFrames) {
  for (const auto& v : vectors) {
    auto opened = openFrame(v.frame, keys);
    ASSERT_TRUE(opened.ok()) << v.frame;
    EXPECT_EQ(opened.plain, v.plain);
  }
}

TEST(Envelope, ReplyTextMatchesVector) {
  // The reply writer's bytes for a DllVersion answer, sealed, equal the
  // openssl frame of the expected JSON: key order and every field.
  Resp r;
  r.Data = "v1.3.13-20240719";
  r.SystemMsg = "changed: => tcp_pool_size: 3->10; DNS cached";
  auto frame = sealFrame(encodeReply(WssRespMsg{"DllVersion", r, "r-1"}), keys);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(*frame, vectors[2].frame);
}

TEST(Envelope, RefusesWithTheStageThatFailed) {
  // Bad padding: printf 'AAAAAAAAAAAAAA\x03\x02' | openssl enc ... -nopad -base64 -A
  const char* badPadding = "U0mWCDPfIV3BUvWBgKWG5g==";
  const struct {
    const char* frame;
    bool base64;
  } cases[] = {
      {"this is not base64!", true},
      {"hfBih86Rcm22U3nQC3bDXw", true},      // padding "=" missing
      {"hfBih86Rcm22U3nQC3bD", false},       // 15 bytes: too short
      {"hfBih86Rcm22U3nQC3bDX+Y=", false},   // 17 bytes: not whole blocks
      {badPadding, false},
      {"", false},                           // nothing to decrypt
  };
  for (const auto& c : cases) {
    auto opened = openFrame(c.frame, keys);
    EXPECT_FALSE(opened.ok()) << c.frame;
    EXPECT_EQ(opened.base64Failure.has_value(), c.base64) << c.frame;
    EXPECT_EQ(opened.decryptFailure.has_value(), !c.base64) << c.frame;
  }
}

TEST(Envelope, WrongKeyIsADecryptionFailureNotGarbage) {
  const ChannelKeys other{"0123456789abcdefABCDEF!$", "fedcba9876543210"};
  auto opened = openFrame(vectors[0].frame, other);
  // A wrong key almost never yields valid padding; when it does the text is not the request.
  EXPECT_TRUE(!opened.ok() || opened.plain != vectors[0].plain);
}

}  // namespace
}  // namespace tavrel::hander
