#pragma once
// The configuration the `v2ray` shim hands the V2Ray core. The core runs
// with the tunnel's rights and does whatever its file says: listen on any
// address, write logs wherever they are named, serve an API. The file comes
// from the controller (through the page, or from any local process calling
// the shim), so the core never reads it: it reads one the shim writes from
// checked values.

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::helpers::v2ray {

struct Rebuilt {
  std::optional<std::string> json;  // compact JSON for the core
  std::string refusal;              // one line without its end, when `json` is empty
};

// The largest configuration taken; a real one is well under a kilobyte.
inline constexpr std::size_t kMaxTransportConfig = 256 * 1024;
// Deeper than any real configuration (six levels) by a wide margin.
inline constexpr std::size_t kMaxTransportDepth = 16;

// The core's configuration rebuilt from `text`:
// - one inbound, owned here: dokodemo-door on 127.0.0.1 at the port of the
//   text's first inbound, carrying UDP datagrams to the address and port of
//   that inbound's settings (where the gateway's V2Ray delivers them);
// - one outbound, the text's first, rebuilt from an allow-list: VLESS or
//   VMess servers and users, and a TCP, WebSocket or HTTP/2 transport with or
//   without TLS (no file, socket option or other transport);
// - a warning-level log to the core's own output, no log file.
// Everything else (other inbounds and outbounds, log paths, API, routing,
// DNS, policy) is left out. An outbound field not on the list, a value not of
// its form, a text that is no JSON, deeper than kMaxTransportDepth or larger
// than kMaxTransportConfig refuses the whole text.
Rebuilt rebuildConfig(std::string_view text);

}  // namespace tavrel::helpers::v2ray
