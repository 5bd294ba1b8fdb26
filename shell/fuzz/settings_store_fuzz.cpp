// The shell reads settings.json at every start; any program of the user can
// write it. Loading any content into the store and reading the settings from
// it must not crash; the settings read are always a text transport and a
// flag (defaults for anything else), and a store that loaded saves to a file
// that loads into the same content.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "shell/src/bridge/kv_store.hpp"
#include "shell/src/main/settings.hpp"

namespace {

QString scratchDir() {
  const QString base = QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
  return base + QStringLiteral("/tavrel-fuzz-settings-%1").arg(::getpid());
}

struct Cleanup {
  QString dir = scratchDir();
  QString file = dir + QStringLiteral("/settings.json");
  Cleanup() { QDir().mkpath(dir); }
  ~Cleanup() { QDir(dir).removeRecursively(); }
};
Cleanup scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  {
    QFile out(scratch.file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) __builtin_trap();
    out.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  bridge::Store store(scratch.file);
  const bool loaded = !store.load().has_value();
  const shell::AppSettings settings = shell::load_settings(store);
  const QJsonValue protocol = store.get(shell::kProtocolKey);
  if (settings.protocol != (protocol.isString() ? protocol.toString() : QStringLiteral("udp"))) __builtin_trap();
  if (!loaded) {
    if (!store.data().isEmpty()) __builtin_trap();  // a failed load leaves the store empty
    return 0;
  }
  if (store.save()) __builtin_trap();
  bridge::Store again(scratch.file);
  if (again.load() || again.data() != store.data()) __builtin_trap();
  return 0;
}
