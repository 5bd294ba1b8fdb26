/*
 * Brings a WireGuard tunnel up or down by running wg-quick on a filtered copy of a configuration
 * file, or reports whether the needed programs are installed. run() picks the job, and each job
 * returns an Outcome with the status and the texts to print. Both tunnel jobs read the file,
 * filter it and write a PrivateCopy, which has to outlive the wg-quick call. Taking down also pins
 * the userspace daemon before wg-quick runs, because the daemon is recognised by the interface
 * that wg-quick removes, and afterwards waits for it to end.
 */
#include "shell/src/helpers/vpn/tunnel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "shell/src/helpers/common/programs.hpp"
#include "shell/src/helpers/vpn/wg_config.hpp"

namespace tavrel::helpers::vpn {
namespace {

struct RuntimePart {
  const char* program;
  const char* package;
};
constexpr RuntimePart kRuntime[] = {
    {"wireguard-go", "wireguard-go"},
    {"wg", "wireguard-tools"},
    {"wg-quick", "wireguard-tools"},
    {"ip", "iproute2"},
};

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// A configuration is a few lines; anything this large is not one.
constexpr off_t kMaxConfigBytes = 1 << 20;
// The userspace daemon ends within moments of its interface going away; this
// only bounds a daemon that hangs.
constexpr int kDaemonEndWaitMs = 10000;

// A PATH that is set but empty counts as unset.
std::string searchPath() {
  const char* p = std::getenv("PATH");
  return p && *p ? p : kDefaultPath;
}

std::string errnoText() { return std::strerror(errno); }

// Adds the line end only where it is missing, so callers may pass text with or without one.
Outcome failure(std::string text, int status = 1) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return {status, {}, std::move(text)};
}

// Owns one descriptor, with -1 for none. A move leaves -1 behind, so each descriptor is closed
// once; the declared moves also rule out copies.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The configuration file's text. A file others may read holds a private key
// in the open: it is made owner-only before anything else happens, and one
// that cannot be is refused.
std::optional<std::string> readConfig(const std::string& file, std::string& out, std::string& err) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    err = "vpn: cannot open " + file + ": " + errnoText() + "\n";
    return std::nullopt;
  }
  // The type, size and mode are taken from the open descriptor, and so is the later fchmod: the
  // file examined is the one read, even if its name points elsewhere by then.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = "vpn: " + file + " is not a regular file\n";
    return std::nullopt;
  }
  if (st.st_size > kMaxConfigBytes) {
    err = "vpn: " + file + " is too large for a tunnel configuration\n";
    return std::nullopt;
  }
  // 077 covers the rights of group and others. For mode 0644 the test gives 044, and 0644 & 0700
  // leaves 0600.
  if (st.st_mode & 077) {
    if (::fchmod(fd.get(), st.st_mode & 0700) != 0) {
      err = "vpn: " + file + " is readable by other users and cannot be made private: " + errnoText() + "\n";
      return std::nullopt;
    }
    out += "vpn: made " + file + " readable by its owner only\n";
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = "vpn: cannot read " + file + ": " + errnoText() + "\n";
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Counted again while reading, since the file can grow after fstat reported its size.
    if (static_cast<off_t>(text.size()) > kMaxConfigBytes) {
      err = "vpn: " + file + " is too large for a tunnel configuration\n";
      return std::nullopt;
    }
  }
  return text;
}

