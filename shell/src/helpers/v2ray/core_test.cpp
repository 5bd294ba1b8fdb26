#include "shell/src/helpers/v2ray/core.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "shell/src/helpers/common/programs.hpp"
#include "shell/src/helpers/common/test_files.hpp"
#include "shell/src/helpers/started_as.hpp"

namespace tavrel::helpers::v2ray {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string resolved(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : "";
}

TEST(V2rayShim, OnlyTheRunCallWithAConfigurationIsTaken) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> config;
  } cases[] = {
      {{"run", "-config", "/d/v2ray.json"}, "/d/v2ray.json"},
      {{"run", "-config", "-odd.json"}, "-odd.json"},
      {{"run", "-config", ""}, std::nullopt},
      {{"run", "-c", "/d/v2ray.json"}, std::nullopt},
      {{"-config", "/d/v2ray.json"}, std::nullopt},
      {{"run"}, std::nullopt},
      {{"run", "-config", "/d/v2ray.json", "extra"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(configOf(c.args), c.config);
}

TEST(V2rayShim, TheCoreIsTheFirstV2rayOnThePathThatIsNotTheShim) {
  TempDir t;
  writeFile(t / "shell/v2ray", "shim", 0755);
  writeFile(t / "core/v2ray", "core", 0755);
  writeFile(t / "other/v2ray", "core", 0755);
  std::filesystem::create_directories(t / "link");
  std::filesystem::create_symlink(t / "shell/v2ray", t / "link/v2ray");
  const std::string self = resolved(t / "shell/v2ray");
  const auto shell = t / "shell", core = t / "core", other = t / "other", link = t / "link";
  const struct {
    std::string path;
    std::optional<std::string> found;
  } cases[] = {
      {shell + ":" + core, core + "/v2ray"},
      {link + ":" + shell + ":" + other + ":" + core, other + "/v2ray"},
      {shell + ":" + link, std::nullopt},
      {t / "none", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findCore(c.path, self), c.found) << c.path;
}

TEST(V2rayShim, TheCoreGetsTheFileAsOneOptionAndTheShimsPathFirstInItsEnvironment) {
  EXPECT_EQ(coreArguments("/usr/bin/v2ray", "/d/-x.json"), (std::vector<std::string>{"/usr/bin/v2ray", "-config=/d/-x.json"}));
  const std::string marker = kStartedAsVariable;
  const auto env = coreEnvironment({"HOME=/root", marker + "=/elsewhere/v2ray", "PATH=/bin"}, "/opt/tavrel/bin/v2ray");
  EXPECT_EQ(env, (std::vector<std::string>{marker + "=/opt/tavrel/bin/v2ray", "HOME=/root", "PATH=/bin"}));
}

// The built shim, with a stand-in core that records how it was called.
TEST(V2rayShim, TheShimHandsItselfOverToTheCore) {
  TempDir t;
  writeFile(t / "core/v2ray",
            "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo \"started-as=$" + std::string(kStartedAsVariable) + "\"; } > " +
                (t / "record") + "\n",
            0755);
  auto env = currentEnvironment();
  setVariable(env, "PATH", std::filesystem::path(TAVREL_V2RAY_SHIM).parent_path().string() + ":" + (t / "core"));
  const auto r = runCaptured(TAVREL_V2RAY_SHIM, {"v2ray", "run", "-config", "/d/v2ray.json"}, env);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "record"), "-config=/d/v2ray.json\nstarted-as=" + resolved(TAVREL_V2RAY_SHIM) + "\n");
}

TEST(V2rayShim, AWrongCallOrNoCoreIsAFailureOnStandardError) {
  TempDir t;
  auto env = currentEnvironment();
  setVariable(env, "PATH", t.path());
  const auto usage = runCaptured(TAVREL_V2RAY_SHIM, {"v2ray", "-config", "/d/v2ray.json"}, env);
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_EQ(usage.err, "usage: v2ray run -config FILE\n");
  const auto noCore = runCaptured(TAVREL_V2RAY_SHIM, {"v2ray", "run", "-config", "/d/v2ray.json"}, env);
  EXPECT_EQ(noCore.exitCode, 1);
  EXPECT_NE(noCore.err.find("no V2Ray core found"), std::string::npos) << noCore.err;
}

}  // namespace
}  // namespace tavrel::helpers::v2ray
