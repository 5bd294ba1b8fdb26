// The saved controller list ./servers is read back at every start, and any
// program of the user can write it. Loading any content must not crash; a
// list that loads saves to a file that loads into the same list and the same
// controller in use.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "client-api/internal/model/servers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel;

// A file of this process in memory-backed storage where there is some, so
// the saves' flushes cost nothing.
fs::path scratchFile() {
  std::error_code ec;
  fs::path dir = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  dir /= "tavrel-fuzz-servers-" + std::to_string(::getpid());
  fs::create_directories(dir);
  return dir / "servers";
}

struct Cleanup {
  fs::path file = scratchFile();
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(file.parent_path(), ec);
  }
};
Cleanup scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch.file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  model::detail::resetServersForTest(scratch.file);
  if (model::InitVars()) return 0;
  auto list = model::GetServer();
  if (!list) return 0;
  const auto inUse = model::GetUseServer();
  if (auto err = model::SyncVars()) __builtin_trap();

  model::detail::resetServersForTest(scratch.file);
  if (model::InitVars()) __builtin_trap();
  auto again = model::GetServer();
  if (!again || *again != *list || model::GetUseServer() != inUse) __builtin_trap();
  return 0;
}
