/*
 * Checks a JSON configuration and writes a new one out of the checked values. rebuildConfig bounds
 * the size and nesting before it parses, then a Rebuilder takes the first inbound and after it the
 * first outbound. Each check gives back its value rebuilt as ordered JSON or nothing, and nothing
 * travels straight up through the callers until the whole text is refused. The reason is kept
 * beside that path in one shared string, where the innermost check writes first and the wider
 * messages of its callers no longer count.
 */
#include "shell/src/helpers/v2ray/transport_config.hpp"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "pkg/base/json_depth.hpp"
#include "shell/src/helpers/common/value_forms.hpp"

namespace tavrel::helpers::v2ray {
namespace {

using nlohmann::json;
using Out = nlohmann::ordered_json;

// Rebuilds the parts it takes; the first refusal is kept in why(), worded
// without any of the text's own values.
class Rebuilder {
 public:
  // Looks at entry 0 of each list alone; further entries are dropped unchecked, so a malformed
  // second outbound refuses nothing. With both first entries wrong, the reason names the inbound,
  // which is rebuilt first.
  std::optional<Out> rebuild(const json& cfg) {
    if (!cfg.is_object()) return fail("the configuration is not a JSON object");
    const json* inbounds = member(cfg, "inbounds");
    // The test for an empty list has to come before the [0] below: nlohmann leaves reading past
    // the end of a const array undefined.
    if (!inbounds || !inbounds->is_array() || inbounds->empty()) return fail("no inbound");
    const json* outbounds = member(cfg, "outbounds");
    if (!outbounds || !outbounds->is_array() || outbounds->empty()) return fail("no outbound");
    auto inbound = ownInbound((*inbounds)[0]);
    if (!inbound) return std::nullopt;
    auto outbound = rebuildOutbound((*outbounds)[0]);
    if (!outbound) return std::nullopt;
    Out out;
    out["log"] = Out{{"loglevel", "warning"}};
    // Out::array states that this is a list. A plain braced list would leave nlohmann to choose
    // between object and array by the look of the elements.
    out["inbounds"] = Out::array({std::move(*inbound)});
    out["outbounds"] = Out::array({std::move(*outbound)});
    return out;
  }

  // Empty until a check fails, so it has a meaning only after rebuild() returned nothing.
  const std::string& why() const { return why_; }

 private:
  // Keeps the first reason, which is the most exact one since nested checks fail from the inside
  // out. With a WebSocket header other than Host, onlyMembers records its message and the caller's
  // "the WebSocket headers are not taken" is discarded. The std::nullopt it returns fits every
  // optional here, hence `return fail(...)`.
  std::nullopt_t fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    return std::nullopt;
  }

  // The result points into `object` and lives no longer than it does. A member that is absent and
  // an `object` of another type both give nullptr, but a member holding JSON null gives a pointer
  // to that null, which the checks then refuse.
  static const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  }

