#include "client-api/utils/platform/linux_platform.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace tavrel::platform {
namespace {

// A fresh directory that is removed again when the test ends.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / ("tavrel-platform-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

TEST(LinuxPlatform, PrefersTheSystemMachineId) {
  ScratchDir dir("system");
  std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  LinuxPlatform p(dir / "machine-id", dir / "kept");
  auto id = p.machineId();
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(std::filesystem::exists(dir / "kept"));
}

TEST(LinuxPlatform, WithoutASystemIdGeneratesOneAndKeepsIt) {
  ScratchDir dir("kept");
  LinuxPlatform p(dir / "absent", dir / "kept");
  auto first = p.machineId();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(std::regex_match(*first, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})"))) << *first;
  // Another process (a new platform object) reads the same id back.
  LinuxPlatform again(dir / "absent", dir / "kept");
  auto second = again.machineId();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
}

TEST(LinuxPlatform, UnwritableKeptIdIsAnError) {
  ScratchDir dir("unwritable");
  LinuxPlatform p(dir / "absent", dir / "no-such-dir/kept");
  auto id = p.machineId();
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().message().find("keep machine id: create"), std::string::npos) << id.error().message();
}

TEST(LinuxPlatform, ReportsHostFactsAndTheLoopbackInterface) {
  LinuxPlatform p;
  auto facts = p.hostFacts();
  ASSERT_TRUE(facts.ok()) << facts.error().message();
  EXPECT_FALSE(facts->hostname.empty());
  EXPECT_EQ(facts->os, "linux");

  auto ifaces = p.interfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error().message();
  const NetInterface* lo = nullptr;
  for (const auto& i : *ifaces)
    if (i.loopback) lo = &i;
  ASSERT_NE(lo, nullptr);
  auto addrs = p.addresses(*lo);
  ASSERT_TRUE(addrs.ok());
  bool has127 = false;
  for (const auto& a : *addrs) has127 = has127 || a.ip == asio::ip::make_address("127.0.0.1");
  EXPECT_TRUE(has127);
}

}  // namespace
}  // namespace tavrel::platform
