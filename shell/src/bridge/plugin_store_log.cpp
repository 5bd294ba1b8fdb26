/*
 * Lets the page work on the shell's key-value stores and write to its log. Store operations other
 * than storeLoad refuse a path whose store is not held yet, so storeLoad comes first unless the
 * shell already holds it. Changing a value and saving the store are separate operations. The
 * argument helpers send the refusal themselves, so a caller that gets nothing back must return
 * without replying.
 */
#include <QJsonArray>

#include "shell/src/bridge/log_sink.hpp"
#include "shell/src/bridge/plugins.hpp"

namespace tavrel::bridge::plugins {
namespace {

// The pointer is borrowed from `ctx.stores`. Null means the refusal has been sent, either for the
// missing path or for the store that is not loaded.
Store* storeOf(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> path = textArg(args, "path", reply);
  if (!path) return nullptr;
  Store* store = ctx.stores->find(*path);
  if (store == nullptr) reply(QJsonValue(), QString("store %1 is not loaded").arg(*path));
  return store;
}

}  // namespace

// Texts are not converted from other types: 5 is refused just like a missing key, while "" is
// accepted. Callers that need a filled text check that themselves.
std::optional<QString> textArg(const QJsonObject& args, const QString& key, const Reply& reply) {
  const QJsonValue value = args.value(key);
  if (!value.isString()) {
    reply(QJsonValue(), QString("missing text argument `%1`").arg(key));
    return std::nullopt;
  }
  return value.toString();
}

void storeLoad(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> path = textArg(args, "path", reply);
  if (!path) return;
  // Must be asked before open(), since afterwards the store could no longer be told from one held
  // earlier.
  const bool held = ctx.stores->find(*path) != nullptr;
  Store* store = ctx.stores->open(*path);
  if (store == nullptr) {
    reply(QJsonValue(), QString("store path %1 leads out of the application-data directory").arg(*path));
    return;
  }
  // A store the shell already holds is shared as it is: reading the file
  // again could drop a change not saved yet.
  if (!held) (void)store->load();
  reply(QJsonValue(), {});
}

void storeGet(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  Store* store = storeOf(ctx, args, reply);
  if (!store) return;
  std::optional<QString> key = textArg(args, "key", reply);
  if (!key) return;
  // An absent key and a key holding null give the same answer; storeHas tells them apart.
  reply(store->has(*key) ? store->get(*key) : QJsonValue(), {});
}

void storeSet(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  Store* store = storeOf(ctx, args, reply);
  if (!store) return;
  std::optional<QString> key = textArg(args, "key", reply);
  if (!key) return;
  // Unlike the key, the value may be of any JSON type and is passed on without a check.
  store->set(*key, args.value("value"));
  reply(QJsonValue(), {});
}

void storeHas(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  Store* store = storeOf(ctx, args, reply);
  if (!store) return;
  std::optional<QString> key = textArg(args, "key", reply);
  if (!key) return;
  reply(store->has(*key), {});
}

void storeDelete(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  Store* store = storeOf(ctx, args, reply);
  if (!store) return;
  std::optional<QString> key = textArg(args, "key", reply);
  if (!key) return;
  reply(store->remove(*key), {});
}

void storeKeys(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  Store* store = storeOf(ctx, args, reply);
  if (!store) return;
  reply(QJsonArray::fromStringList(store->data().keys()), {});
}

void storeClear(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  Store* store = storeOf(ctx, args, reply);
  if (!store) return;
  store->clear();
  reply(QJsonValue(), {});
}

void storeSave(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  Store* store = storeOf(ctx, args, reply);
  if (!store) return;
  std::optional<QString> error = store->save();
  // No error becomes an empty text, which resolves the call; an error text from save() rejects it.
  reply(QJsonValue(), error.value_or(QString()));
}

// Reads the file again even for a store already held, which storeLoad avoids, so changes not saved
// yet can be lost here.
void storeReload(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  Store* store = storeOf(ctx, args, reply);
  if (!store) return;
  (void)store->load();
  reply(QJsonValue(), {});
}

void logWrite(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> level = textArg(args, "level", reply);
  if (!level) return;
  std::optional<QString> message = textArg(args, "message", reply);
  if (!message) return;
  // Built on the first call and kept. The names are case-sensitive: "warn" is found, "Warn" is
  // refused.
  static const QHash<QString, Level> kLevels = {{"trace", Level::Trace}, {"debug", Level::Debug},
                                                {"info", Level::Info},   {"warn", Level::Warn},
                                                {"error", Level::Error}};
  auto it = kLevels.constFind(*level);
  if (it == kLevels.constEnd()) {
    reply(QJsonValue(), QString("unknown log level %1").arg(*level));
    return;
  }
  LogSink::instance().write(*it, "webview", *message);
  reply(QJsonValue(), {});
}

}  // namespace tavrel::bridge::plugins
