#pragma once
// Start-up of the sidecar `client`, in this order: the command line, the
// deployment settings, the logger, then under the start-up guard the client
// certificate, the build identifier, the signal watcher, the access log and
// the HTTP engine; last the listener on 127.0.0.1, which serves until the
// process ends.
//
// Exit statuses: 2 for a refused command line; 1 for missing deployment
// settings, an unusable log or a failed listen; 0 after a fault in the
// guarded steps and on SIGINT/SIGTERM.

namespace tavrel::main {

int run(int argc, const char* const* argv);

}  // namespace tavrel::main