  // Only the listed members may appear in `object` (named `where`).
  bool onlyMembers(const json& object, const char* where, std::initializer_list<std::string_view> allowed) {
    // Callers make sure of an object first: items() also walks a list, with the indexes as keys,
    // and finds nothing to complain of in a null.
    for (const auto& item : object.items()) {
      if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) {
        fail(std::string(where) + " holds a member this client does not take");
        return false;
      }
    }
    return true;
  }

  std::optional<Out> port(const json* value, const char* where) {
    // Only JSON integers count: "443" in quotes and 443.0 are both refused.
    if (!value || !value->is_number_integer()) return fail(std::string(where) + " is not a port number");
    // An integer too large for int64 is held unsigned and wraps here, for example
    // 18446744073709551615 to -1, which the lower bound then refuses.
    const auto n = value->get<std::int64_t>();
    if (n < 1 || n > 65535) return fail(std::string(where) + " is not a port number");
    return Out(n);
  }

  // An address goes out in the form canonicalIp returns, not in the spelling of the text; a host
  // name goes out as it came.
  std::optional<Out> host(const json* value, const char* where) {
    if (!value || !value->is_string()) return fail(std::string(where) + " is not an address or a name");
    const auto& text = value->get_ref<const std::string&>();
    if (auto ip = canonicalIp(text)) return Out(*ip);
    if (isHostName(text)) return Out(text);
    return fail(std::string(where) + " is not an address or a name");
  }

  // The comparison is exact, case included: "TLS" does not pass for "tls". What goes out is
  // therefore one of the words listed by the caller.
  std::optional<Out> oneOf(const json* value, const char* where, std::initializer_list<std::string_view> allowed) {
    if (!value || !value->is_string() ||
        std::find(allowed.begin(), allowed.end(), value->get_ref<const std::string&>()) == allowed.end())
      return fail(std::string(where) + " is not one this client takes");
    return Out(value->get<std::string>());
  }

  // Takes 0 to `max`, both included: with 65535 as `max`, 65535 passes and 65536 does not.
  // Integers beyond int64 wrap to negative values and fail the test against 0.
  std::optional<Out> number(const json* value, const char* where, std::int64_t max) {
    if (!value || !value->is_number_integer() || value->get<std::int64_t>() < 0 || value->get<std::int64_t>() > max)
      return fail(std::string(where) + " is not a number in range");
    return Out(value->get<std::int64_t>());
  }

  std::optional<Out> flag(const json* value, const char* where) {
    if (!value || !value->is_boolean()) return fail(std::string(where) + " is not true or false");
    return Out(value->get<bool>());
  }

  // Checks the form 8-4-4-4-12: 32 hex digits and 4 dashes make 36 characters, with the dashes at
  // 8, 13, 18 and 23. Version bits are not looked at, and upper or lower case is kept.
  std::optional<Out> uuid(const json* value, const char* where) {
    static constexpr std::string_view hex = "0123456789abcdefABCDEF";
    // The lambda runs only once the tests before it have shown `value` to be a string, so it may
    // dereference it.
    const bool ok = value && value->is_string() && [&] {
      const auto& t = value->get_ref<const std::string&>();
      if (t.size() != 36) return false;
      for (std::size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Both arms answer the same question, whether this character is wrong for its place.
        if (dash ? t[i] != '-' : hex.find(t[i]) == std::string_view::npos) return false;
      }
      return true;
    }();
    if (!ok) return fail(std::string(where) + " is not a UUID");
    return Out(value->get<std::string>());
  }

  // Takes 1 to 256 characters, the leading slash counted. "/ws?ed=2048" passes; a space, a quote,
  // a backslash, '#' or any byte outside ASCII refuses it.
  std::optional<Out> path(const json* value, const char* where) {
    static constexpr std::string_view allowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/_.~%?=&+-";
    const bool ok = value && value->is_string() && [&] {
      const auto& t = value->get_ref<const std::string&>();
      return !t.empty() && t.size() <= 256 && t.front() == '/' && t.find_first_not_of(allowed) == std::string::npos;
    }();
    if (!ok) return fail(std::string(where) + " is not a plain path");
    return Out(value->get<std::string>());
  }

  // A list of 1 to `max` objects, each rebuilt by `one`.
  template <class One>
  std::optional<Out> list(const json* value, const char* where, std::size_t max, One one) {
    if (!value || !value->is_array() || value->empty() || value->size() > max)
      return fail(std::string(where) + " is not a list of 1 to " + std::to_string(max) + " entries");
    Out out = Out::array();
    for (const auto& entry : *value) {
      // Tested here so that `one` can go straight to onlyMembers, which needs an object.
      if (!entry.is_object()) return fail(std::string(where) + " holds an entry that is not an object");
      auto rebuilt = one(entry);
      // `one` has recorded its own reason by now, so none is added.
      if (!rebuilt) return std::nullopt;
      out.push_back(std::move(*rebuilt));
    }
    return out;
  }

  // Sets out[name] from an optional member: absent stays absent.
  template <class Check>
  bool optionalMember(Out& out, const json& in, const char* name, Check check) {
    // False means present but refused; absent is a success that leaves `out` untouched. `check` is
    // never handed a null pointer, which lets the lambdas dereference theirs without a test.
    const json* value = member(in, name);
    if (!value) return true;
    auto checked = check(value);
    if (!checked) return false;
    out[name] = std::move(*checked);
    return true;
  }

  std::optional<Out> ownInbound(const json& in) {
    if (!in.is_object()) return fail("the first inbound is not an object");
    if (!oneOf(member(in, "protocol"), "the first inbound's protocol", {"dokodemo-door"})) return std::nullopt;
    auto localPort = port(member(in, "port"), "the first inbound's port");
    if (!localPort) return std::nullopt;
    const json* settings = member(in, "settings");
    // Without settings, the null json() makes member() find nothing and host() refuse. The
    // conditional yields a temporary, so the pointer into it is good only until this statement
    // ends; host() must stay in the same expression.
    auto address = host(member(settings ? *settings : json(), "address"), "the first inbound's address");
    if (!address) return std::nullopt;
    auto to = port(member(settings ? *settings : json(), "port"), "the first inbound's destination port");
    if (!to) return std::nullopt;
    return Out{{"listen", "127.0.0.1"},
               {"port", std::move(*localPort)},
               {"protocol", "dokodemo-door"},
               {"settings", Out{{"address", std::move(*address)}, {"port", std::move(*to)}, {"network", "udp"}}}};
  }

  // A member outside the lists refuses the text here instead of being left out. Up to 8 servers
  // with up to 8 users each are taken, and at least one of both.
  std::optional<Out> rebuildOutbound(const json& in) {
    if (!in.is_object()) return fail("the first outbound is not an object");
    if (!onlyMembers(in, "the first outbound", {"protocol", "settings", "streamSettings", "mux", "tag"})) return std::nullopt;
    auto protocol = oneOf(member(in, "protocol"), "the first outbound's protocol", {"vless", "vmess"});
    if (!protocol) return std::nullopt;
    // Settled before `protocol` is moved into the result below; the user check needs it.
    const bool vless = *protocol == "vless";
    const json* settings = member(in, "settings");
    if (!settings || !settings->is_object()) return fail("the first outbound has no settings");
    if (!onlyMembers(*settings, "the outbound's settings", {"vnext"})) return std::nullopt;
    auto servers = list(member(*settings, "vnext"), "the outbound's servers", 8, [&](const json& s) -> std::optional<Out> {
      if (!onlyMembers(s, "a server", {"address", "port", "users"})) return std::nullopt;
      auto address = host(member(s, "address"), "a server's address");
      if (!address) return std::nullopt;
      auto serverPort = port(member(s, "port"), "a server's port");
      if (!serverPort) return std::nullopt;
      auto users = list(member(s, "users"), "a server's users", 8, [&](const json& u) { return user(u, vless); });
      if (!users) return std::nullopt;
      return Out{{"address", std::move(*address)}, {"port", std::move(*serverPort)}, {"users", std::move(*users)}};
    });
    if (!servers) return std::nullopt;
    Out out{{"protocol", std::move(*protocol)}, {"settings", Out{{"vnext", std::move(*servers)}}}};
    if (!optionalMember(out, in, "streamSettings", [&](const json* v) { return stream(*v); })) return std::nullopt;
    if (!optionalMember(out, in, "mux", [&](const json* v) { return mux(*v); })) return std::nullopt;
    // The tag names the outbound for routing, which the core does not get.
    return out;
  }

  // The two protocols have separate member lists, so a VLESS user with an alterId is refused.
  // VMess users need nothing but their id, and what they leave out stays out.
  std::optional<Out> user(const json& in, bool vless) {
    // Both arms name the type because bare braced lists have no common type for the conditional.
    if (!onlyMembers(in, "a user", vless ? std::initializer_list<std::string_view>{"id", "encryption", "level"}
                                         : std::initializer_list<std::string_view>{"id", "alterId", "security", "level"}))
      return std::nullopt;
    auto id = uuid(member(in, "id"), "a user's id");
    if (!id) return std::nullopt;
    Out out{{"id", std::move(*id)}};
    if (vless) {
      // VLESS takes no other value, and the core refuses a user without it.
      auto encryption = oneOf(member(in, "encryption"), "a user's encryption", {"none"});
      if (!encryption) return std::nullopt;
      out["encryption"] = std::move(*encryption);
    } else {
      if (!optionalMember(out, in, "alterId", [&](const json* v) { return number(v, "a user's alterId", 65535); }))
        return std::nullopt;
      if (!optionalMember(out, in, "security", [&](const json* v) {
            return oneOf(v, "a user's security", {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"});
          }))
        return std::nullopt;
    }
    if (!optionalMember(out, in, "level", [&](const json* v) { return number(v, "a user's level", 255); }))
      return std::nullopt;
    return out;
  }

  // The parts are checked one by one, without comparing the settings present to the transport
  // named in "network".
  std::optional<Out> stream(const json& in) {
    if (!in.is_object()) return fail("the stream settings are not an object");
    if (!onlyMembers(in, "the stream settings", {"network", "security", "tlsSettings", "tcpSettings", "wsSettings", "httpSettings"}))
      return std::nullopt;
    // Starts as an explicit object, so that settings with no members come out as {} and not as
    // null.
    Out out = Out::object();
    if (!optionalMember(out, in, "network", [&](const json* v) { return oneOf(v, "the transport", {"tcp", "ws", "h2", "http"}); }))
      return std::nullopt;
    if (!optionalMember(out, in, "security", [&](const json* v) { return oneOf(v, "the stream security", {"none", "tls"}); }))
      return std::nullopt;
    if (!optionalMember(out, in, "tlsSettings", [&](const json* v) { return tls(*v); })) return std::nullopt;
    if (!optionalMember(out, in, "tcpSettings", [&](const json* v) -> std::optional<Out> {
          // is_object has to come first, as onlyMembers relies on it. The message here is kept
          // only when the value is no object; otherwise onlyMembers has already given the reason.
          if (!v->is_object() || !onlyMembers(*v, "the TCP settings", {"header"})) return fail("the TCP settings are not taken");
          const json* header = member(*v, "header");
          if (!header) return Out::object();
          if (!header->is_object() || !onlyMembers(*header, "the TCP header", {"type"})) return fail("the TCP header is not taken");
          // The header may be absent, but once there it must name its type: "header": {} is
          // refused.
          auto type = oneOf(member(*header, "type"), "the TCP header's type", {"none"});
          if (!type) return std::nullopt;
          return Out{{"header", Out{{"type", std::move(*type)}}}};
        }))
      return std::nullopt;
    if (!optionalMember(out, in, "wsSettings", [&](const json* v) -> std::optional<Out> {
          if (!v->is_object() || !onlyMembers(*v, "the WebSocket settings", {"path", "headers"}))
            return fail("the WebSocket settings are not taken");
          Out ws = Out::object();
          if (!optionalMember(ws, *v, "path", [&](const json* p) { return path(p, "the WebSocket path"); })) return std::nullopt;
          if (!optionalMember(ws, *v, "headers", [&](const json* h) -> std::optional<Out> {
                // JSON keys are compared as written, so "host" in lower case is refused.
                if (!h->is_object() || !onlyMembers(*h, "the WebSocket headers", {"Host"}))
                  return fail("the WebSocket headers are not taken");
                Out headers = Out::object();
                if (!optionalMember(headers, *h, "Host", [&](const json* n) { return host(n, "the WebSocket host"); }))
                  return std::nullopt;
                return headers;
              }))
            return std::nullopt;
          return ws;
        }))
      return std::nullopt;
    if (!optionalMember(out, in, "httpSettings", [&](const json* v) -> std::optional<Out> {
          if (!v->is_object() || !onlyMembers(*v, "the HTTP/2 settings", {"path", "host"}))
            return fail("the HTTP/2 settings are not taken");
          Out http = Out::object();
          if (!optionalMember(http, *v, "path", [&](const json* p) { return path(p, "the HTTP/2 path"); })) return std::nullopt;
          if (!optionalMember(http, *v, "host", [&](const json* h) -> std::optional<Out> {
                // list() does not fit here, as it wants objects and these entries are strings. An
                // empty list passes and goes out empty.
                if (!h->is_array() || h->size() > 8) return fail("the HTTP/2 hosts are not a short list");
                Out hosts = Out::array();
                for (const auto& name : *h) {
                  auto checked = host(&name, "an HTTP/2 host");
                  if (!checked) return std::nullopt;
                  hosts.push_back(std::move(*checked));
                }
                return hosts;
              }))
            return std::nullopt;
          return http;
        }))
      return std::nullopt;
    return out;
  }

  // TLS without files: certificates come from the system's store.
  std::optional<Out> tls(const json& in) {
    if (!in.is_object() || !onlyMembers(in, "the TLS settings", {"serverName", "allowInsecure", "alpn"}))
      return fail("the TLS settings are not taken");
    Out out = Out::object();
    if (!optionalMember(out, in, "serverName", [&](const json* v) { return host(v, "the TLS server name"); })) return std::nullopt;
    if (!optionalMember(out, in, "allowInsecure", [&](const json* v) { return flag(v, "allowInsecure"); })) return std::nullopt;
    if (!optionalMember(out, in, "alpn", [&](const json* v) -> std::optional<Out> {
          // Two entries are enough for the two names taken below; an empty list is passed on as it
          // is.
          if (!v->is_array() || v->size() > 2) return fail("the TLS protocols are not a short list");
          Out alpn = Out::array();
          for (const auto& p : *v) {
            auto checked = oneOf(&p, "a TLS protocol", {"h2", "http/1.1"});
            if (!checked) return std::nullopt;
            alpn.push_back(std::move(*checked));
          }
          return alpn;
        }))
      return std::nullopt;
    return out;
  }

  // The concurrency runs from 0 to 1024, so a negative value refuses the text.
  std::optional<Out> mux(const json& in) {
    if (!in.is_object() || !onlyMembers(in, "the multiplexing settings", {"enabled", "concurrency"}))
      return fail("the multiplexing settings are not taken");
    Out out = Out::object();
    if (!optionalMember(out, in, "enabled", [&](const json* v) { return flag(v, "the multiplexing switch"); })) return std::nullopt;
    if (!optionalMember(out, in, "concurrency", [&](const json* v) { return number(v, "the multiplexing concurrency", 1024); }))
      return std::nullopt;
    return out;
  }

  // The first reason, never cleared: a Rebuilder serves one text only.
  std::string why_;
};

}  // namespace

// The result holds either the JSON or a refusal. The length and the nesting are checked on the raw
// text, so the parser never meets input beyond those bounds.
Rebuilt rebuildConfig(std::string_view text) {
  // The limit itself still passes: 262144 bytes are taken, 262145 are not.
  if (text.size() > kMaxTransportConfig) return {std::nullopt, "larger than 256 KiB"};
  if (!base::jsonDepthWithin(text, kMaxTransportDepth)) return {std::nullopt, "nested deeper than a transport configuration"};
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into a refusal.
  const json cfg = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (cfg.is_discarded()) return {std::nullopt, "not JSON"};
  Rebuilder rebuilder;
  auto out = rebuilder.rebuild(cfg);
  if (!out) return {std::nullopt, rebuilder.why()};
  return {out->dump(), {}};
}

}  // namespace tavrel::helpers::v2ray
