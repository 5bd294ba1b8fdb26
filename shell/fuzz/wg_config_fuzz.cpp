// The `vpn` helper's filter of a controller's WireGuard configuration,
// checked against wg-quick's own way of reading a file. wg-quick reads line by
// line with bash `read -r` (NUL bytes dropped, blanks around the line
// stripped), cuts a comment at '#', takes the key before the first '=' and
// matches keys and section names without regard to case; keys of its own
// (hooks, SaveConfig, Address, DNS, MTU, Table) are taken in [Interface],
// everything else goes to `wg setconf`. For every text the filter accepts:
//  - the original text, read that way, holds no key outside the allow-list
//    of its section (so no hook and no SaveConfig in any spelling);
//  - the written text holds printable characters and line ends only, and
//    read that way gives back exactly the filter's sections, keys and values;
//  - the written text is accepted again and written the same.
// An input that starts with 0xff is read as a list of pieces (sections, key
// spellings, separators, values of each form, control characters) so that
// the search reaches accepted files and the spellings around the allow-list
// quickly; any other input is the file itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/src/helpers/vpn/wg_config.hpp"

namespace {

using tavrel::helpers::vpn::ConfigLine;
using tavrel::helpers::vpn::ConfigSection;
using tavrel::helpers::vpn::filterConfig;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wg_config property broken: %s\n", what);
  std::abort();
}

// [[:space:]] in the C locale.
bool posixSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trimSpace(std::string s) {
  while (!s.empty() && posixSpace(s.front())) s.erase(s.begin());
  while (!s.empty() && posixSpace(s.back())) s.pop_back();
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct ReadLine {
  std::string section;  // lower case, without brackets; empty before any
  std::string key, value;
  bool header = false;
};

// The file as wg-quick's reading loop sees it.
std::vector<ReadLine> readAsWgQuick(std::string_view text) {
  std::vector<ReadLine> out;
  std::string section;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    for (char c : text.substr(start, end - start))
      if (c != '\0') line.push_back(c);  // bash drops NUL bytes
    start = end + 1;
    // read -r with the default IFS strips spaces and tabs around the line.
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.erase(line.begin());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    const std::string stripped = line.substr(0, line.find('#'));
    const std::size_t eq = stripped.find('=');
    const std::string key = trimSpace(stripped.substr(0, eq));
    const std::string value = trimSpace(eq == std::string::npos ? stripped : stripped.substr(eq + 1));
    if (!key.empty() && key.front() == '[') {
      section = lower(key.substr(1, key.size() > 1 && key.back() == ']' ? key.size() - 2 : std::string::npos));
      out.push_back({section, key, value, true});
      continue;
    }
    if (key.empty() && value.empty()) continue;
    out.push_back({section, key, value, false});
  }
  return out;
}

bool allowed(const std::string& section, const std::string& key) {
  static const std::vector<std::string> interfaceKeys = {"privatekey", "address", "dns", "mtu", "listenport", "fwmark", "table"};
  static const std::vector<std::string> peerKeys = {"publickey", "presharedkey", "allowedips", "endpoint", "persistentkeepalive"};
  const auto& keys = section == "interface" ? interfaceKeys : section == "peer" ? peerKeys : std::vector<std::string>{};
  for (const auto& k : keys)
    if (k == lower(key)) return true;
  return false;
}

// Key-shaped placeholder: 32 bytes in Base64, nothing secret.
const std::string kKey = std::string(42, 'k') + "A=";

const std::vector<std::string>& pieces() {
  using namespace std::string_literals;
  static const std::vector<std::string> all = {
      "[Interface]", "[Peer]", "[interface]", "[PEER]", "[Peers]", "[ Interface ]", "[Interface", "\n", "\r\n", "\n", "\n",
      " = ", "=", "\t=\t", " ", "\t", ",", ", ", "#", "# c\n", "\0"s, "\v", "\f", "\r", "\x1b", "\x7f", "\xc2\x85",
      // keys of the allow-list and their spellings
      "PrivateKey", "Address", "DNS", "MTU", "ListenPort", "FwMark", "Table", "privatekey", "ADDRESS", "dns", "mtu",
      "PublicKey", "PresharedKey", "AllowedIPs", "Endpoint", "PersistentKeepalive", "publickey", "allowedips", "ENDPOINT",
      // keys wg-quick runs or writes back, and near misses
      "PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig", "postup", "POSTDOWN", "Pre\0Up"s, "Post Up", "Post\tUp",
      "SaveConfig ", "Save\0Config"s, "Private Key", "Address2", "Foo",
      // values of each form, and values of none
      kKey, kKey.substr(1), std::string(42, 'k') + "B=", "10.0.0.2/24", "10.0.0.2", "fd00::2/64", "::/0", "0.0.0.0/0",
      "10.0.0.300/24", "10.0.0.2/33", "10.0.0.53", "corp.example", "corp.example.", "1420", "0", "25", "65535", "65536",
      "51820", "0xca6c", "0x", "off", "OFF", "auto", "1234", "main", "192.0.2.1:51820", "[2001:db8::1]:443",
      "gw.example:1", "2001:db8::1:443", "gw example:1", "touch /tmp/x", "$(id)", "`id`", "true", "",
  };
  return all;
}

std::string assemble(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xff && i + 1 < size) {  // raw bytes: a length, then the bytes
      const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
      out.append(reinterpret_cast<const char*>(data + i + 2), n);
      i += 1 + n;
      continue;
    }
    out += pieces()[data[i] % pieces().size()];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string assembled;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 0xff) {
    assembled = assemble(data + 1, size - 1);
    text = assembled;
  }
  const auto filtered = filterConfig(text);
  if (!filtered.config) {
    if (filtered.refusal.empty() || filtered.refusal.find('\n') != std::string::npos) fail("a refusal is one line");
    return 0;
  }

  for (const auto& line : readAsWgQuick(text)) {
    if (line.header && line.section != "interface" && line.section != "peer") fail("an accepted section wg-quick reads as another");
    if (!line.header && !allowed(line.section, line.key)) fail("an accepted key outside the allow-list");
  }

  const std::string written = filtered.config->text();
  for (char c : written)
    if ((c < 0x20 && c != '\n') || c == 0x7f || c == '#') fail("the written text holds a control character or a comment");
  std::vector<ConfigSection> readBack;
  for (const auto& line : readAsWgQuick(written)) {
    if (line.header) {
      if (line.key != "[Interface]" && line.key != "[Peer]") fail("a written section header of another form");
      readBack.push_back({line.key.substr(1, line.key.size() - 2), {}});
      continue;
    }
    if (readBack.empty() || !allowed(line.section, line.key)) fail("a written key outside the allow-list");
    readBack.back().lines.push_back(ConfigLine{line.key, line.value});
  }
  if (readBack != filtered.config->sections) fail("the written text reads back to other values");

  const auto again = filterConfig(written);
  if (!again.config || again.config->text() != written) fail("the written text is not taken again as it is");
  return 0;
}
