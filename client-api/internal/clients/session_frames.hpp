#pragma once
// The four exchanges that do not use the generic method request: login,
// terminal access check, ping and logout. Each is one frame on a connection
// of its own; only the login waits for a reply.

#include <cstdint>
#include <optional>
#include <string>

#include "client-api/internal/clients/control_conn.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::clients {

// What a login gives: the controller's reply code as result, the error code
// the user interface acts on, and the error text.
struct LoginResult {
  int result = 0;
  int errCode = 0;
  errs::MaybeError error;
};

// Sends the login request `req` as one frame of `type` and reads the reply
// (waiting `timeout`, then halving; the write gets `timeout` too). Stores the
// token, the pending second-factor key and the gateway in use as the reply
// code says. Closes the connection on every way out.
asio::awaitable<LoginResult> doLoginReq(Connect& conn, Map req, std::uint8_t type,
                                        std::optional<Duration> timeout = std::nullopt);

// Writes the access-check frame {"env", "sn"}; no reply is read.
asio::awaitable<errs::MaybeError> TerminalAccessCheck(Connect& conn, const std::string& sn);

// Writes a ping {"sn", "token"} (with "env" when `withEnv`); no reply is read.
// A connection without a socket sends nothing.
asio::awaitable<errs::MaybeError> Ping(Connect& conn, bool withEnv, const std::string& sn, const std::string& token);

// Writes the logout frame {"token", "sn"}. Fails, sending nothing, when the
// device information cannot be read.
asio::awaitable<errs::MaybeError> Logout(Connect& conn, const std::string& token);

// The access check of the controller in use: starts a ping task (nobody waits
// for it), then — unless a dialer exists and a token is held, when the ping
// carries the posture instead — writes the access-check frame on a fresh
// connection.
asio::awaitable<errs::MaybeError> TerminalAccessCheck();

// The key of a pending second-factor check (login replies 7 and 10).
std::string GetDoubleAuthCodeKey();
void SetDoubleAuthCodeKey(std::string key);

// Takes what an accepted login hands over: the session token of `reply` and,
// when it names one, the gateway to use.
void acceptLoginReply(const Map& reply);

}  // namespace tavrel::clients
