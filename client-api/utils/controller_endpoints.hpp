#pragma once
// Where the sidecar meets the controller and the gateways. The controller host
// is the name or address the user saved (resolved through the model's address
// cache).
//
// Order of contact with a controller: knock (one UDP datagram, nothing read
// back); plain TCP connects to the control port until it accepts (at most
// 3 s); one test TLS connection; access check and ping; login; method
// requests, each on a mutual-TLS connection of its own; while a user is logged
// in, knock, probe and ping again every 10 s; a logout frame at the end.
// The sidecar relies on the control port accepting within 3 s of a knock.

namespace tavrel::utils {

// UDP port of the controller that takes the knock (when the caller gives port 0).
inline constexpr int kKnockPort = 32000;

// TCP port of each gateway address for the connect-only reachability probe.
inline constexpr int kGatewayProbePort = 30200;

}  // namespace tavrel::utils
