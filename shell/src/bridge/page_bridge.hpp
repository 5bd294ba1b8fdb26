#pragma once
// The one bridge between the page and the shell. The page's script
// (page_bridge.js, installed as window.tavrel) calls `call` over the web
// channel; the answer comes back through `settled`. Events travel both ways
// through `raise` (page to everyone) and `emitEvent` (shell to page).
//
// Names: a plain name is one of the shell's commands; "plugin:<plugin>|<op>"
// is an operation of a plug-in. Every operation is registered in one table
// (page_api.cpp).

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>

#include <functional>

namespace tavrel::bridge {

class PageBridge : public QObject {
  Q_OBJECT

 public:
  // Answers a call exactly once: an empty `error` resolves the page's
  // promise with `result`, a non-empty one rejects it with the text.
  using Reply = std::function<void(const QJsonValue& result, const QString& error)>;
  using Operation = std::function<void(const QJsonObject& args, const Reply& reply)>;
  struct CommandTable {
    std::function<bool(const QString& name)> has;
    std::function<void(const QString& name, const QJsonObject& args, const Reply& reply)> invoke;
  };

  explicit PageBridge(QObject* parent = nullptr);

  void addOperation(const QString& name, Operation operation);
  void setCommands(CommandTable commands);

  // Tells whether the document now shown may use the bridge; asked on every
  // call and event. Until it is set, nothing is answered.
  void setPageCheck(std::function<bool()> ownPage);

  // Sends `event` with `payload` to the page's listeners (when the page is
  // the shell's own) and to listeners inside the shell.
  void emitEvent(const QString& event, const QJsonValue& payload);

  // A new page is loading: answers still owed to the old one are dropped.
  void resetPage();

  // From the page. Values cross the channel as JSON texts, which keeps them
  // exact (the channel's own conversion loses texts inside JSON values).
  Q_INVOKABLE void call(int id, const QString& name, const QString& argsJson);
  Q_INVOKABLE void raise(const QString& event, const QString& payloadJson);

 signals:
  // `valueJson` is the JSON text of [value]: the result, or the refusal's text.
  void settled(int id, bool ok, const QString& valueJson);
  void eventRaised(const QString& event, const QString& payloadJson);
  // The same event for listeners inside the shell.
  void eventSent(const QString& event, const QJsonValue& payload);
  void pageReset();

 private:
  Reply replyFor(int id);
  bool pageIsOwn() const;

  QHash<QString, Operation> operations_;
  CommandTable commands_;
  std::function<bool()> ownPage_;
  quint64 generation_ = 0;
};

}  // namespace tavrel::bridge
