#pragma once
// The deployment's settings: everything that must match a peer or stays
// secret (channel key and IV, knock key, authority material, default IV,
// public-address services, log-archive password, runtime download page).
// They are read once at start from deployment.json — beside the executable,
// or at the path in TAVREL_DEPLOYMENT — and never compiled in.

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/errors.hpp"

namespace tavrel::deployment {

struct Settings {
  std::string channelKey;          // 24 printable ASCII characters (AES-192 key of the websocket)
  std::string channelIv;           // 16 printable ASCII characters
  std::string knockKey;            // 32 characters; its first 16 are the knock IV
  std::string caPem;               // authority certificate block, then its PKCS #1 key block
  std::string aesDefaultIv;        // 16 characters
  std::vector<std::string> publicIpUrls;
  std::string logArchivePassword;
  std::string runtimeDownloadUrl;
};

// Reads and checks the file at `path`. Errors name the file and the problem.
errs::Result<Settings> load(const std::filesystem::path& path);

// The file to read: $TAVREL_DEPLOYMENT, else deployment.json beside `executable`.
std::filesystem::path defaultPath(const std::filesystem::path& executable);

// The settings in force; set once at start-up (by the program or a test).
const Settings& current();
void setCurrent(Settings s);

}  // namespace tavrel::deployment
