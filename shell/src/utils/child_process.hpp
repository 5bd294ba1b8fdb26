#pragma once
// Every program the shell starts (the local service, the tunnel helpers, the
// installer, the desktop's link handler) gets its standard streams and
// nothing else of the shell's. The web engine in this process keeps its
// profile's storage files, GPU cache, shared memory and IPC sockets open
// without close-on-exec; a helper that inherited them would keep the profile
// locked, and the engine's helper processes waiting for an end of those
// sockets, for as long as it runs after the shell.

class QProcess;
class QUrl;

namespace tavrel::shell {

// Makes `process` start its program with descriptors 0-2 only (what QProcess
// puts there). Call before start(). QProcess still reports a program that
// cannot be started as FailedToStart. Qt 6.4 runs no child modifier in
// startDetached(), so a process prepared here must be started with start().
void passStandardStreamsOnly(QProcess& process);

// Hands `url` to the desktop's handler (xdg-open, which starts the user's
// browser or mail program) in a process prepared as above: QDesktopServices
// would start it detached, with every descriptor of the shell. The process
// is not waited for; it outlives the shell when it runs longer. False when
// it cannot be started.
bool openWithDesktopHandler(const QUrl& url);

}  // namespace tavrel::shell