// The copy wg-quick reads: "<interface>.conf" in a fresh directory only this
// user can enter, the file itself owner-only; both go when the call ends.
class PrivateCopy {
 public:
  static std::optional<PrivateCopy> make(const std::string& interface, const std::string& text, std::string& err) {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "tavrel-vpn-XXXXXX").string();
    // The lookup fails when, for example, TMPDIR names no directory; /tmp is used then.
    if (ec) pattern = "/tmp/tavrel-vpn-XXXXXX";
    // mkdtemp replaces the X's inside `pattern` itself and creates the directory with mode 0700.
    if (!::mkdtemp(pattern.data())) {
      err = "vpn: cannot make a private directory: " + errnoText() + "\n";
      return std::nullopt;
    }
    // Built before the file exists, so that every return below removes the directory again.
    // wg-quick names the interface after the file, which is why the random part sits in the
    // directory name.
    PrivateCopy copy(pattern, pattern + "/" + interface + ".conf");
    // O_EXCL insists on creating the file: a name that already exists, even as a link, makes the
    // open fail.
    Fd fd(::open(copy.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    std::size_t written = 0;
    while (fd.get() >= 0 && written < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // One test covers a failed open, which skips the loop, and a write that stopped early. An
    // empty text passes with an empty file.
    if (fd.get() < 0 || written != text.size()) {
      err = "vpn: cannot write the private copy of the configuration: " + errnoText() + "\n";
      return std::nullopt;
    }
    return copy;
  }
  // A moved-from string has no promised content, so `dir_` is cleared by hand. Otherwise the
  // destructor of the moved-from object could delete the directory the new one still needs.
  PrivateCopy(PrivateCopy&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) { o.dir_.clear(); }
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  ~PrivateCopy() {
    // An empty `dir_` marks a moved-from object. The file goes before the directory, as rmdir
    // removes only empty ones.
    if (dir_.empty()) return;
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  PrivateCopy(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  std::string dir_, path_;
};

std::vector<std::string> wgQuickEnvironment(const std::string& path) {
  auto env = currentEnvironment();
  // Set even if PATH was unset, so wg-quick looks for its tools where this helper looked for
  // wg-quick.
  setVariable(env, "PATH", path);
  // This kernel may have no WireGuard module: wg-quick then falls back to
  // the userspace implementation, which refuses to start without the second
  // variable.
  setVariable(env, "WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go");
  setVariable(env, "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1");
  // With a log level set, wireguard-go's daemon keeps writing into the output
  // captured here for as long as the tunnel is up.
  removeVariable(env, "LOG_LEVEL");
  return env;
}

// A missing wg-quick is reported as a run with a start error, which gives callers one failure path
// for both cases.
RunResult wgQuick(const std::string& verb, const std::string& copy) {
  const std::string path = searchPath();
  auto program = findInPath("wg-quick", path);
  if (!program) {
    RunResult r;
    r.startError = "wg-quick not found in PATH";
    return r;
  }
  return runCaptured(*program, {"wg-quick", verb, copy}, wgQuickEnvironment(path));
}

// The status is wg-quick's own exit code when above 0 and otherwise 1, so a failure never ends as
// 0. Its output makes up the error text; a line is added for a signal, or when it said nothing.
Outcome wgQuickFailure(const std::string& verb, const RunResult& r, std::string out) {
  std::string text;
  if (!r.started) {
    text = "vpn: " + r.startError + "\n";
  } else {
    text = r.out + r.err;
    if (r.signal) text += "vpn: wg-quick " + verb + " ended by signal " + std::to_string(r.signal) + "\n";
    else if (text.empty()) text = "vpn: wg-quick " + verb + " ended with status " + std::to_string(r.exitCode) + "\n";
  }
  return {r.started && r.exitCode > 0 ? r.exitCode : 1, std::move(out), std::move(text)};
}

// Two processes share a network namespace when these inode numbers match. Nothing comes back for a
// process that has ended or may not be inspected.
std::optional<ino_t> netnsOf(const std::string& procDir) {
  struct stat st {};
  if (::stat((procDir + "/ns/net").c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// Looks through the process's descriptors for /dev/net/tun, then reads the interface name from the
// "iff:" line that the kernel puts in fdinfo for such a descriptor.
bool servesInterface(const std::string& procDir, const std::string& interface) {
  DIR* fds = ::opendir((procDir + "/fd").c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlink((procDir + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != "/dev/net/tun") continue;
    Fd info(::open((procDir + "/fdinfo/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC));
    char buf[1024];
    const ssize_t got = info.get() >= 0 ? ::read(info.get(), buf, sizeof buf) : -1;
    // The line end belongs to the search text: without it, "wg1" would also match "wg10".
    if (got > 0 && std::string_view(buf, static_cast<std::size_t>(got)).find("iff:\t" + interface + "\n") !=
                       std::string_view::npos) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// The userspace daemon that serves `interface` in this network namespace (it
// holds the interface's TUN device), pinned by a process descriptor; none
// for an interface of the kernel's own WireGuard.
Fd pinDaemon(const std::string& interface) {
  const auto here = netnsOf("/proc/self");
  DIR* proc = ::opendir("/proc");
  if (!proc || !here) {
    if (proc) ::closedir(proc);
    return Fd();
  }
  Fd pinned;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Passes over entries that are no process numbers: "self" converts to 0, and a name with
    // anything after its digits leaves `end` short of the terminator.
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    // Another namespace can have an interface of the same name, so the namespace has to match as
    // well.
    if (netnsOf(dir) != here || !servesInterface(dir, interface)) continue;
    Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    // Checked again once pinned: the number may have been reused meanwhile.
    if (fd.get() >= 0 && servesInterface(dir, interface)) {
      pinned = std::move(fd);
      break;
    }
  }
  ::closedir(proc);
  return pinned;
}

// A process descriptor becomes readable when its process ends. False means the time ran out or
// poll failed; a signal starts the wait afresh with the full 10 seconds.
bool waitForEnd(const Fd& process) {
  pollfd p{process.get(), POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, kDaemonEndWaitMs);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace

// Goes through the whole list before answering, so one run names everything that is missing.
Outcome checkRuntime(const std::string& path) {
  std::string missing, found;
  for (const auto& part : kRuntime) {
    auto where = findInPath(part.program, path);
    if (!where) missing += std::string(missing.empty() ? "" : ", ") + part.program;
    else found += std::string(found.empty() ? "" : ", ") + part.program + " " + *where;
  }
  if (!missing.empty())
    return failure("vpn: " + missing +
                   " not found in PATH. Download and install the WireGuard runtime: wireguard-go, wireguard-tools "
                   "(wg, wg-quick) and iproute2 (ip).");
  return {0, "vpn: WireGuard runtime ready: " + found + "\n", {}};
}

Outcome addTunnel(const std::string& file) {
  const auto interface = interfaceNameOf(file);
  if (!interface)
    return failure("vpn: " + file + " must be named after its interface: 1 to 15 letters, digits or _=+.- and .conf");
  Outcome result;
  std::string err;
  const auto text = readConfig(file, result.out, err);
  if (!text) return failure(err);
  const Filtered filtered = filterConfig(*text);
  if (!filtered.config) return failure("vpn: refused the tunnel configuration " + file + ": " + filtered.refusal);
  // Looked up ahead of wg-quick, in the PATH it will get, so the caller learns what to install
  // before anything is brought up.
  if (filtered.config->setsDns() && !findInPath("resolvconf", searchPath()))
    return failure("vpn: the configuration sets DNS, which needs resolvconf (Debian package openresolv); "
                   "install it to bring this tunnel up");
  auto copy = PrivateCopy::make(*interface, filtered.config->text(), err);
  if (!copy) return failure(err);
  const RunResult r = wgQuick("up", copy->path());
  if (!r.succeeded()) return wgQuickFailure("up", r, std::move(result.out));
  // wg-quick traces its own commands on standard error.
  result.out += r.err + r.out;
  return result;
}

Outcome removeTunnel(const std::string& file) {
  const auto interface = interfaceNameOf(file);
  if (!interface)
    return failure("vpn: " + file + " must be named after its interface: 1 to 15 letters, digits or _=+.- and .conf");
  // An interface that is not there counts as removed. This comes before the file is read, so a
  // second removal succeeds even with the file gone.
  if (::if_nametoindex(interface->c_str()) == 0) return {};
  Outcome result;
  std::string err;
  // The file tells wg-quick which DNS entries to take back; without it, or
  // with one this helper would not have brought up, the interface still goes.
  const auto text = readConfig(file, result.out, err);
  // A file that cannot be read is no failure here; its message is dropped and `err` serves the
  // copy next.
  err.clear();
  const auto filtered = text ? filterConfig(*text) : Filtered{};
  // The bare section keeps the copy's name, which is all wg-quick needs to find the interface, and
  // lists no DNS entries.
  auto copy = PrivateCopy::make(*interface, filtered.config ? filtered.config->text() : std::string("[Interface]\n"), err);
  if (!copy) return failure(err);
  const Fd daemon = pinDaemon(*interface);
  const RunResult r = wgQuick("down", copy->path());
  if (!r.succeeded()) return wgQuickFailure("down", r, std::move(result.out));
  result.out += r.err + r.out;
  // Without a pinned daemon there is nothing to wait for. A daemon that outlasts the wait gives
  // status 1 although wg-quick itself succeeded.
  if (daemon.get() >= 0 && !waitForEnd(daemon))
    return {1, std::move(result.out), "vpn: the wireguard-go daemon of " + *interface + " has not ended\n"};
  return result;
}

// Anything but these three forms, an extra argument included, gets the usage line and status 2
// before any file is touched.
Outcome run(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "add") return addTunnel(args[1]);
  if (args.size() == 2 && args[0] == "remove") return removeTunnel(args[1]);
  if (args.size() == 2 && args[0] == "check" && args[1] == "dotnet") return checkRuntime(searchPath());
  return failure("usage: vpn add FILE | vpn remove FILE | vpn check dotnet", 2);
}

}  // namespace tavrel::helpers::vpn
