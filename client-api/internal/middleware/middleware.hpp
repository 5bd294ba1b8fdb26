#pragma once
// The steps every request of the local service runs through after the
// engine's access log and crash guard.

#include "client-api/internal/middleware/engine.hpp"

namespace tavrel::middleware {

// Refuses, with 403 and nothing else run after it, a request whose Host is
// not this service's own loopback address and port (see hostAllowed), or
// that has no Host or more than one. Any local process and any web page in
// a browser can reach the port; a page whose name was rebound to the
// loopback address still names itself in Host.
asio::awaitable<void> LoopbackHost(Context& c);

// Answers every OPTIONS request with 204 and nothing else runs after it;
// adds the CORS headers when the request carries an Origin.
asio::awaitable<void> Cors(Context& c);

// Logs "Request: <method> <uri> <body>" before and "Response: <method> <uri> -
// (<elapsed>)" after the rest of the chain (for /dll when the session ends),
// the uri cut as the access log cuts it.
// The body is consumed. It is never written out: a non-empty body shows only
// as its length, since the log must not carry what a peer sent.
asio::awaitable<void> LoggerMiddleware(Context& c);

}  // namespace tavrel::middleware
