/*
 * Keeps JSON objects in memory and writes them to files on request. The registry turns a relative
 * path into a cleaned full path and uses it as the key, so different spellings of a path share one
 * store. Each store tracks unsaved edits in a flag that set, remove and clear raise and a load or
 * a successful save lowers; saveChanged goes by that flag.
 */
#include "shell/src/bridge/kv_store.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace tavrel::bridge {

std::optional<QString> Store::load() {
  // Emptied and marked unchanged before the file is read, so after a failed load saveChanged
  // leaves the file alone.
  data_ = QJsonObject();
  changed_ = false;
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return QString("cannot open %1: %2").arg(path_, file.errorString());
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError) return QString("%1: %2").arg(path_, error.errorString());
  if (!doc.isObject()) return QString("%1: not a JSON object").arg(path_);
  data_ = doc.object();
  return std::nullopt;
}

std::optional<QString> Store::save() {
  QDir().mkpath(QFileInfo(path_).absolutePath());
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) return QString("cannot write %1: %2").arg(path_, file.errorString());
  file.write(QJsonDocument(data_).toJson(QJsonDocument::Compact));
  // Fails for an earlier failed write as well; the old file then stays, and changed_ keeps its
  // value so that a later saveChanged tries again.
  if (!file.commit()) return QString("cannot write %1: %2").arg(path_, file.errorString());
  changed_ = false;
  return std::nullopt;
}

void Store::set(const QString& key, const QJsonValue& value) {
  data_.insert(key, value);
  changed_ = true;
}

bool Store::remove(const QString& key) {
  if (!data_.contains(key)) return false;
  data_.remove(key);
  changed_ = true;
  return true;
}

void Store::clear() {
  if (data_.isEmpty()) return;
  data_ = QJsonObject();
  changed_ = true;
}

std::optional<QString> StoreRegistry::resolve(const QString& relativePath) const {
  if (relativePath.isEmpty() || QDir::isAbsolutePath(relativePath)) return std::nullopt;
  const QString base = QDir::cleanPath(baseDir_);
  const QString full = QDir::cleanPath(base + "/" + relativePath);
  // With base /d/app, a/../../x cleans to /d/x and is refused; so is a path that cleans to the
  // base itself, as "." does.
  if (!full.startsWith(base + "/")) return std::nullopt;
  return full;
}

Store* StoreRegistry::open(const QString& relativePath) {
  const std::optional<QString> full = resolve(relativePath);
  if (!full) return nullptr;
  auto& slot = stores_[*full];
  if (!slot) slot = std::make_unique<Store>(*full);
  return slot.get();
}

Store* StoreRegistry::find(const QString& relativePath) {
  const std::optional<QString> full = resolve(relativePath);
  if (!full) return nullptr;
  auto it = stores_.find(*full);
  return it == stores_.end() ? nullptr : it->second.get();
}

QStringList StoreRegistry::saveChanged() {
  QStringList failures;
  for (auto& [path, store] : stores_) {
    if (!store->changed()) continue;
    if (std::optional<QString> error = store->save()) failures << *error;
  }
  return failures;
}

}  // namespace tavrel::bridge
