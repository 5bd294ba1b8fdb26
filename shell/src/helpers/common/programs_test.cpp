/*
 * Tries the PATH search, the environment list and the captured run on real files and real
 * processes. The search and list tests compare return values; the run tests start /bin/sh with
 * short scripts and read how it ended, and what it printed, from RunResult.
 */
#include "shell/src/helpers/common/programs.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "shell/src/helpers/common/test_files.hpp"

namespace tavrel::helpers {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(HelperPrograms, PathSearchTakesTheFirstExecutableFile) {
  TempDir t;
  writeFile(t / "plain/prog", "#!/bin/sh\n", 0644);  // not executable
  // A directory usually has its execute bits set, so a search that looked at the permission alone
  // would stop here.
  std::filesystem::create_directories(t / "dir/prog");  // a directory
  writeFile(t / "exec/prog", "#!/bin/sh\n", 0755);
  writeFile(t / "later/prog", "#!/bin/sh\n", 0755);
  const auto plain = t / "plain", dir = t / "dir", exec = t / "exec", later = t / "later";
  const struct {
    std::string name, path;
    std::optional<std::string> found;
  } cases[] = {
      {"prog", plain + ":" + dir + ":" + exec + ":" + later, exec + "/prog"},
      {"prog", later + ":" + exec, later + "/prog"},
      {"prog", plain + ":" + dir, std::nullopt},
      {"prog", "", std::nullopt},
      {"exec/prog", t.path(), std::nullopt},  // names with a '/' are not searched
      {"", exec, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findInPath(c.name, c.path), c.found) << c.name << " in " << c.path;
}

TEST(HelperPrograms, VariablesAreReplacedWholeAndNeverByPrefix) {
  std::vector<std::string> env = {"PATH=/bin", "PATHEXT=.x", "LOG_LEVEL=debug", "EMPTY="};
  // The old entry goes and the new one is appended, so PATH moves from the first place to the
  // last, as the list compared below shows.
  setVariable(env, "PATH", "/usr/bin");
  removeVariable(env, "LOG_LEVEL");
  // No entry bears the whole name LOG, so this call must leave the list as it is.
  removeVariable(env, "LOG");
  EXPECT_EQ(env, (std::vector<std::string>{"PATHEXT=.x", "EMPTY=", "PATH=/usr/bin"}));
  EXPECT_EQ(variable(env, "PATH"), "/usr/bin");
  EXPECT_EQ(variable(env, "EMPTY"), "");
  // PATHE lies between PATH and PATHEXT in length: a match by prefix in either direction would
  // return a value here.
  EXPECT_EQ(variable(env, "PATHE"), std::nullopt);
}

TEST(HelperPrograms, RunKeepsOutputAndErrorApartAndReportsTheEnd) {
  const struct {
    std::string script;
    std::string out, err;
    int exitCode, signal;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3, 0},
      {"cat; echo done", "done\n", "", 0, 0},  // standard input is empty
      {"echo $MARK", "set\n", "", 0, 0},
      {"kill -TERM $$", "", "", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    // In the last case the shell kills itself, so exitCode keeps its default of -1 and only signal
    // is set.
    const auto r = runCaptured("/bin/sh", {"sh", "-c", c.script}, {"MARK=set"});
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
  }
  EXPECT_EQ(runCaptured("/bin/sh", {"sh", "-c", "cat"}, {}, "given\n").out, "given\n");
  const auto missing = runCaptured("/nonexistent/prog", {"prog"}, {});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.startError.find("/nonexistent/prog"), std::string::npos);
}

TEST(HelperPrograms, RunEndsWithTheProgramWhileADaemonItLeftHoldsTheOutput) {
  // wg-quick leaves wireguard-go running; its end must not be awaited.
  const auto r = runCaptured("/bin/sh", {"sh", "-c", "sleep 300 & echo $!"}, {});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  // The shell prints the process id of its background sleep; stoi stops at the line end after the
  // number.
  const pid_t daemon = std::stoi(r.out);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(daemon, 0), 0);  // still running, still holding the output
  ::kill(daemon, SIGKILL);
}

}  // namespace
}  // namespace tavrel::helpers
