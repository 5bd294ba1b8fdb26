// deployment.json is read once at start, from beside the program or from a
// path in the environment. Reading any content must not crash, and settings
// that load keep the promises their readers rely on: key and IVs of their
// exact lengths in printable ASCII, an authority with a certificate block.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "client-api/utils/deployment/deployment.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratchFile() {
  std::error_code ec;
  fs::path dir = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  return dir / ("tavrel-fuzz-deployment-" + std::to_string(::getpid()) + ".json");
}

struct Cleanup {
  fs::path file = scratchFile();
  ~Cleanup() {
    std::error_code ec;
    fs::remove(file, ec);
  }
};
Cleanup scratch;

bool printable(const std::string& text, std::size_t length) {
  if (text.size() != length) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch.file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto s = tavrel::deployment::load(scratch.file);
  if (!s) return 0;
  if (!printable(s->channelKey, 24) || !printable(s->channelIv, 16) || !printable(s->knockKey, 32) ||
      !printable(s->aesDefaultIv, 16) || s->caPem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    __builtin_trap();
  return 0;
}
