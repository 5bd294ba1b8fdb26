#pragma once
// What the tunnel helpers need to run other programs without a shell: a
// search of PATH, the environment as a list, and a run that captures the
// program's output and waits for its end.

#include <optional>
#include <string>
#include <vector>

namespace tavrel::helpers {

// The first executable regular file called `name` in the directories of
// `path` (colon-separated; an empty entry is the working directory, as for
// execvp). nullopt when there is none. `name` must not hold a '/'.
std::optional<std::string> findInPath(const std::string& name, const std::string& path);

// This process's environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();
// `env` without the entries named `name`, then "name=value" appended.
void setVariable(std::vector<std::string>& env, const std::string& name, const std::string& value);
void removeVariable(std::vector<std::string>& env, const std::string& name);
// The value of `name` in `env`, nullopt when absent.
std::optional<std::string> variable(const std::vector<std::string>& env, const std::string& name);

struct RunResult {
  bool started = false;
  std::string startError;  // why it could not start, when !started
  int exitCode = -1;       // when it exited
  int signal = 0;          // when a signal ended it
  std::string out, err;

  bool succeeded() const { return started && signal == 0 && exitCode == 0; }
};

// Runs `program` (a path) with `argv` (argv[0] included) and `env`, `input`
// as its standard input (empty: /dev/null), standard output and error each
// into a memory file; it inherits no other descriptor. Waits for the program
// to end, not for its output to close: a daemon it leaves behind may hold the
// same files.
RunResult runCaptured(const std::string& program, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const std::string& input = {});

}  // namespace tavrel::helpers
