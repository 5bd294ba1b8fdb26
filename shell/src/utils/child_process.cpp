#include "shell/src/utils/child_process.hpp"

#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "pkg/base/exec_descriptors.hpp"

namespace tavrel::shell {

void passStandardStreamsOnly(QProcess& process) {
  // Marked close-on-exec, not closed: QProcess's own pipe that carries a
  // failed exec's error back is among them and must stay open until the exec.
  process.setChildProcessModifier([] { base::closeAtExecFrom(); });
}

bool openWithDesktopHandler(const QUrl& url) {
  const QString handler = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (handler.isEmpty()) return false;
  // Never deleted while the handler runs: a QProcess destroyed with its
  // program still running kills it, and a handler may wait for the browser.
  auto* process = new QProcess();
  process->setProgram(handler);
  process->setArguments({url.toString(QUrl::FullyEncoded)});
  // Its messages go where the shell's go, as with a detached start; output
  // left in a pipe nobody reads would stop a talkative browser.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  passStandardStreamsOnly(*process);
  QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  process->start();
  if (!process->waitForStarted()) {
    delete process;
    return false;
  }
  return true;
}

}  // namespace tavrel::shell
