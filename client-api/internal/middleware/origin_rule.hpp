#pragma once
// Which requests the loopback service takes, judged by their Host and Origin
// headers. Pure functions, apart from the engine, so that they can be fuzzed.

#include <string_view>

namespace tavrel::middleware {

// The Host rule: the service's own address, "127.0.0.1" or "localhost"
// (without regard to ASCII case), with its port `port` written as the port
// itself (no sign, no leading zero). A web page that rebinds its own name to
// the loopback address sends that name and is refused, whatever its Origin.
bool hostAllowed(std::string_view host, unsigned short port);

// The upgrade's origin rule: no Origin, or an Origin URL whose host (with its
// port) equals the request's Host without regard to ASCII case.
bool originAllowed(std::string_view origin, std::string_view host);

}  // namespace tavrel::middleware
