/*
 * Describes the Linux host: its name and distribution, a lasting machine id, and its network
 * interfaces with their addresses. machineId tries two files in turn, and generates and stores an
 * id only when neither gives one. interfaces and addresses each take a fresh snapshot from the
 * kernel and match by name, so an interface that disappears between the two calls simply yields no
 * addresses.
 */
#include "client-api/utils/platform/linux_platform.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace tavrel::platform {
namespace {

errs::Error systemError(const std::string& what, int err) { return errs::Error(what + ": " + std::strerror(err)); }

std::string trimmed(std::string s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

// The first line of a small text file, or nothing when it cannot be read.
std::optional<std::string> readId(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  line = trimmed(line);
  // A blank or overlong line counts as no id, so machineId moves on to its next source.
  if (line.empty() || line.size() > 256) return std::nullopt;
  return line;
}

// A value of /etc/os-release, unquoted.
std::string osReleaseValue(const std::string& key) {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // Matching the key with its "=" at the start of the line keeps NAME from picking up
    // PRETTY_NAME.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    // The length check keeps a lone quote from serving as both opening and closing quote.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

errs::Result<std::string> generateGuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return errs::Error("random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, the UUID variant: 0xff turns into 0xbf, so this digit is 8, 9, A
  // or B.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789ABCDEF";
  std::string s = "{";
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes group the digits 8-4-4-4-12, giving 38 characters with the braces.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0x0f];
  }
  return s + "}";
}

// Writes `text` to `path` through a temporary file, so readers never see half an id.
errs::MaybeError writeWhole(const std::filesystem::path& path, const std::string& text) {
  // The temporary file sits beside the target because rename replaces a file atomically only
  // within one file system.
  const auto tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return systemError("create " + tmp, errno);
  const std::string line = text + "\n";
  // The data is flushed before the rename, so a crash cannot leave the final name on an unwritten
  // file. A short write counts as failure.
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  // Saved at once, since close and unlink may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return systemError("write " + tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return systemError("rename " + tmp, e);
  }
  return std::nullopt;
}

struct IfAddrsDeleter {
  void operator()(ifaddrs* p) const noexcept { ::freeifaddrs(p); }
};

// The caller owns the whole list. Names and addresses point into it, so they must be copied out
// before the pointer is destroyed.
errs::Result<std::unique_ptr<ifaddrs, IfAddrsDeleter>> allAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return systemError("getifaddrs", errno);
  return std::unique_ptr<ifaddrs, IfAddrsDeleter>(list);
}

}  // namespace

errs::Result<HostFacts> LinuxPlatform::hostFacts() const {
  // Zero-filled, with the last byte withheld from gethostname, so even a truncated name stays
  // terminated.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return systemError("gethostname", errno);
  HostFacts f;
  f.hostname = name.data();
  f.os = "linux";
  f.platform = osReleaseValue("PRETTY_NAME");
  if (f.platform.empty()) f.platform = osReleaseValue("NAME");
  return f;
}

errs::Result<std::string> LinuxPlatform::machineId() const {
  // Serialised so that two first calls cannot generate two different ids.
  static std::mutex generateLock;
  std::lock_guard lock(generateLock);
  if (auto id = readId(systemId_)) return *id;
  if (auto id = readId(keptId_)) return *id;
  auto id = generateGuid();
  if (!id) return id.error();
  // An id that cannot be stored is not returned, because the next call would generate a different
  // one.
  if (auto err = writeWhole(keptId_, *id)) return errs::wrap("keep machine id", *err);
  return *id;
}

errs::Result<std::vector<NetInterface>> LinuxPlatform::interfaces() const {
  auto list = allAddresses();
  if (!list) return list.error();
  std::vector<NetInterface> out;
  for (ifaddrs* a = list->get(); a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    bool seen = false;
    // getifaddrs gives one entry per address, so an interface with an IPv4 and an IPv6 address
    // appears repeatedly; only its first entry is kept.
    for (const auto& i : out) seen = seen || i.name == a->ifa_name;
    if (seen) continue;
    NetInterface i;
    i.index = static_cast<int>(::if_nametoindex(a->ifa_name));
    i.name = a->ifa_name;
    i.up = (a->ifa_flags & IFF_UP) != 0;
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(i));
  }
  return out;
}

errs::Result<std::vector<InterfaceAddress>> LinuxPlatform::addresses(const NetInterface& iface) const {
  auto list = allAddresses();
  if (!list) return list.error();
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list->get(); a; a = a->ifa_next) {
    // An interface entry may carry no address at all, so the pointer is checked before its family
    // is read.
    if (!a->ifa_name || iface.name != a->ifa_name || !a->ifa_addr) continue;
    InterfaceAddress addr;
    addr.kind = InterfaceAddress::Kind::IPNet;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      addr.ip = asio::ip::address_v4(bytes);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      // The scope id is kept because a link-local address is ambiguous without its interface.
      addr.ip = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;  // link-layer entries are not addresses of the interface
    }
    out.push_back(addr);
  }
  return out;
}

}  // namespace tavrel::platform
