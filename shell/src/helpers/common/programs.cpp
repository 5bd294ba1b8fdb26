/*
 * Finds a program, prepares its environment and runs it to the end while capturing its output. An
 * environment is a list of "NAME=value" texts: a caller can copy the current one, edit the copy
 * and pass it to runCaptured, leaving this process's own variables untouched. runCaptured does no
 * path search, so a bare name has to go through findInPath first. It blocks until the program ends
 * and reads the output only then.
 */
#include "shell/src/helpers/common/programs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/fd.hpp"

extern char** environ;

namespace tavrel::helpers {
namespace {

// Rewinds first, because the child wrote through a duplicate that shares this descriptor's offset,
// which now stands at the end. A read error ends the loop and returns what was read so far.
std::string readAll(int fd) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The result points into `texts`, which must outlive it and stay unchanged; the closing null marks
// the end of the array for posix_spawn.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Requiring '=' right after the name keeps "PATH" from matching "PATHEXT=x"; the size test keeps
// that index inside the entry.
bool isPrefixOf(const std::string& name, const std::string& entry) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

std::optional<std::string> findInPath(const std::string& name, const std::string& path) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty element means the current directory: "/usr/bin::/bin" tries "./name" second, and an
    // empty path tries only that.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    // Directories usually have execute permission too, so the check for a regular file is needed
    // as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void removeVariable(std::vector<std::string>& env, const std::string& name) {
  // Drops duplicates and also a bare entry without '=', so setVariable leaves exactly one entry
  // for the name.
  std::erase_if(env, [&](const std::string& entry) { return isPrefixOf(name, entry) || entry == name; });
}

void setVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  removeVariable(env, name);
  env.push_back(name + "=" + value);
}

// The first match wins, and "NAME=" gives an empty text, not nullopt.
std::optional<std::string> variable(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& entry : env)
    if (isPrefixOf(name, entry)) return entry.substr(name.size() + 1);
  return std::nullopt;
}

RunResult runCaptured(const std::string& program, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const std::string& input) {
  RunResult result;
  // Files in memory instead of pipes: the program can't stall on a full pipe while this side waits
  // for it, and a process it leaves running can't hold up the reading.
  Fd out(::memfd_create("stdout", MFD_CLOEXEC));
  Fd err(::memfd_create("stderr", MFD_CLOEXEC));
  Fd in(input.empty() ? -1 : ::memfd_create("stdin", MFD_CLOEXEC));
  if (out.get() < 0 || err.get() < 0 || (!input.empty() && in.get() < 0)) {
    result.startError = std::string("cannot make an output file: ") + std::strerror(errno);
    return result;
  }
  // The write leaves the offset at the end, so without the seek the child would find its input
  // empty. A partial write counts as a failure.
  if (in.get() >= 0 && (::write(in.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
                        ::lseek(in.get(), 0, SEEK_SET) != 0)) {
    result.startError = std::string("cannot write the input: ") + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 lose the close-on-exec flag and so reach the program.
  if (in.get() >= 0) posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
  // Nothing else of ours: the helper runs as root and may have been started
  // by a program that leaks its descriptors, and wg-quick leaves
  // wireguard-go running with whatever it was given, for as long as the
  // tunnel is up.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) {
    result.startError = "cannot start " + program + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  int status = 0;
  // A signal handled here can interrupt the wait; repeating it keeps `status` from being read
  // before the child has ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = readAll(out.get());
  result.err = readAll(err.get());
  return result;
}

}  // namespace tavrel::helpers
