// Remembered passwords in the operating system's protected per-user store:
// the Secret Service on Linux, through QtKeychain. Entries live under the
// application identifier as service, keyed by the page's key ("user1",
// "user2"). Where no store is reachable nothing is kept: QtKeychain's plain
// text fallback stays off, so a password never lands in a file of ours.

#include <qt6keychain/keychain.h>

#include "shell/src/bridge/identity.hpp"
#include "shell/src/bridge/log_sink.hpp"
#include "shell/src/bridge/plugins.hpp"

namespace tavrel::bridge::plugins {
namespace {

const QString kService = QString::fromLatin1(kIdentifier);

std::optional<QString> keyArg(const QJsonObject& args, const Reply& reply) {
  std::optional<QString> key = textArg(args, "key", reply);
  if (key && key->isEmpty()) {
    reply(QJsonValue(), QStringLiteral("secrets: the key must not be empty"));
    return std::nullopt;
  }
  return key;
}

// Starts `job` and hands it to `done` once it finished; the job deletes itself.
template <typename Job, typename Done>
void run(Job* job, const QString& key, Done done) {
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job* finished) {
    done(static_cast<Job*>(finished));
  });
  job->start();
}

}  // namespace

void secretsGet(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> key = keyArg(args, reply);
  if (!key) return;
  run(new QKeychain::ReadPasswordJob(kService), *key, [reply, key = *key](QKeychain::ReadPasswordJob* job) {
    if (job->error() == QKeychain::NoError) {
      reply(job->textData(), {});
      return;
    }
    if (job->error() != QKeychain::EntryNotFound) {
      logWarn(QString("secrets: %1 could not be read from the protected store (%2)").arg(key, job->errorString()));
    }
    reply(QJsonValue(), {});
  });
}

void secretsSet(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> key = keyArg(args, reply);
  if (!key) return;
  std::optional<QString> value = textArg(args, "value", reply);
  if (!value) return;
  auto* job = new QKeychain::WritePasswordJob(kService);
  job->setTextData(*value);
  run(job, *key, [reply, key = *key](QKeychain::WritePasswordJob* done) {
    if (done->error() == QKeychain::NoError) {
      reply(true, {});
      return;
    }
    logWarn(QString("secrets: no protected store kept %1, so it is not remembered (%2)").arg(key, done->errorString()));
    reply(false, {});
  });
}

void secretsDelete(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> key = keyArg(args, reply);
  if (!key) return;
  run(new QKeychain::DeletePasswordJob(kService), *key, [reply, key = *key](QKeychain::DeletePasswordJob* job) {
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
      logWarn(QString("secrets: %1 could not be removed from the protected store (%2)").arg(key, job->errorString()));
    }
    reply(QJsonValue(), {});
  });
}

}  // namespace tavrel::bridge::plugins
