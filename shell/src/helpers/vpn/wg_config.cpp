#include "shell/src/helpers/vpn/wg_config.hpp"

#include <algorithm>
#include <functional>
#include <regex>

#include "pkg/base/ascii.hpp"
#include "shell/src/helpers/common/value_forms.hpp"

namespace tavrel::helpers::vpn {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

using base::asciiEqualFold;
using base::asciiLower;

// A WireGuard key: 32 bytes in padded Base64, the unused low bits zero.
std::optional<std::string> key(std::string_view v) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view lastOfKey = "AEIMQUYcgkosw048";
  if (v.size() != 44 || v[43] != '=' || lastOfKey.find(v[42]) == std::string_view::npos) return std::nullopt;
  if (v.substr(0, 43).find_first_not_of(alphabet) != std::string_view::npos) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> number(std::string_view v, std::uint32_t min, std::uint32_t max) {
  const auto n = decimal(v, max);
  if (!n || *n < min) return std::nullopt;
  return std::to_string(*n);
}

std::optional<std::string> offOr(std::string_view v, std::uint32_t min, std::uint32_t max) {
  if (asciiEqualFold(v, "off")) return "off";
  return number(v, min, max);
}

// wg reads a firewall mark in decimal or in hexadecimal after "0x".
std::optional<std::string> fwMark(std::string_view v) {
  if (v.size() > 2 && v[0] == '0' && asciiLower(v[1]) == 'x' && v.size() <= 10) {
    std::uint32_t n = 0;
    for (char c : v.substr(2)) {
      const char l = asciiLower(c);
      if (l >= '0' && l <= '9') n = n * 16 + static_cast<std::uint32_t>(l - '0');
      else if (l >= 'a' && l <= 'f') n = n * 16 + static_cast<std::uint32_t>(l - 'a' + 10);
      else return std::nullopt;
    }
    return std::to_string(n);
  }
  return offOr(v, 0, 0xffffffffu);
}

std::optional<std::string> table(std::string_view v) {
  if (asciiEqualFold(v, "off") || asciiEqualFold(v, "auto")) return base::asciiLowered(v);
  return number(v, 1, 0xffffffffu);
}

// host:port, the host a name, an IPv4 address or an IPv6 address in brackets.
std::optional<std::string> endpoint(std::string_view v) {
  const std::size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = number(v.substr(colon + 1), 1, 65535);
  const std::string_view host = v.substr(0, colon);
  if (!port || host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    const auto ip = canonicalIp(host.substr(1, host.size() - 2));
    if (!ip || ip->find(':') == std::string::npos) return std::nullopt;
    return "[" + *ip + "]:" + *port;
  }
  if (auto ip = canonicalIp(host)) {
    if (ip->find(':') != std::string::npos) return std::nullopt;  // IPv6 needs its brackets
    return *ip + ":" + *port;
  }
  if (!isHostName(host)) return std::nullopt;
  return std::string(host) + ":" + *port;
}

std::optional<std::string> dnsEntry(std::string_view v) {
  if (auto ip = canonicalIp(v)) return ip;
  if (isHostName(v)) return std::string(v);
  return std::nullopt;
}

using Check = std::function<std::optional<std::string>(std::string_view)>;

struct KeyForm {
  std::string_view name;
  bool list;    // comma-separated entries, gathered over the lines of a section
  Check check;  // of the whole value, or of each entry of a list
};

const std::vector<KeyForm>& interfaceKeys() {
  static const std::vector<KeyForm> keys = {
      {"PrivateKey", false, key},
      {"Address", true, canonicalCidr},
      {"DNS", true, dnsEntry},
      {"MTU", false, [](std::string_view v) { return number(v, 576, 65535); }},
      {"ListenPort", false, [](std::string_view v) { return number(v, 0, 65535); }},
      {"FwMark", false, fwMark},
      {"Table", false, table},
  };
  return keys;
}

const std::vector<KeyForm>& peerKeys() {
  static const std::vector<KeyForm> keys = {
      {"PublicKey", false, key},
      {"PresharedKey", false, key},
      {"AllowedIPs", true, canonicalCidr},
      {"Endpoint", false, endpoint},
      {"PersistentKeepalive", false, [](std::string_view v) { return offOr(v, 0, 65535); }},
  };
  return keys;
}

// The entries of a list value; empty entries (",a,,b") are skipped as
// wg-quick and wg skip them.
std::optional<std::vector<std::string>> listEntries(std::string_view value, const Check& check) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view entry = trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!entry.empty()) {
      auto checked = check(entry);
      if (!checked) return std::nullopt;
      out.push_back(std::move(*checked));
    }
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ", ") + e;
  return out;
}

