#pragma once
// The WireGuard configuration file as the `vpn` helper hands it to wg-quick.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::helpers::vpn {

// The interface a configuration file brings up: the file's name without
// ".conf" (".../tavrel.conf" → "tavrel"), as wg-quick derives it: 1 to 15
// letters, digits or "_=+.-". nullopt for any other file name.
std::optional<std::string> interfaceNameOf(std::string_view filePath);

struct ConfigLine {
  std::string key;    // as spelled in the allow-list
  std::string value;  // checked, in its short form; lists joined by ", "
  bool operator==(const ConfigLine&) const = default;
};

struct ConfigSection {
  std::string name;  // "Interface" or "Peer"
  std::vector<ConfigLine> lines;
  bool operator==(const ConfigSection&) const = default;
};

// A configuration every part of which was checked: one [Interface] section
// first, then the peers.
struct TunnelConfig {
  std::vector<ConfigSection> sections;

  // The file wg-quick reads, written from the checked values alone.
  std::string text() const;
  // The interface names DNS servers or search domains, which wg-quick applies
  // through resolvconf.
  bool setsDns() const;
};

struct Filtered {
  std::optional<TunnelConfig> config;
  std::string refusal;  // one line without its end, when `config` is empty
};

// The largest configuration taken; a real one is a few hundred bytes.
inline constexpr std::size_t kMaxConfigText = 64 * 1024;

// Reads a configuration from the controller. wg-quick runs as root and runs
// some keys' values as commands (PreUp, PostUp, PreDown, PostDown), writes
// the file back for another (SaveConfig) and reads the file with bash, which
// drops NUL bytes; so nothing of this text is passed on. Only these keys are
// taken, in any letter case, each value in its checked form:
//   [Interface] PrivateKey, Address, DNS, MTU, ListenPort, FwMark, Table
//   [Peer]      PublicKey, PresharedKey, AllowedIPs, Endpoint, PersistentKeepalive
// A control character other than tab and carriage return anywhere, another
// section or key, a key outside a section, a value not of its form, a single
// value given twice in a section or a second [Interface] refuse the whole
// file: a tunnel brought up from part of what the controller meant is worse
// than none. Lines are split as wg-quick splits them: comment from '#', key
// before the first '=', blanks around key and value trimmed.
Filtered filterConfig(std::string_view text);

}  // namespace tavrel::helpers::vpn
