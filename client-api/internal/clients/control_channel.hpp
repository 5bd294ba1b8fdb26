#pragma once
// The control channel of the controller in use: the shared dialer, the
// accessor every controller request starts with, the channel's teardown and
// the session token.

#include <memory>
#include <string>

#include "client-api/internal/clients/control_conn.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::clients {

// Makes the shared dialer for the controller in use (the saved controller
// list's choice) and test-dials it once. A dialer that already exists stays
// when it is for that controller and has reached it; otherwise it is replaced.
// No dialer is made without a controller ("host no available") or for a port
// outside 1-65535. "请先创建证书" when the client certificate is missing; a
// failed test dial is returned, the dialer stays.
asio::awaitable<errs::MaybeError> ConnectControl();

// Sends the logout frame when a token is held and the channel is open, then
// drops the dialer. The token itself is kept.
asio::awaitable<errs::MaybeError> Close();

// Stores the session token; an empty token is refused with
// "[SetToken] get args[0] token is nil" and the stored one kept.
errs::MaybeError SetToken(const std::string& token, bool isTemp = false);
// The session token, empty when none is held.
std::string GetToken();

namespace detail {

// A fresh connection to the controller; makes the dialer first when there is
// none ("连接控制器-网络超时" when that ran into the deadline, else the cause
// wrapped with "connect control failed"). A dial of an existing dialer that
// fails knocks at the controller again, waits for its control port and dials
// once more (the knock opens the port for a limited time only); when the port
// stays shut the first dial's error is returned. The connection's strand is
// made on `ex`, or on the caller's executor when `ex` is empty.
asio::awaitable<errs::Result<std::shared_ptr<Connect>>> getControlConnect(asio::any_io_executor ex = {});

// The shared dialer, or null.
std::shared_ptr<ConnPool> sharedControlPool();

// Whether the held token is a temporary one (login replies 6, 7, 10).
bool tokenIsTemp();

}  // namespace detail

}  // namespace tavrel::clients
