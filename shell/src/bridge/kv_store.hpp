#pragma once
// Key-value stores on JSON files in the application-data directory. There is
// one Store object per file for the whole shell: the tray, the set-up hook
// and the page all work on the same object, so what was set last is what the
// object holds and what any later save writes. At a normal end only stores
// changed since their last load or save are written, so an untouched store
// never puts an older file content back and a store nobody changed creates
// no file.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace tavrel::bridge {

class Store {
 public:
  explicit Store(QString filePath) : path_(std::move(filePath)) {}

  const QString& filePath() const { return path_; }

  // Replaces the content with the file's JSON object. On failure (no file,
  // unreadable, not a JSON object) the content is left empty and the text
  // says why.
  std::optional<QString> load();
  // Writes the content as compact JSON (atomically); the text says why not.
  std::optional<QString> save();

  QJsonValue get(const QString& key) const { return data_.value(key); }
  bool has(const QString& key) const { return data_.contains(key); }
  void set(const QString& key, const QJsonValue& value);
  bool remove(const QString& key);
  void clear();
  const QJsonObject& data() const { return data_; }
  bool changed() const { return changed_; }

 private:
  QString path_;
  QJsonObject data_;
  bool changed_ = false;
};

class StoreRegistry {
 public:
  explicit StoreRegistry(QString baseDir) : baseDir_(std::move(baseDir)) {}

  // The one store of `relativePath` (relative to the base directory),
  // created empty on first use and not loaded. A path that is absolute or
  // leads out of the base directory is refused (nullptr).
  Store* open(const QString& relativePath);
  // The store if it is already held.
  Store* find(const QString& relativePath);

  // Saves every held store that changed; the texts of failed saves.
  QStringList saveChanged();

 private:
  std::optional<QString> resolve(const QString& relativePath) const;

  QString baseDir_;
  std::map<QString, std::unique_ptr<Store>> stores_;
};

}  // namespace tavrel::bridge
