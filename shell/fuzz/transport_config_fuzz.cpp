// The `v2ray` shim's rebuild of a transport configuration. For every text it
// takes, the core's configuration is JSON with exactly one inbound, the
// client's own (dokodemo-door on 127.0.0.1 carrying UDP), one VLESS or VMess
// outbound, a log without files, and nothing else at the top; and it is
// taken again and rebuilt the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "shell/src/helpers/v2ray/transport_config.hpp"

namespace {

using nlohmann::json;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "transport_config property broken: %s\n", what);
  std::abort();
}

// True when any object at any depth holds a member named `name`.
bool holds(const json& v, const char* name) {
  if (v.is_object()) {
    if (v.contains(name)) return true;
    for (const auto& item : v.items())
      if (holds(item.value(), name)) return true;
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (holds(e, name)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rebuilt = tavrel::helpers::v2ray::rebuildConfig(text);
  if (!rebuilt.json) {
    if (rebuilt.refusal.empty() || rebuilt.refusal.find('\n') != std::string::npos) fail("a refusal is one line");
    return 0;
  }
  const json out = json::parse(*rebuilt.json, nullptr, false);
  if (!out.is_object() || out.size() != 3) fail("the top holds more than log, inbounds and outbounds");
  if (out.value("log", json()) != json{{"loglevel", "warning"}}) fail("the log is not the shim's own");
  const json& inbounds = out.at("inbounds");
  if (!inbounds.is_array() || inbounds.size() != 1) fail("not exactly one inbound");
  const json& in = inbounds[0];
  if (in.value("listen", "") != "127.0.0.1" || in.value("protocol", "") != "dokodemo-door" ||
      in.at("settings").value("network", "") != "udp" || in.size() != 4)
    fail("the inbound is not the client's own");
  const json& outbounds = out.at("outbounds");
  if (!outbounds.is_array() || outbounds.size() != 1) fail("not exactly one outbound");
  const std::string protocol = outbounds[0].value("protocol", "");
  if (protocol != "vless" && protocol != "vmess") fail("an outbound of another protocol");
  for (const char* name : {"access", "error", "api", "listen", "certificates", "certificateFile", "keyFile", "sockopt",
                           "dsSettings", "sendThrough", "proxySettings"}) {
    if (std::string_view(name) == "listen" ? holds(outbounds, name) : holds(out, name)) fail("a member the core must not get");
  }
  const auto again = tavrel::helpers::v2ray::rebuildConfig(*rebuilt.json);
  if (again.json != rebuilt.json) fail("the rebuilt configuration is not rebuilt the same");
  return 0;
}
