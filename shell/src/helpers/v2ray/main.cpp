// The `v2ray` shim the shell starts beside itself; see core.hpp.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "shell/src/helpers/common/programs.hpp"
#include "shell/src/helpers/v2ray/core.hpp"

using namespace tavrel::helpers;

int main(int argc, char** argv) {
  const auto config = v2ray::configOf(std::vector<std::string>(argv + 1, argv + argc));
  if (!config) {
    std::cerr << "usage: v2ray run -config FILE\n";
    return 2;
  }
  char self[PATH_MAX];
  if (!::realpath("/proc/self/exe", self)) {
    std::cerr << "v2ray: cannot read the shim's own path: " << std::strerror(errno) << "\n";
    return 1;
  }
  const char* path = std::getenv("PATH");
  const auto core = v2ray::findCore(path && *path ? path : "/usr/local/bin:/usr/bin:/bin", self);
  if (!core) {
    std::cerr << "v2ray: no V2Ray core found in PATH (Debian package v2ray)\n";
    return 1;
  }
  const auto args = v2ray::coreArguments(*core, *config);
  const auto env = v2ray::coreEnvironment(currentEnvironment(), self);
  std::vector<char*> argp, envp;
  for (const auto& a : args) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(core->c_str(), argp.data(), envp.data());
  std::cerr << "v2ray: cannot start " << *core << ": " << std::strerror(errno) << "\n";
  return 1;
}
