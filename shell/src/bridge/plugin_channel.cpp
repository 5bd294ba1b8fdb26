// The channel cipher and the deployment settings the page may read. The
// channel key and IV are used here and never handed to the page.

#include "client-api/utils/deployment/deployment.hpp"
#include "shell/src/bridge/channel_cipher.hpp"
#include "shell/src/bridge/plugins.hpp"

namespace tavrel::bridge::plugins {
namespace {

void answer(const std::variant<QString, ChannelRefusal>& outcome, const Reply& reply) {
  if (const auto* refusal = std::get_if<ChannelRefusal>(&outcome)) {
    reply(QJsonValue(), refusal->text);
    return;
  }
  reply(std::get<QString>(outcome), {});
}

}  // namespace

void channelSeal(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> text = textArg(args, "text", reply);
  if (!text) return;
  answer(sealChannelText(*text, deploymentChannel()), reply);
}

void channelOpen(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> frame = textArg(args, "frame", reply);
  if (!frame) return;
  answer(openChannelFrame(*frame, deploymentChannel()), reply);
}

void deploymentRuntimeDownloadUrl(PluginContext&, const QJsonObject&, const Reply& reply) {
  reply(QString::fromStdString(deployment::current().runtimeDownloadUrl), {});
}

}  // namespace tavrel::bridge::plugins
