// The `v2ray` shim the shell starts beside itself; see core.hpp.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "pkg/base/exec_descriptors.hpp"
#include "shell/src/helpers/common/programs.hpp"
#include "shell/src/helpers/v2ray/core.hpp"
#include "shell/src/helpers/v2ray/transport_config.hpp"

using namespace tavrel::helpers;

namespace {

// The file's text, at most one byte past the largest configuration taken.
std::optional<std::string> readBounded(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > v2ray::kMaxTransportConfig) break;
    }
  } else {
    errno = EINVAL;
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return text;
}

// The rebuilt configuration in an anonymous memory file that the core
// inherits: nothing on disk for another process to swap or read, nothing
// left behind once the core ends. Its descriptor, close-on-exec until the
// hand-over.
std::optional<int> inheritedCopy(const std::string& json) {
  const int fd = ::memfd_create("v2ray-config", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t done = 0;
  while (done < json.size()) {
    const ssize_t n = ::write(fd, json.data() + done, json.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace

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
  const auto text = readBounded(*config);
  if (!text) {
    std::cerr << "v2ray: cannot read " << *config << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  const auto rebuilt = v2ray::rebuildConfig(*text);
  if (!rebuilt.json) {
    std::cerr << "v2ray: refused the transport configuration " << *config << ": " << rebuilt.refusal << "\n";
    return 1;
  }
  const auto copy = inheritedCopy(*rebuilt.json);
  if (!copy) {
    std::cerr << "v2ray: cannot hand the configuration on: " << std::strerror(errno) << "\n";
    return 1;
  }
  const auto args = v2ray::coreArguments(*core, "/proc/self/fd/" + std::to_string(*copy));
  const auto env = v2ray::coreEnvironment(currentEnvironment(), self);
  std::vector<char*> argp, envp;
  for (const auto& a : args) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The core gets the standard streams and its configuration, nothing else
  // the shim was started with: it runs for as long as the tunnel is up.
  tavrel::base::closeAtExecFrom();
  if (!tavrel::base::handOnAtExec(*copy)) {
    std::cerr << "v2ray: cannot hand the configuration on: " << std::strerror(errno) << "\n";
    return 1;
  }
  ::execve(core->c_str(), argp.data(), envp.data());
  std::cerr << "v2ray: cannot start " << *core << ": " << std::strerror(errno) << "\n";
  return 1;
}
