#include "client-api/internal/model/servers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "client-api/utils/aes/aes.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/text.hpp"

namespace tavrel::model {
namespace {

// The file's content.
struct serverConfig {
  std::vector<Server> Servers;
  int LastChange = 0;  // index in Servers of the controller in use
  static constexpr auto jsonFields() {
    return std::make_tuple(utils::field("servers", &serverConfig::Servers),
                           utils::field("last_change", &serverConfig::LastChange));
  }
};

struct ServerState {
  std::mutex serversLock;  // guards servers, svrCfg, loadTried and the file
  std::vector<Server> servers;
  serverConfig svrCfg;
  bool loadTried = false;
  std::filesystem::path serverFile = "./servers";

  std::mutex domain2ipMapRWLock;  // guards domain2ipMap, for reads as well as writes
  std::unordered_map<std::string, std::string> domain2ipMap;
};

ServerState& state() {
  static ServerState s;
  return s;
}

errs::Error systemError(const std::string& what, int err) { return errs::Error(what + ": " + std::strerror(err)); }

// The JSON text the file has always held: compact, members in declaration
// order, "<", ">", "&", U+2028 and U+2029 escaped, broken UTF-8 as U+FFFD.
std::string fileJson(const serverConfig& cfg) {
  const std::string raw = utils::encodeRecord(cfg).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Replaces `path` whole: a crash or a full disk leaves the old file or the new
// one, never half of either.
errs::MaybeError writeWhole(const std::filesystem::path& path, const std::string& text) {
  const std::string tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open " + tmp, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return systemError("write " + tmp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return systemError("sync " + tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return systemError("rename " + tmp, err);
  }
  return std::nullopt;
}

// The list holds what the user typed: an older build wrote the file readable
// by everyone, so a file of ours is made owner-only when it is loaded. One
// owned by someone else is left alone.
void ownerOnly(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07177) != 0) ::fchmod(fd, st.st_mode & 0600);
}

// A field or a count past its bound, as the error AddServer and EditServer return.
errs::MaybeError checkFields(const std::string& ip, const std::string& desc) {
  if (ip.size() > kMaxServerIPBytes)
    return errs::Error("server ip too long: at most " + std::to_string(kMaxServerIPBytes) + " bytes");
  if (desc.size() > kMaxServerDescBytes)
    return errs::Error("server desc too long: at most " + std::to_string(kMaxServerDescBytes) + " bytes");
  return std::nullopt;
}

// The operations below run with serversLock held.

errs::MaybeError initVarsLocked(ServerState& s) {
  s.loadTried = true;
  const std::string file = s.serverFile.string();
  if (auto exists = utils::FileIsExists(file); exists.ok() && !*exists) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return systemError("create " + file, errno);
    if (fd >= 0) ::close(fd);
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      glog::StdLog.Warning("{}not found.", file);
      return std::nullopt;
    }
    return systemError("open " + file, errno);
  }
  ownerOnly(fd);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto err = systemError("read " + file, errno);
      ::close(fd);
      glog::StdLog.Error("{}read error : {}", file, err.message());
      return err;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxServersFileBytes) break;
  }
  ::close(fd);

  s.svrCfg = serverConfig{};
  if (text.size() > kMaxServersFileBytes)
    return errs::Error("servers file too large: more than " + std::to_string(kMaxServersFileBytes) + " bytes");
  if (!text.empty()) {
    auto decoded = aes::base64Decode(text);
    if (!decoded) return errs::wrap("base64 decode", decoded.error());
    // Decoded into a scratch record: a file that fails half-way must not leave half a list.
    serverConfig cfg;
    if (auto err = utils::decodeRecordText(*decoded, cfg)) return errs::wrap("json unmarshal", *err);
    s.svrCfg = std::move(cfg);
  }
  s.servers = s.svrCfg.Servers;
  return std::nullopt;
}

errs::MaybeError syncVarsLocked(ServerState& s) {
  s.svrCfg.Servers = s.servers;
  const std::string text = aes::base64Encode(fileJson(s.svrCfg));
  if (auto err = writeWhole(s.serverFile, text)) return errs::wrap("write server config to tmp file", *err);
  return std::nullopt;
}

