#pragma once
// The nine commands the page may call on the shell, and the two operations
// the tray's quit item shares with them (`kill_sidecars`, `quit_app`).
//
// Contract for the bridge:
// - `invoke` answers exactly once through `done` (result, error): on success
//   `error` is empty and `result` is the command's JSON value (null for the
//   commands that answer nothing); on rejection or failure `error` holds the
//   text and `result` is undefined. `upgrade` never answers when it ends the
//   shell.
// - Synchronous commands answer before `invoke` returns; `check_connect` and
//   `get_system_info` run on worker threads and answer later, on the thread
//   this object lives in (the GUI thread), through its event loop.
// - A command that fails (not an argument error, not an unknown name) is
//   logged at error level as "Uncaught panic: " + message under the `app`
//   target here; the bridge does not log it again.
//
// Widgets stay out of this library: what needs the application (ending the
// process) reaches it through the exit handler the window's owner sets.

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>

namespace tavrel::shell {

class Commands : public QObject {
  Q_OBJECT

 public:
  using Done = std::function<void(const QJsonValue& result, const QString& error)>;
  // Ends the shell's process with `status`. Default: QCoreApplication::exit.
  using ExitHandler = std::function<void(int status)>;

  explicit Commands(QObject* parent = nullptr);
  // Waits for running worker commands; their answers are then dropped.
  ~Commands() override;

  // True for one of the nine command names (exact, case-sensitive).
  static bool has(const QString& name);

  // Runs the command `name` with `args` and answers through `done`.
  // An unknown name is rejected with "command <name> not found"; a missing,
  // null or non-text argument with a text that begins
  // "invalid args `<key>` for command `<name>`: " and says what was wrong.
  void invoke(const QString& name, const QJsonObject& args, Done done);

  void setExitHandler(ExitHandler handler);

  // Stops client.exe, vpn.exe and v2ray.exe by image name, in that order.
  // These three names, here and in find_process and kill_process_by_name,
  // reach only this user's helpers started from beside the shell.
  static void killSidecars();
  // killSidecars, then ends the shell with status 0 through the exit handler.
  void quitApp();

 private:
  void runOnWorker(std::function<QJsonValue(QString& error)> work, Done done);
  void upgrade(const QString& installer, const Done& done);
  // Logs the failure as the fault hook would and answers it as an error.
  void fail(const Done& done, const QString& message);

  ExitHandler exit_;
  QThreadPool workers_;
};

}  // namespace tavrel::shell
