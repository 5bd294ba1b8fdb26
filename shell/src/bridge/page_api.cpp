// What the page may do, in one table: the shell's commands (see
// shell/src/main/commands.hpp) plus the plug-in operations below. The page's
// side is page_bridge.js; its reference is shell/ui/src/tavrel.d.ts.

#include <QSysInfo>

#include "shell/src/bridge/app_paths.hpp"
#include "shell/src/bridge/identity.hpp"
#include "shell/src/bridge/plugins.hpp"

namespace tavrel::bridge {

void installPageApi(PluginContext& ctx) {
  using namespace plugins;
  struct Entry {
    const char* name;
    void (*run)(PluginContext&, const QJsonObject&, const Reply&);
  };
  static constexpr Entry kOperations[] = {
      // key-value store on files in the application-data directory
      {"plugin:store|load", storeLoad},
      {"plugin:store|get", storeGet},
      {"plugin:store|set", storeSet},
      {"plugin:store|has", storeHas},
      {"plugin:store|delete", storeDelete},
      {"plugin:store|keys", storeKeys},
      {"plugin:store|clear", storeClear},
      {"plugin:store|save", storeSave},
      {"plugin:store|reload", storeReload},
      // log sink
      {"plugin:log|log", logWrite},
      // file transfer
      {"plugin:download|download", download},
      // file access below the data and log directories
      {"plugin:fs|readTextFile", fsReadTextFile},
      {"plugin:fs|writeTextFile", fsWriteTextFile},
      {"plugin:fs|exists", fsExists},
      {"plugin:fs|mkdir", fsMkdir},
      {"plugin:fs|remove", fsRemove},
      {"plugin:fs|readDir", fsReadDir},
      // the save dialog (the log export asks where to write)
      {"plugin:dialog|save", dialogSave},
      // helper programs beside the executable
      {"plugin:shell|execute", shellExecute},
      {"plugin:shell|spawn", shellSpawn},
      // links to the system's default handler
      {"plugin:opener|open", openerOpen},
      // the local service's channel cipher; the key stays in the shell
      {"plugin:channel|seal", channelSeal},
      {"plugin:channel|open", channelOpen},
      // remembered passwords in the operating system's protected store
      {"plugin:secrets|get", secretsGet},
      {"plugin:secrets|set", secretsSet},
      {"plugin:secrets|delete", secretsDelete},
      // deployment settings the page may read
      {"plugin:deployment|runtimeDownloadUrl", deploymentRuntimeDownloadUrl},
  };
  for (const Entry& e : kOperations) {
    ctx.bridge->addOperation(e.name, [&ctx, run = e.run](const QJsonObject& args, const Reply& reply) {
      run(ctx, args, reply);
    });
  }

  // websocket client (keeps its sockets)
  installWebSocket(ctx);

  // facts about the application and its directories
  const auto constant = [&ctx](const char* name, std::function<QJsonValue()> value) {
    ctx.bridge->addOperation(name, [value](const QJsonObject&, const Reply& reply) { reply(value(), {}); });
  };
  constant("plugin:app|version", [] { return QJsonValue(kVersion); });
  constant("plugin:os|arch", [] { return QJsonValue(QSysInfo::currentCpuArchitecture()); });
  constant("plugin:path|appDataDir", [] { return QJsonValue(appDataDir()); });
  constant("plugin:path|appLogDir", [] { return QJsonValue(appLogDir()); });
  constant("plugin:path|dataDir", [] { return QJsonValue(dataDir()); });

  // the main window, whose frame the page draws itself
  for (const char* op : {"minimize", "hide", "show", "close", "guardClose", "startDragging", "innerSize", "setSize"}) {
    ctx.bridge->addOperation(QString("plugin:window|") + op,
                             [&ctx, op = QString(op)](const QJsonObject& args, const Reply& reply) {
                               windowOp(ctx, op, args, reply);
                             });
  }
}

}  // namespace tavrel::bridge
