/*
 * Answers Platform calls from public fields that a test fills in beforehand, and keeps what the
 * code under test asked for in lists the test reads afterwards. The lock covers just the recording
 * of terminations and probes, so set the fields before other threads use the object and read the
 * lists once those threads are done.
 */
#pragma once
// A platform for tests: every answer is set by the test, every forced
// termination and probe is recorded instead of reaching the system.

#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "shell/src/platform/platform.hpp"

namespace tavrel::shell::platform {

class FakePlatform : public Platform {
 public:
  std::vector<Process> processList;
  std::vector<std::int64_t> failingTerminations;  // pids whose termination fails
  errs::Result<std::vector<QByteArray>> adapters = std::vector<QByteArray>{QByteArray::fromHex("0a1b2c3d4e5f")};
  // Three outcomes can be set: an error, a success without a caption, and a caption.
  errs::Result<std::optional<OsCaption>> os = std::optional<OsCaption>(OsCaption{"Debian GNU/Linux 12 (bookworm)", "12"});
  errs::Result<std::vector<InstalledProduct>> software = std::vector<InstalledProduct>{};
  std::optional<std::vector<std::uint16_t>> ports = std::vector<std::uint16_t>{};
  // (pid, own port, far port) of the sockets that processes hold.
  std::vector<std::tuple<std::int64_t, std::uint16_t, std::uint16_t>> heldSockets;
  bool echoAnswer = false;
  std::optional<QString> exePath = QStringLiteral("/opt/tavrel/bin/Tavrel");
  std::map<std::int64_t, ProcessOrigin> origins;  // processes without one have ended
  std::int64_t user = 1000;

  // What the code under test asked for.
  std::vector<Process> terminated;
  std::vector<EchoProbe> probes;
  std::vector<std::thread::id> probeThreads;
  std::vector<std::uintptr_t> shadowed;

  // Returns a copy of the test's list, which terminate() does not change: a terminated process
  // stays listed until the test removes it.
  std::vector<Process> processes() override { return processList; }
  bool terminate(const Process& p) override {
    std::lock_guard guard(lock_);
    // Recorded before the outcome is decided, so attempts that are made to fail are in the list
    // too.
    terminated.push_back(p);
    for (auto pid : failingTerminations)
      if (pid == p.pid) return false;
    return true;
  }
  std::optional<ProcessOrigin> origin(std::int64_t pid) override {
    auto it = origins.find(pid);
    if (it == origins.end()) return std::nullopt;
    return it->second;
  }
  std::int64_t currentUser() override { return user; }
  errs::Result<std::vector<QByteArray>> adapterAddresses() override { return adapters; }
  errs::Result<std::optional<OsCaption>> operatingSystem() override { return os; }
  errs::Result<std::vector<InstalledProduct>> installedSoftware() override { return software; }
  std::optional<std::vector<std::uint16_t>> connectionLocalPorts() override { return ports; }
  bool holdsTcpSocket(std::int64_t pid, const SocketEnd& own, const SocketEnd& far) override {
    // Just the pid and the two ports are compared: an entry (7, 5000, 80) matches pid 7 with own
    // port 5000 and far port 80, not the reverse.
    for (const auto& [holder, ownPort, farPort] : heldSockets)
      if (holder == pid && ownPort == own.port && farPort == far.port) return true;
    return false;
  }
  bool icmpEcho(const EchoProbe& probe) override {
    std::lock_guard guard(lock_);
    probes.push_back(probe);
    // Lets a test check which thread the probe ran on.
    probeThreads.push_back(std::this_thread::get_id());
    return echoAnswer;
  }
  std::optional<QString> executablePath() override { return exePath; }
  void extendFrameIntoClientArea(std::uintptr_t handle) override { shadowed.push_back(handle); }

 private:
  std::mutex lock_;
};

}  // namespace tavrel::shell::platform