bool inRange(const ServerState& s, int idx) { return idx >= 0 && static_cast<std::size_t>(idx) < s.servers.size(); }

}  // namespace

errs::MaybeError InitVars() {
  auto& s = state();
  std::lock_guard lock(s.serversLock);
  return initVarsLocked(s);
}

errs::MaybeError SyncVars() {
  auto& s = state();
  std::lock_guard lock(s.serversLock);
  return syncVarsLocked(s);
}

errs::Result<std::vector<Server>> GetServer() {
  auto& s = state();
  std::lock_guard lock(s.serversLock);
  if (s.servers.empty()) {
    if (auto err = initVarsLocked(s)) return *err;
  }
  return s.servers;
}

errs::MaybeError AddServer(const std::string& ip, const std::string& desc, int port) {
  auto& s = state();
  if (auto err = checkFields(ip, desc)) return err;
  std::lock_guard lock(s.serversLock);
  if (s.servers.size() >= kMaxServers)
    return errs::Error("server list full: at most " + std::to_string(kMaxServers) + " entries");
  s.servers.push_back(Server{ip, desc, port});
  return syncVarsLocked(s);
}

errs::Result<bool> DelServer(int idx) {
  auto& s = state();
  std::lock_guard lock(s.serversLock);
  if (!inRange(s, idx)) return false;
  s.servers.erase(s.servers.begin() + idx);
  if (auto err = syncVarsLocked(s)) return *err;
  return true;
}

errs::Result<bool> EditServer(int idx, const std::string& ip, const std::string& desc, int port) {
  auto& s = state();
  if (auto err = checkFields(ip, desc)) return *err;
  std::lock_guard lock(s.serversLock);
  if (!inRange(s, idx)) return false;
  s.servers[static_cast<std::size_t>(idx)] = Server{ip, desc, port};
  if (auto err = syncVarsLocked(s)) return *err;
  return true;
}

errs::MaybeError SyncServer(const std::string& ip, int port) {
  auto& s = state();
  if (auto err = checkFields(ip, "")) return err;
  std::lock_guard lock(s.serversLock);
  // The saved list is loaded before the first entry is appended, so the next
  // save writes the saved entries too instead of replacing them.
  if (!s.loadTried && s.servers.empty()) initVarsLocked(s);
  std::size_t i = 0;
  while (i < s.servers.size() && !(s.servers[i].IP == ip && s.servers[i].Port == port)) ++i;
  if (i == s.servers.size()) {
    // The same bound as an add: a caller naming ever new controllers would
    // otherwise grow the list, and the next save, without end.
    if (s.servers.size() >= kMaxServers)
      return errs::Error("server list full: at most " + std::to_string(kMaxServers) + " entries");
    s.servers.push_back(Server{ip, "", port});
  }
  s.svrCfg.LastChange = static_cast<int>(i);
  return std::nullopt;
}

std::pair<std::string, int> GetUseServer() {
  auto& s = state();
  Server use;
  {
    std::lock_guard lock(s.serversLock);
    if (!inRange(s, s.svrCfg.LastChange)) return {"", 0};
    use = s.servers[static_cast<std::size_t>(s.svrCfg.LastChange)];
  }
  if (auto address = GetDomain2IPMap(use.IP); !address.empty()) return {address, use.Port};
  return {use.IP, use.Port};
}

void SetDomain2IPMap(const std::string& host, const std::string& address) {
  auto& s = state();
  std::lock_guard lock(s.domain2ipMapRWLock);
  s.domain2ipMap[host] = address;
}

std::string GetDomain2IPMap(const std::string& host) {
  auto& s = state();
  std::lock_guard lock(s.domain2ipMapRWLock);
  auto it = s.domain2ipMap.find(host);
  return it == s.domain2ipMap.end() ? std::string() : it->second;
}

namespace detail {

void resetServersForTest(std::filesystem::path file) {
  auto& s = state();
  {
    std::lock_guard lock(s.serversLock);
    s.servers.clear();
    s.svrCfg = serverConfig{};
    s.loadTried = false;
    s.serverFile = std::move(file);
  }
  std::lock_guard lock(s.domain2ipMapRWLock);
  s.domain2ipMap.clear();
}

}  // namespace detail
}  // namespace tavrel::model
