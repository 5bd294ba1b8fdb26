#pragma once
// The controller-request layer: one function per controller method. Each
// sends one request on a connection of its own (dialled through the shared
// dialer, closed when the function returns on every path), reads the reply
// through the lenient getters and turns the outcome into the results and
// errors the operations hand on to the user interface.
//
// Every method request runs through one helper (detail::request): dial
// (failure wrapped with "control pool dial"), send with the reply wait
// (failure wrapped with "send custom message"), then the reply's "error"
// member: a token error becomes "Login failed, please log in again!" with the
// controller's text as the detail; any other text is the error itself.
//
// Functions with two errors return the user-facing error first and the
// technical detail second (errs::Errors2). All functions may run on any number
// of tasks at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client-api/internal/clients/control_conn.hpp"
#include "client-api/internal/clients/session_frames.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::clients {

// What the user is told when the controller ended the session.
inline constexpr std::string_view kLoginAgain = "Login failed, please log in again!";

// A value with the two errors of a dispatcher-facing request.
template <class T>
struct Reply2 {
  T value{};
  errs::Errors2 errors;
};

// A code with its error (the terminal check).
struct CodeResult {
  std::int32_t code = 0;
  errs::MaybeError error;
};

// Asks the controller whether this terminal may stay: the controller's
// "errCode" and its "error" text. A refusal with "check" false and a notice
// logs the session out and gives the notice as the error. Dial and send
// failures give 4599, a token error 4001.
asio::awaitable<CodeResult> TerminalCheck();

// Logs in with `body` (built by the login operation) and the login frame,
// waiting 30 s for the reply. No body: (-1, 4001, "login body not be nil"),
// nothing dialled.
asio::awaitable<LoginResult> Login(Map body);

// Forgets the gateways, then tears the control channel down (logout frame
// when a token is held) and returns its error.
asio::awaitable<errs::MaybeError> Logout();

namespace detail {

// True when `text` says the session token is no longer accepted.
bool checkInvalidTokenError(std::string_view text);

// How far a method request got.
enum class Stage {
  Dial,     // no connection
  Build,    // the request could not be built; nothing was sent
  Send,     // no reply
  Refused,  // the reply's "error" was not empty
  Done,     // a reply without error
};

// The outcome of one method request through the shared pattern.
struct Outcome {
  Stage stage = Stage::Dial;
  Map reply;                // the reply; null before one arrived
  errs::MaybeError error;   // the one error (user-facing when there are two)
  errs::MaybeError detail;  // the controller's text after a token error
  bool tokenError = false;
  bool ok() const { return stage == Stage::Done; }
  errs::Errors2 errors() const { return {error, detail}; }
};

// Builds the request once the connection stands; an error ends the request
// before anything is sent and comes back as the Outcome's error.
using RequestBuilder = std::function<errs::Result<Map>()>;

// The pattern every method request shares: dial, build, send with `wait` (the
// default reply wait when absent), read "error". The connection is closed
// before this returns.
asio::awaitable<Outcome> request(RequestBuilder build, std::optional<Duration> wait = std::nullopt);
asio::awaitable<Outcome> request(Map req, std::optional<Duration> wait = std::nullopt);

// Dial and send only: a dial failure wrapped with "control pool dial", the
// sending error unchanged, the reply's "error" not read.
asio::awaitable<errs::Result<Map>> sendCustomMessageBasic(Map req, std::optional<Duration> wait = std::nullopt);

}  // namespace detail

}  // namespace tavrel::clients
