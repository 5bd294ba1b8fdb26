/*
 * Runs helper programs, opens links, shows the save dialog and steers the main window for the
 * page. Both helper operations go through sidecarOf, which yields a resolved command or sends the
 * refusal. shellExecute answers when the helper has ended, with its output; shellSpawn answers
 * with the process id once the helper runs and reports its end as an event. Processes and the
 * dialog outlive the call that made them and are deleted when they are done.
 */
#include <QFileDialog>
#include <QJsonArray>
#include <QPointer>
#include <QProcess>
#include <QStringDecoder>
#include <QUrl>
#include <QWindow>

#include "shell/src/bridge/access_rules.hpp"
#include "shell/src/bridge/app_paths.hpp"
#include "shell/src/bridge/plugins.hpp"
#include "shell/src/utils/child_process.hpp"

namespace tavrel::bridge::plugins {
namespace {

// Returns nothing only after a refusal was sent. A missing `args` counts as an empty list. One
// element that is not a text, such as 8080 instead of "8080", refuses the whole call; leaving it
// out would shift the arguments after it.
std::optional<SidecarCommand> sidecarOf(const QJsonObject& args, const Reply& reply) {
  std::optional<QString> name = textArg(args, "sidecar", reply);
  if (!name) return std::nullopt;
  QStringList list;
  for (const QJsonValue& v : args.value("args").toArray()) {
    if (!v.isString()) {
      reply(QJsonValue(), QString("sidecar %1: arguments must be texts").arg(*name));
      return std::nullopt;
    }
    list << v.toString();
  }
  auto resolved = resolveSidecar(*name, list, executableDir());
  if (auto* refusal = std::get_if<QString>(&resolved)) {
    reply(QJsonValue(), *refusal);
    return std::nullopt;
  }
  return std::get<SidecarCommand>(resolved);
}

// Falls back to UTF-8 when no encoding is named or when Qt has no decoder for the name.
QString decode(const QByteArray& bytes, const QString& encoding) {
  if (!encoding.isEmpty()) {
    QStringDecoder decoder(encoding.toUtf8().constData());
    if (decoder.isValid()) return decoder.decode(bytes);
  }
  return QString::fromUtf8(bytes);
}

}  // namespace

void shellExecute(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<SidecarCommand> command = sidecarOf(args, reply);
  if (!command) return;
  const QString encoding = args.value("encoding").toString();
  // Has no parent, so the two handlers below must free it: one for a failed start, the other for a
  // run that ended.
  auto* process = new QProcess();
  process->setProgram(command->program);
  process->setArguments(command->args);
  shell::passStandardStreamsOnly(*process);
  QObject::connect(process, &QProcess::errorOccurred, process, [process, reply](QProcess::ProcessError error) {
    // Only a failed start is answered here, because finished does not follow it. A crash raises
    // errorOccurred too, but finished comes after it and gives the answer.
    if (error != QProcess::FailedToStart) return;
    reply(QJsonValue(), QString("cannot start %1: %2").arg(process->program(), process->errorString()));
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::finished, process,
                   [process, reply, encoding](int exitCode, QProcess::ExitStatus status) {
                     // An exit with 3 gives code 3 and a null signal; after a crash the number
                     // goes into `signal` and `code` is null. Both cases resolve the call, so the
                     // page has to look at the fields.
                     const bool crashed = status == QProcess::CrashExit;
                     reply(QJsonObject{{"code", crashed ? QJsonValue() : QJsonValue(exitCode)},
                                       {"signal", crashed ? QJsonValue(exitCode) : QJsonValue()},
                                       {"stdout", decode(process->readAllStandardOutput(), encoding)},
                                       {"stderr", decode(process->readAllStandardError(), encoding)}},
                           {});
                     // Deferred, because the process object is still emitting the signal that runs
                     // this handler.
                     process->deleteLater();
                   });
  process->start();
  // The helper gets no input: a read from standard input meets its end instead of waiting for
  // data.
  process->closeWriteChannel();
}

void shellSpawn(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  std::optional<SidecarCommand> command = sidecarOf(args, reply);
  if (!command) return;
  // Not waited for, but kept as our child: the page must learn when the
  // helper it started has ended (a local service that could not listen ends
  // at once, and whatever else answers on its port is not the page's). The
  // object is never deleted before the process ends, so a helper still
  // running when the shell quits outlives it; helpers are stopped by name.
  auto* process = new QProcess();
  process->setProgram(command->program);
  process->setArguments(command->args);
  // Nobody reads these streams. With pipes, the output of a long-running helper would pile up in
  // the process object's buffer.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  shell::passStandardStreamsOnly(*process);
  process->start();
  // Blocks until the start has succeeded or failed, because the answer needs a valid process id.
  if (!process->waitForStarted()) {
    reply(QJsonValue(), QString("cannot start %1").arg(command->program));
    delete process;
    return;
  }
  // Copied now, since processId() is 0 once the process has ended and the finished handler still
  // has to name it.
  const qint64 pid = process->processId();
  // The process does not belong to the bridge and can end after the bridge is gone; the guarded
  // pointer is then null and no event is sent.
  QPointer<PageBridge> bridge = ctx.bridge;
  QObject::connect(process, &QProcess::finished, process, [process, pid, bridge](int exitCode, QProcess::ExitStatus status) {
    const bool crashed = status == QProcess::CrashExit;
    if (bridge)
      bridge->emitEvent(kSidecarEndedEvent, QJsonObject{{"pid", pid},
                                                        {"code", crashed ? QJsonValue() : QJsonValue(exitCode)},
                                                        {"signal", crashed ? QJsonValue(exitCode) : QJsonValue()}});
    process->deleteLater();
  });
  // Sent before control goes back to the event loop, which delivers finished, so the page has the
  // id before it can hear of the helper's end.
  reply(QJsonValue(pid), {});
}

void openerOpen(PluginContext&, const QJsonObject& args, const Reply& reply) {
  std::optional<QString> url = textArg(args, "url", reply);
  if (!url) return;
  if (!linkAllowed(*url)) {
    reply(QJsonValue(), QString("link not allowed: %1").arg(*url));
    return;
  }
  // An empty error text resolves the call, so the page learns only whether the handler was
  // launched.
  reply(QJsonValue(), shell::openWithDesktopHandler(QUrl(*url)) ? QString() : QString("cannot open %1").arg(*url));
}

void dialogSave(PluginContext& ctx, const QJsonObject& args, const Reply& reply) {
  QStringList filters;
  // Builds Qt's filter text: the name "Text" with the extensions "txt" and "md" becomes "Text
  // (*.txt *.md)", and several filters are joined with ";;". An entry without extensions is left
  // out, as it would match nothing.
  for (const QJsonValue& f : args.value("filters").toArray()) {
    QStringList patterns;
    for (const QJsonValue& e : f.toObject().value("extensions").toArray()) patterns << "*." + e.toString();
    if (!patterns.isEmpty()) filters << QString("%1 (%2)").arg(f.toObject().value("name").toString(), patterns.join(' '));
  }
  // Not a nested event loop: the page's call stays open until the user chose.
  auto* dialog = new QFileDialog(ctx.window, args.value("title").toString(), args.value("defaultPath").toString(),
                                 filters.join(";;"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [reply](const QString& path) { reply(path, {}); });
  // Cancelling is no error: the call resolves with null, while a chosen file resolves it with the
  // path.
  QObject::connect(dialog, &QDialog::rejected, dialog, [reply] { reply(QJsonValue(), {}); });
  dialog->open();
}

// Qt measures widgets in device-independent pixels; the answer is in physical ones. A window of
// 800 by 600 at scale 1.5 is reported as 1200 by 900, and `scaleFactor` lets the page convert
// back.
QJsonObject innerSizeOf(const QWidget* window) {
  const qreal scale = window->devicePixelRatioF();
  return {{"width", qRound(window->width() * scale)}, {"height", qRound(window->height() * scale)}, {"scaleFactor", scale}};
}

void windowOp(PluginContext& ctx, const QString& op, const QJsonObject& args, const Reply& reply) {
  QWidget* window = ctx.window;
  if (window == nullptr) {
    reply(QJsonValue(), "the main window is missing");
    return;
  }
  if (op == "minimize") {
    window->showMinimized();
  } else if (op == "hide") {
    window->hide();
  } else if (op == "show") {
    window->show();
  } else if (op == "close") {
    // A close hook, when set, takes the place of the plain close.
    if (ctx.closeWindow) ctx.closeWindow();
    else window->close();
  } else if (op == "innerSize") {
    reply(innerSizeOf(window), {});
    return;
  } else if (op == "setSize") {
    const int width = args.value("width").toInt();
    const int height = args.value("height").toInt();
    // toInt() gives 0 for a missing value, a text or a fraction such as 800.5, so those are
    // refused here as well.
    if (width <= 0 || height <= 0) {
      reply(QJsonValue(), "setSize needs a positive width and height");
      return;
    }
    // Still not resizable by the user.
    window->setFixedSize(width, height);
  } else if (op == "guardClose") {
    // A missing `on` counts as false.
    if (ctx.guardClose) ctx.guardClose(args.value("on").toBool());
  } else if (op == "startDragging") {
    // The native handle is null until the window has been created on the platform, and the
    // platform may also decline the move; both end in the same refusal.
    if (window->windowHandle() == nullptr || !window->windowHandle()->startSystemMove()) {
      reply(QJsonValue(), "the window manager does not move the window");
      return;
    }
  }
  reply(QJsonValue(), {});
}

}  // namespace tavrel::bridge::plugins
