#pragma once
// Address texts and plain TCP connects as the controller's and gateways' peers
// write them: "host:port" with IPv6 hosts in brackets.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::utils {

// The address a whole text spells, with nothing around it: no blanks, no line
// break, no zone; none otherwise.
std::optional<asio::ip::address> parseIp(std::string_view text);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[v6-host]:port". A host with a colon outside brackets
// is refused ("too many colons in address"), as is a text without a port.
errs::Result<HostPort> splitHostPort(std::string_view address);

// A port the controller or a gateway can listen on: 1 to 65535. Anything else
// is refused with "invalid port <n>: must be 1 to 65535" rather than being
// cut down to 16 bits, which would dial another port.
errs::MaybeError checkPort(long long port);

// One plain TCP connection to `address` ("host:port"; names are resolved),
// closed at once. No time-out of its own: callers race it against their timer,
// and cancelling the caller cancels the attempt.
asio::awaitable<errs::MaybeError> dialTcp(std::string address);

}  // namespace tavrel::utils
