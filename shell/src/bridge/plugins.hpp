#pragma once
// The plug-ins the page may use, one function per operation. page_api.cpp
// lists them in one table; each takes the call's arguments and answers
// through the reply exactly once.

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QWidget>

#include <functional>

#include "shell/src/bridge/kv_store.hpp"
#include "shell/src/bridge/page_bridge.hpp"

namespace tavrel::bridge {

using Reply = PageBridge::Reply;

// Everything the plug-ins work with; owned by the application.
struct PluginContext {
  PageBridge* bridge = nullptr;
  StoreRegistry* stores = nullptr;
  QWidget* window = nullptr;
  QNetworkAccessManager* network = nullptr;
  // While on, a close request of the window system is turned into the event
  // "tavrel://close-requested" for the page instead of closing the window.
  std::function<void(bool on)> guardClose;
  // Closes the window whatever the guard says (the page decided to close).
  std::function<void()> closeWindow;
};

// Installs every operation of the page's surface on ctx.bridge.
void installPageApi(PluginContext& ctx);

namespace plugins {

// The text the page's local-service client waits for to reconnect: a
// websocket whose peer reset the connection, or vanished without a closing
// handshake.
inline constexpr char kPeerResetText[] = "IO error: 远程主机强迫关闭了一个现有的连接。 (os error 10054)";

// The event that tells the page a helper it started has ended:
// {pid, code (null after a signal), signal (null after a normal exit)}.
inline constexpr char kSidecarEndedEvent[] = "tavrel://sidecar-ended";

// Argument helpers: the text or integer under `key`, or nullopt after
// rejecting the call with a text that names the key.
std::optional<QString> textArg(const QJsonObject& args, const QString& key, const Reply& reply);

void storeLoad(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void storeGet(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void storeSet(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void storeHas(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void storeDelete(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void storeKeys(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void storeClear(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void storeSave(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void storeReload(PluginContext& ctx, const QJsonObject& args, const Reply& reply);

void logWrite(PluginContext& ctx, const QJsonObject& args, const Reply& reply);

void download(PluginContext& ctx, const QJsonObject& args, const Reply& reply);

void fsReadTextFile(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void fsWriteTextFile(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void fsExists(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void fsMkdir(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void fsRemove(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void fsReadDir(PluginContext& ctx, const QJsonObject& args, const Reply& reply);

void dialogSave(PluginContext& ctx, const QJsonObject& args, const Reply& reply);

void shellExecute(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void shellSpawn(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void openerOpen(PluginContext& ctx, const QJsonObject& args, const Reply& reply);

void channelSeal(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void channelOpen(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
// The protected per-user credential store.
void secretsGet(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void secretsSet(PluginContext& ctx, const QJsonObject& args, const Reply& reply);
void secretsDelete(PluginContext& ctx, const QJsonObject& args, const Reply& reply);

void deploymentRuntimeDownloadUrl(PluginContext& ctx, const QJsonObject& args, const Reply& reply);

// {width, height} in physical pixels and the scale factor of the window.
QJsonObject innerSizeOf(const QWidget* window);

void windowOp(PluginContext& ctx, const QString& op, const QJsonObject& args, const Reply& reply);

// The websocket client keeps its sockets; one instance per bridge.
void installWebSocket(PluginContext& ctx);

}  // namespace plugins
}  // namespace tavrel::bridge
