/*
 * Routes the page's calls to plug-in operations or shell commands and carries events both ways.
 * Each call gets a reply callback tied to its id and to the current page generation. The page
 * check comes before the arguments are parsed, and the name's prefix then picks the table. An
 * operation may keep the callback and answer after `call` has returned.
 */
#include "shell/src/bridge/page_bridge.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <memory>

namespace tavrel::bridge {
namespace {

// Any JSON value as text: wrapped in an array, since a document holds only
// arrays and objects.
QString toJsonText(const QJsonValue& value) {
  return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

// Unwraps element 0, so "[5]" gives 5. Text that does not parse gives an empty array, whose at(0)
// is undefined; `call` then passes on an empty object.
QJsonValue fromJsonText(const QString& text) {
  return QJsonDocument::fromJson(text.toUtf8()).array().at(0);
}

}  // namespace

PageBridge::PageBridge(QObject* parent) : QObject(parent) {}

void PageBridge::addOperation(const QString& name, Operation operation) {
  operations_.insert(name, std::move(operation));
}

void PageBridge::setCommands(CommandTable commands) { commands_ = std::move(commands); }

void PageBridge::setPageCheck(std::function<bool()> ownPage) { ownPage_ = std::move(ownPage); }

bool PageBridge::pageIsOwn() const { return ownPage_ && ownPage_(); }

void PageBridge::emitEvent(const QString& event, const QJsonValue& payload) {
  emit eventSent(event, payload);
  if (pageIsOwn()) emit eventRaised(event, toJsonText(payload));
}

void PageBridge::resetPage() {
  ++generation_;
  emit pageReset();
}

PageBridge::Reply PageBridge::replyFor(int id) {
  QPointer<PageBridge> self(this);
  const quint64 generation = generation_;
  // Shared, because copying a std::function copies its captures: with a plain bool each copy of
  // the reply would have its own flag and could answer again.
  auto answered = std::make_shared<bool>(false);
  return [self, generation, answered, id](const QJsonValue& result, const QString& error) {
    // A call made in generation 0 and answered after one resetPage() finds generation 1 and is
    // dropped, so it cannot settle a call of the new page with the same id.
    if (*answered || !self || self->generation_ != generation) return;
    *answered = true;
    if (error.isEmpty()) {
      emit self->settled(id, true, toJsonText(result));
    } else {
      emit self->settled(id, false, toJsonText(error));
    }
  };
}

void PageBridge::call(int id, const QString& name, const QString& argsJson) {
  const Reply reply = replyFor(id);
  // The web channel reaches whatever document the window shows; only the
  // shell's own pages may act through it, whatever got them a transport.
  if (!pageIsOwn()) {
    reply(QJsonValue(), QStringLiteral("the shell answers its own pages only"));
    return;
  }
  const QJsonObject object = fromJsonText(argsJson).toObject();
  if (name.startsWith(QLatin1String("plugin:"))) {
    auto it = operations_.constFind(name);
    if (it == operations_.constEnd()) {
      reply(QJsonValue(), QString("plugin operation %1 not found").arg(name));
      return;
    }
    (*it)(object, reply);
    return;
  }
  if (!commands_.has || !commands_.has(name)) {
    reply(QJsonValue(), QString("command %1 not found").arg(name));
    return;
  }
  commands_.invoke(name, object, reply);
}

void PageBridge::raise(const QString& event, const QString& payloadJson) {
  if (!pageIsOwn()) return;
  emitEvent(event, fromJsonText(payloadJson));
}

}  // namespace tavrel::bridge
