#include "client-api/internal/hander/http.hpp"

#include <gtest/gtest.h>

#include "client-api/utils/deployment/deployment.hpp"

namespace tavrel::hander {
namespace {

// Made with the openssl CLI and coreutils:
//   K=$(printf %s '0123456789abcdefABCDEF!#' | xxd -p); IV=$(printf %s 'fedcba9876543210' | xxd -p)
//   F=$(printf %s '{"account":"alice","sn":"SN-1"}' | openssl enc -aes-192-cbc -K $K -iv $IV -base64 -A)
//   printf %s "$F" | base64 -w0
constexpr const char* tickerFrame = "7QfOocaycj99LqxddZB37v0Y8Nuz8zhF4rS6l3PshfM=";
constexpr const char* tickerData = "N1FmT29jYXljajk5THF4ZGRaQjM3djBZOE51ejh6aEY0clM2bDNQc2hmTT0=";

class TickerAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    deployment::Settings s;
    s.channelKey = "0123456789abcdefABCDEF!#";
    s.channelIv = "fedcba9876543210";
    deployment::setCurrent(s);
  }
};

TEST_F(TickerAnswer, EncryptoRespSealsTheJsonOfTheValue) {
  Json record = Json::object();
  record["account"] = "alice";
  record["sn"] = "SN-1";
  auto bytes = EncryptoResp(record);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, tickerFrame);

  auto nil = EncryptoResp(std::nullopt);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().message(), "data is nil");
}

TEST_F(TickerAnswer, OkCarriesTheBytesBase64EncodedOnceMore) {
  Json record = Json::object();
  record["account"] = "alice";
  record["sn"] = "SN-1";
  const Json answer = toJson(ok(record));
  EXPECT_EQ(answer["code"], 0);
  EXPECT_EQ(answer["msg"], "");
  EXPECT_EQ(answer["data"], tickerData);
  EXPECT_EQ(toJson(ok(std::nullopt)).dump(), R"({"code":-1,"msg":"data is nil","data":null})");
}

}  // namespace
}  // namespace tavrel::hander