// A key is named in a refusal only when it is a short word: anything else
// from the controller could carry a secret or bytes that break the log.
std::string named(std::string_view key) {
  const bool word = !key.empty() && key.size() <= 20 &&
                    std::all_of(key.begin(), key.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
  return word ? "the key \"" + std::string(key) + "\"" : "a key";
}

Filtered refused(std::size_t line, const std::string& why) {
  return {std::nullopt, "line " + std::to_string(line) + ": " + why};
}

}  // namespace

std::optional<std::string> interfaceNameOf(std::string_view filePath) {
  const auto slash = filePath.rfind('/');
  const std::string name(slash == std::string_view::npos ? filePath : filePath.substr(slash + 1));
  static const std::regex pattern("([a-zA-Z0-9_=+.-]{1,15})\\.conf");
  std::smatch m;
  if (!std::regex_match(name, m, pattern)) return std::nullopt;
  return m[1].str();
}

std::string TunnelConfig::text() const {
  std::string out;
  for (const auto& section : sections) {
    out += (out.empty() ? "[" : "\n[") + section.name + "]\n";
    for (const auto& line : section.lines) out += line.key + " = " + line.value + "\n";
  }
  return out;
}

bool TunnelConfig::setsDns() const {
  for (const auto& section : sections)
    if (section.name == "Interface")
      for (const auto& line : section.lines)
        if (line.key == "DNS") return true;
  return false;
}

Filtered filterConfig(std::string_view text) {
  if (text.size() > kMaxConfigText) return {std::nullopt, "larger than 64 KiB"};
  // Checked over the whole file first: bash drops a NUL inside a line and
  // other control characters mean a file no tool wrote for this.
  for (std::size_t i = 0, line = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') ++line;
    else if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) return refused(line, "a control character");
  }

  TunnelConfig config;
  // Per section: the list values gathered so far and the single keys seen.
  struct Open {
    const std::vector<KeyForm>* keys;
    std::vector<std::vector<std::string>> lists;
    std::vector<bool> seen;
  };
  std::optional<Open> current;
  const auto finish = [&] {
    if (!current) return;
    auto& section = config.sections.back();
    const auto& keys = *current->keys;
    std::vector<ConfigLine> lines;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].list) {
        if (!current->lists[k].empty()) lines.push_back({std::string(keys[k].name), joined(current->lists[k])});
        continue;
      }
      for (auto& l : section.lines)
        if (l.key == keys[k].name) lines.push_back(l);
    }
    section.lines = std::move(lines);
  };

  std::size_t lineNo = 0, start = 0;
  while (start < text.size()) {
    ++lineNo;
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;

    const std::string_view content = trim(line.substr(0, line.find('#')));
    if (content.empty()) continue;
    if (content.front() == '[') {
      std::string name;
      if (asciiEqualFold(content, "[Interface]")) name = "Interface";
      else if (asciiEqualFold(content, "[Peer]")) name = "Peer";
      else return refused(lineNo, "a section other than [Interface] and [Peer]");
      if (name == "Interface" && !config.sections.empty()) return refused(lineNo, "[Interface] after another section");
      if (name == "Peer" && config.sections.empty()) return refused(lineNo, "[Peer] before [Interface]");
      finish();
      config.sections.push_back({name, {}});
      const auto* keys = name == "Interface" ? &interfaceKeys() : &peerKeys();
      current = Open{keys, std::vector<std::vector<std::string>>(keys->size()), std::vector<bool>(keys->size())};
      continue;
    }
    const std::size_t eq = content.find('=');
    const std::string_view keyText = trim(content.substr(0, eq));
    if (!current) return refused(lineNo, named(keyText) + " outside a section");
    auto& section = *current;
    const auto& keys = *section.keys;
    const auto form = std::find_if(keys.begin(), keys.end(), [&](const KeyForm& k) { return asciiEqualFold(keyText, k.name); });
    if (form == keys.end())
      return refused(lineNo, named(keyText) + ", which [" + config.sections.back().name + "] does not take here");
    const std::size_t k = static_cast<std::size_t>(form - keys.begin());
    const std::string keyName(form->name);
    if (eq == std::string_view::npos) return refused(lineNo, keyName + " without a value");
    const std::string_view value = trim(content.substr(eq + 1));
    if (form->list) {
      auto entries = listEntries(value, form->check);
      if (!entries) return refused(lineNo, "a malformed value of " + keyName);
      auto& list = section.lists[k];
      list.insert(list.end(), entries->begin(), entries->end());
      continue;
    }
    if (section.seen[k]) return refused(lineNo, keyName + " given twice in one section");
    auto checked = form->check(value);
    if (!checked) return refused(lineNo, "a malformed value of " + keyName);
    section.seen[k] = true;
    config.sections.back().lines.push_back({keyName, std::move(*checked)});
  }
  finish();
  if (config.sections.empty()) return {std::nullopt, "no [Interface] section"};
  return {std::move(config), {}};
}

}  // namespace tavrel::helpers::vpn
