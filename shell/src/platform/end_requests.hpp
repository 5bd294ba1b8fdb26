#pragma once
// Requests from outside the window to end the shell: the user's session
// ending, a service manager or a script stopping the program (on Linux the
// signals SIGTERM, SIGINT and SIGHUP). They end the application the normal
// way, as closing its window does: the stores are saved and the page's own
// storage (the controller list lives there) is written out, where the
// signal's default action would drop what was not yet on disk.

#include <functional>

class QObject;

namespace tavrel::shell::platform {

// From now on, an end request calls `quit` on the thread of `context` (the
// event loop must run for it to be called). A second request of the same
// kind while the first is still being served ends the process at once.
void onEndRequest(QObject* context, std::function<void()> quit);

// Once the application has ended and cleaned up: when it ended on an end
// request, ends the process the way that request would have (so whoever
// waits for it sees the signal it sent); else returns.
void endAsRequested();

}  // namespace tavrel::shell::platform
