/*
 * Works out how the shim hands over to the installed core: which call it accepts, which program it
 * becomes, and the arguments and environment that program gets. Nothing here starts a process;
 * findCore searches the disk through findInPath, and the other functions only build values.
 */
#include "shell/src/helpers/v2ray/core.hpp"

#include <climits>
#include <cstdlib>

#include "shell/src/helpers/common/programs.hpp"
#include "shell/src/helpers/started_as.hpp"

namespace tavrel::helpers::v2ray {
namespace {

std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::optional<std::string> configOf(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "run" && args[1] == "-config" && !args[2].empty()) return args[2];
  return std::nullopt;
}

std::optional<std::string> findCore(const std::string& path, const std::string& self) {
  // Directories one by one: the shim's own directory may be on the path too.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto found = findInPath("v2ray", dir.empty() ? "." : dir)) {
      // Resolving the candidate also rules out a link to the shim, which would otherwise start
      // itself again and again. This needs self in resolved form.
      if (resolved(*found) != self) return found;
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

std::vector<std::string> coreArguments(const std::string& core, const std::string& config) {
  // One argument: a file name that begins with '-' stays the option's value.
  return {core, "-config=" + config};
}

std::vector<std::string> coreEnvironment(std::vector<std::string> env, const std::string& self) {
  // Any earlier entry goes first, so the name occurs once, with this shim's path.
  removeVariable(env, kStartedAsVariable);
  env.insert(env.begin(), std::string(kStartedAsVariable) + "=" + self);
  return env;
}

}  // namespace tavrel::helpers::v2ray
