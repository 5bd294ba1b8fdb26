#include "shell/src/platform/end_requests.hpp"

#include <QObject>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace tavrel::shell::platform {
namespace {

constexpr int kRequests[] = {SIGTERM, SIGINT, SIGHUP};

// The handler only hands the signal to the event loop: nothing else it could
// do is safe inside a signal handler.
int wakeFds[2] = {-1, -1};
std::atomic<int> requested{0};

void onSignal(int signal) {
  int none = 0;
  requested.compare_exchange_strong(none, signal);
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] const auto written = ::write(wakeFds[1], &byte, 1);
}

}  // namespace

void onEndRequest(QObject* context, std::function<void()> quit) {
  if (wakeFds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wakeFds) != 0) return;
  auto* notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [quit = std::move(quit)] {
    char drained[16];
    while (::read(wakeFds[0], drained, sizeof drained) > 0) {
    }
    quit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // A second request of the same kind meets the default action: a user who
  // asks twice does not wait for the clean-up.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int signal : kRequests) ::sigaction(signal, &action, nullptr);
}

void endAsRequested() {
  const int signal = requested.load();
  if (signal == 0) return;
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace tavrel::shell::platform
