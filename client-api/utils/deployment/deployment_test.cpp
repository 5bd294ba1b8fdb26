/*
 * Tests loading from real files in the temporary directory, the wording of errors, and the choice
 * of path. Each case writes its own file name, so one cannot read what another left behind.
 */
#include "client-api/utils/deployment/deployment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tavrel::deployment {
namespace {

std::filesystem::path writeFile(const std::string& name, const std::string& text) {
  auto path = std::filesystem::temp_directory_path() / name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before load opens it.
  std::ofstream(path) << text;
  return path;
}

// Fits the exact lengths of 24, 16, 32 and 16. The certificate body is a mere "x", enough because
// load looks only for the BEGIN line.
const char* goodJson = R"({"channelKey":"abcdefghijklmnopqrstuvwx","channelIv":"0123456789abcdef",
  "knockKey":"0123456789abcdef0123456789abcdef","caPem":"-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n",
  "aesDefaultIv":"fedcba9876543210","publicIpUrls":["https://127.0.0.1:1/ip"],"logArchivePassword":"pw",
  "runtimeDownloadUrl":"https://example.invalid/runtime"})";

TEST(Deployment, ReadsEverySetting) {
  auto s = load(writeFile("deployment-good.json", goodJson));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->channelKey.size(), 24u);
  EXPECT_EQ(s->knockKey.size(), 32u);
  EXPECT_EQ(s->publicIpUrls, std::vector<std::string>{"https://127.0.0.1:1/ip"});
}

TEST(Deployment, BadFilesNameTheFileAndTheProblem) {
  const struct {
    const char* name;
    std::string text;
    const char* problem;
  } cases[] = {
      {"deployment-notjson.json", "{", "not valid JSON"},
      {"deployment-array.json", "[]", "not a JSON object"},
      {"deployment-shortkey.json",
       std::string(goodJson).replace(std::string(goodJson).find("abcdefghijklmnopqrstuvwx"), 24, "short"),
       "channelKey must be 24 characters, has 5"},
      {"deployment-nourls.json", R"({"channelKey":"abcdefghijklmnopqrstuvwx"})", "missing channelIv"},
  };
  // Looks for the path and the problem separately, since the JSON case goes on with the parser's
  // own wording, which is not fixed here.
  for (const auto& c : cases) {
    auto path = writeFile(c.name, c.text);
    auto s = load(path);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().message().find(path.string()), std::string::npos) << s.error().message();
    EXPECT_NE(s.error().message().find(c.problem), std::string::npos) << s.error().message();
  }
  auto missing = load("/nonexistent/deployment.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "deployment settings /nonexistent/deployment.json: cannot be opened");
}

TEST(Deployment, EnvironmentOverridesTheFileBesideTheProgram) {
  ::setenv("TAVREL_DEPLOYMENT", "/etc/tavrel.json", 1);
  // The variable's value is returned as it stands, without checking that the file exists. Removing
  // it afterwards brings back the path beside the program and keeps it from later tests.
  EXPECT_EQ(defaultPath("/opt/x/client"), "/etc/tavrel.json");
  ::unsetenv("TAVREL_DEPLOYMENT");
  EXPECT_EQ(defaultPath("/opt/x/client"), "/opt/x/deployment.json");
}

}  // namespace
}  // namespace tavrel::deployment
