/*
 * Callers reach the operating system through current(), which gives the installed replacement when
 * there is one and otherwise a single system platform, built on first use.
 */
#include "shell/src/platform/platform.hpp"

#include <atomic>

#if defined(__linux__)
#include "shell/src/platform/linux/linux_platform.hpp"
#else
#error "The shell's platform layer has no implementation for this system yet"
#endif

namespace tavrel::shell::platform {
namespace {

std::atomic<Platform*> replacement{nullptr};

Platform& system() {
#if defined(__linux__)
  static LinuxPlatform linuxPlatform;
  return linuxPlatform;
#endif
}

}  // namespace

QString imageNameOf(const QString& executableFileName) {
  if (executableFileName.endsWith(QLatin1String(".exe"))) return executableFileName;
  return executableFileName + QLatin1String(".exe");
}

Platform& current() {
  if (Platform* p = replacement.load()) return *p;
  return system();
}

// exchange returns what was in force before, so nested scopes restore correctly when they end in
// reverse order.
ScopedPlatform::ScopedPlatform(Platform& p) : previous_(replacement.exchange(&p)) {}
ScopedPlatform::~ScopedPlatform() { replacement.store(previous_); }

}  // namespace tavrel::shell::platform
