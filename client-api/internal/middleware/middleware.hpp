#pragma once
// The two steps every request of the local service runs through after the
// engine's access log and crash guard.

#include "client-api/internal/middleware/engine.hpp"

namespace tavrel::middleware {

// Answers every OPTIONS request with 204 and nothing else runs after it;
// adds the CORS headers when the request carries an Origin.
asio::awaitable<void> Cors(Context& c);

// Logs "Request: <method> <uri> <body>" before and "Response: <method> <uri> -
// (<elapsed>)" after the rest of the chain (for /dll when the session ends).
// The body is consumed. It is never written out: a non-empty body shows only
// as its length, since the log must not carry what a peer sent.
asio::awaitable<void> LoggerMiddleware(Context& c);

}  // namespace tavrel::middleware
