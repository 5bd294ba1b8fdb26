/*
 * Gives the page file operations and downloads inside its file area. Each operation gets its path
 * through areaPath, which has already sent the refusal when it returns nothing, so the caller just
 * leaves. The file operations answer before they return; download answers from the network reply's
 * finished handler and sends progress events until then. Files are written through QSaveFile, so a
 * target is replaced only on commit.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkReply>
#include <QSaveFile>

#include <memory>

#include "shell/src/bridge/access_rules.hpp"
#include "shell/src/bridge/app_paths.hpp"
#include "shell/src/bridge/plugins.hpp"

namespace tavrel::bridge::plugins {
namespace {

// The page's file area: everything below the user's data directory and
// everything below the log directory.
std::optional<QString> areaPath(const QJsonObject& args, const Reply& reply) {
  std::optional<QString> path = textArg(args, "path", reply);
  if (!path) return std::nullopt;
  if (!inFileArea(*path, {dataDir(), appLogDir()})) {
    reply(QJsonValue(), QString("path not allowed: %1").arg(*path));
    return std::nullopt;
  }
  // Works on the text alone: "/a/./b/../c" becomes "/a/c".
  return QDir::cleanPath(*path);
}

}  // namespace

void fsReadTextFile(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> path = areaPath(args, reply);
  if (!path) return;
  QFile file(*path);
  if (!file.open(QIODevice::ReadOnly)) {
    reply(QJsonValue(), QString("cannot read %1: %2").arg(*path, file.errorString()));
    return;
  }
  // Bytes that are not valid UTF-8 come out as replacement characters, so this suits text files
  // only.
  reply(QString::fromUtf8(file.readAll()), {});
}

void fsWriteTextFile(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> path = areaPath(args, reply);
  if (!path) return;
  std::optional<QString> contents = textArg(args, "contents", reply);
  if (!contents) return;
  QSaveFile file(*path);
  // The chain stops at the first failure. The text goes to a temporary file that commit() puts in
  // the target's place; without a commit the old file stays as it was.
  if (!file.open(QIODevice::WriteOnly) || file.write(contents->toUtf8()) < 0 || !file.commit()) {
    reply(QJsonValue(), QString("cannot write %1: %2").arg(*path, file.errorString()));
    return;
  }
  reply(QJsonValue(), {});
}

void fsExists(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> path = areaPath(args, reply);
  if (!path) return;
  reply(QFileInfo::exists(*path), {});
}

void fsMkdir(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> path = areaPath(args, reply);
  if (!path) return;
  // mkpath also creates missing parents and succeeds when the directory is already there; mkdir
  // fails in both cases. A missing `recursive` counts as false.
  const bool ok = args.value("recursive").toBool() ? QDir().mkpath(*path) : QDir().mkdir(*path);
  reply(QJsonValue(), ok ? QString() : QString("cannot create directory %1").arg(*path));
}

void fsRemove(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> path = areaPath(args, reply);
  if (!path) return;
  const QFileInfo info(*path);
  // A link to a directory is removed as a file, so the link goes and its target stays. rmdir takes
  // empty directories only, so one with entries is refused.
  const bool ok = info.isDir() && !info.isSymLink() ? QDir().rmdir(*path) : QFile::remove(*path);
  reply(QJsonValue(), ok ? QString() : QString("cannot remove %1").arg(*path));
}

void fsReadDir(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> path = areaPath(args, reply);
  if (!path) return;
  const QDir dir(*path);
  if (!dir.exists()) {
    reply(QJsonValue(), QString("cannot read directory %1").arg(*path));
    return;
  }
  QJsonArray entries;
  for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                 QDir::Name)) {
    // QFileInfo follows links, hence the extra tests: a link to a directory is reported as a
    // symlink and not as a directory as well.
    entries.append(QJsonObject{{"name", info.fileName()},
                               {"isDirectory", info.isDir() && !info.isSymLink()},
                               {"isFile", info.isFile() && !info.isSymLink()},
                               {"isSymlink", info.isSymLink()}});
  }
  reply(entries, {});
}

void download(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> url = textArg(args, "url", reply);
  if (!url) return;
  std::optional<QString> path = areaPath(args, reply);
  if (!path) return;
  std::optional<QString> channel = textArg(args, "channel", reply);
  if (!channel) return;
  // QSaveFile does not create missing directories, so the parent has to exist before the open.
  QDir().mkpath(QFileInfo(*path).absolutePath());
  auto file = std::make_shared<QSaveFile>(*path);
  if (!file->open(QIODevice::WriteOnly)) {
    reply(QJsonValue(), QString("cannot write %1: %2").arg(*path, file->errorString()));
    return;
  }
  QNetworkReply* response = ctx.network->get(QNetworkRequest(QUrl(*url)));
  PageBridge* bridge = ctx.bridge;
  // Writes each piece as it arrives, so the body need not fit in memory. A failed write needs no
  // check here: QSaveFile remembers it and commit() then fails.
  QObject::connect(response, &QNetworkReply::readyRead, response, [response, file] { file->write(response->readAll()); });
  // Qt reports an unknown total as -1; the page gets 0 instead.
  QObject::connect(response, &QNetworkReply::downloadProgress, bridge,
                   [bridge, channel = *channel](qint64 received, qint64 total) {
                     bridge->emitEvent(channel, QJsonObject{{"received", received}, {"total", total < 0 ? 0 : total}});
                   });
  QObject::connect(response, &QNetworkReply::finished, response, [response, file, reply, path = *path] {
    response->deleteLater();
    if (response->error() != QNetworkReply::NoError) {
      // After cancelWriting, commit() discards the temporary file, so a broken download leaves an
      // earlier file at this path untouched.
      file->cancelWriting();
      file->commit();
      reply(QJsonValue(), QString("download failed: %1").arg(response->errorString()));
      return;
    }
    // Picks up bytes still buffered since the last readyRead; they must be in the file before the
    // commit.
    file->write(response->readAll());
    if (!file->commit()) {
      reply(QJsonValue(), QString("cannot write %1: %2").arg(path, file->errorString()));
      return;
    }
    reply(QJsonValue(), {});
  });
}

}  // namespace tavrel::bridge::plugins
