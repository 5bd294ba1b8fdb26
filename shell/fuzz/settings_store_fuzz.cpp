// The shell reads settings.json at every start; any program of the user can
// write it, and the page names the store files and keys it works on. Qt's
// JSON parser is not what is under test here (it is not instrumented), so
// most inputs are built as JSON that Qt reads: the input drives a sequence of
// operations on one registry of stores — open a store by a relative path made
// of path pieces, set, remove and clear keys with values built from the
// input, save the changed stores, load a store from a file written from a
// built object (whole, or with one byte changed), read the settings.
//
// For any input: nothing crashes; a store opened always lies inside the base
// directory, and a path leading out of it opens nothing; the settings read are
// the file's text transport or "udp" and its flag or false; a store that
// saved loads back into the same content, and one that loads and saves again
// writes the same bytes; a failed load leaves the store empty.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "shell/src/bridge/kv_store.hpp"
#include "shell/src/main/settings.hpp"

namespace {

using namespace tavrel;

QString scratchDir() {
  const QString base = QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
  return base + QStringLiteral("/tavrel-fuzz-settings-%1").arg(::getpid());
}

struct Cleanup {
  QString dir = scratchDir();
  QString base = dir + QStringLiteral("/data");
  Cleanup() { QDir().mkpath(base); }
  ~Cleanup() { QDir(dir).removeRecursively(); }
};
Cleanup scratch;

QString text(FuzzedDataProvider& in, std::size_t max) {
  return QString::fromUtf8(QByteArray::fromStdString(in.ConsumeRandomLengthString(max)));
}

// Keys: mostly the settings' own, so the reader sees them with every type.
QString key(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return QString::fromLatin1(shell::kProtocolKey);
    case 1: return QString::fromLatin1(shell::kLaunchAtLoginKey);
    case 2: return QStringLiteral("controller");
    default: return text(in, 32);
  }
}

QJsonValue value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 0 ? 7 : 5)) {
    case 0: return QJsonValue();
    case 1: return in.ConsumeBool();
    case 2: {
      // JSON has no NaN or infinity; Qt writes them as null.
      const double d = in.ConsumeFloatingPoint<double>();
      return std::isfinite(d) ? d : 0.0;
    }
    case 3: return static_cast<qint64>(in.ConsumeIntegral<std::int32_t>());
    case 4: return in.ConsumeBool() ? QStringLiteral("tcp") : QStringLiteral("udp");
    case 5: return text(in, 64);
    case 6: {
      QJsonArray a;
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) a.append(value(in, depth - 1));
      return a;
    }
    default: {
      QJsonObject o;
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) o.insert(key(in), value(in, depth - 1));
      return o;
    }
  }
}

// A relative path of pieces that may lead out of the base directory.
QString path(FuzzedDataProvider& in) {
  static const char* pieces[] = {"settings.json", "a", "b.json", "..", ".", "", "/", "a/..", "../data", "\\", " "};
  QString p;
  for (int n = in.ConsumeIntegralInRange<int>(1, 4); n > 0; --n) {
    if (!p.isEmpty() || in.ConsumeBool()) p += QLatin1Char('/');
    p += QString::fromLatin1(pieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(pieces) - 1)]);
  }
  if (p.startsWith(QLatin1Char('/')) && in.ConsumeBool()) p.remove(0, 1);
  return p;
}

QByteArray fileBytes(const QString& file) {
  QFile f(file);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void checkSettings(const bridge::Store& store) {
  const shell::AppSettings settings = shell::load_settings(store);
  const QJsonValue protocol = store.get(QString::fromLatin1(shell::kProtocolKey));
  const QJsonValue launch = store.get(QString::fromLatin1(shell::kLaunchAtLoginKey));
  if (settings.protocol != (protocol.isString() ? protocol.toString() : QStringLiteral("udp"))) __builtin_trap();
  if (settings.launch_at_login != (launch.isBool() && launch.toBool())) __builtin_trap();
}

// What was saved loads back the same, and saving that again writes the same bytes.
void checkRoundTrip(const bridge::Store& saved) {
  bridge::Store again(saved.filePath());
  if (again.load() || again.data() != saved.data()) __builtin_trap();
  const QByteArray first = fileBytes(saved.filePath());
  if (again.save() || fileBytes(saved.filePath()) != first) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  QDir(scratch.base).removeRecursively();
  QDir().mkpath(scratch.base);
  bridge::StoreRegistry registry(scratch.base);
  bridge::Store* store = registry.open(QString::fromLatin1(shell::kSettingsFile));
  if (!store) __builtin_trap();

  for (int steps = 0; steps < 32 && in.remaining_bytes() > 0; ++steps) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: {  // another store, by a path the page names
        const QString p = path(in);
        bridge::Store* opened = registry.open(p);
        if (opened) {
          // Inside the base directory, below it, with nothing left to climb out by.
          const QString& full = opened->filePath();
          if (!full.startsWith(scratch.base + QLatin1Char('/')) || full.contains(QLatin1String("/..")) ||
              QDir::cleanPath(full) != full || registry.find(p) != opened)
            __builtin_trap();
          store = opened;
        } else {
          // Only an empty, absolute or climbing path, or one naming the base itself, is refused.
          const bool climbs = p.split(QLatin1Char('/')).contains(QLatin1String(".."));
          const bool base = QDir::cleanPath(scratch.base + QLatin1Char('/') + p) == scratch.base;
          if (!p.isEmpty() && !QDir::isAbsolutePath(p) && !climbs && !base) __builtin_trap();
        }
        break;
      }
      case 1: store->set(key(in), value(in, 3)); break;
      case 2: {
        const QString k = key(in);
        const bool had = store->has(k);
        if (store->remove(k) != had || store->has(k)) __builtin_trap();
        break;
      }
      case 3: store->clear(); if (!store->data().isEmpty()) __builtin_trap(); break;
      case 4: {  // the normal end of the shell
        // A store whose path another store made a directory cannot save; the rest do.
        const bool wasChanged = store->changed();
        (void)registry.saveChanged();
        if (wasChanged && !store->changed()) checkRoundTrip(*store);
        break;
      }
      case 5: {  // a file another program wrote: a built object, maybe with one byte changed
        QJsonObject o;
        for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) o.insert(key(in), value(in, 3));
        QByteArray bytes = QJsonDocument(o).toJson(in.ConsumeBool() ? QJsonDocument::Compact : QJsonDocument::Indented);
        if (in.ConsumeBool() && !bytes.isEmpty()) {
          const auto at = in.ConsumeIntegralInRange<qsizetype>(0, bytes.size() - 1);
          bytes[at] = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
        }
        QFile out(store->filePath());
        if (!QDir().mkpath(QFileInfo(store->filePath()).absolutePath()) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
          break;
        out.write(bytes);
        out.close();
        const bool loaded = !store->load().has_value();
        if (!loaded && !store->data().isEmpty()) __builtin_trap();
        if (loaded && bytes == QJsonDocument(o).toJson(QJsonDocument::Compact) && store->data() != o) __builtin_trap();
        if (store->changed()) __builtin_trap();
        break;
      }
      case 6: {  // raw bytes, as the old target fed them
        const std::string raw = in.ConsumeRandomLengthString(4096);
        QFile out(store->filePath());
        if (!QDir().mkpath(QFileInfo(store->filePath()).absolutePath()) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
          break;
        out.write(raw.data(), static_cast<qint64>(raw.size()));
        out.close();
        if (store->load() && !store->data().isEmpty()) __builtin_trap();
        break;
      }
      default: checkSettings(*store); break;
    }
  }
  checkSettings(*store);
  return 0;
}
