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

struct TunnelConfig {
  // The text wg-quick may read.
  std::string text;
  // Keys of the lines left out, in file order, as they were written.
  std::vector<std::string> leftOut;
  // The [Interface] section names DNS servers or search domains, which
  // wg-quick applies through resolvconf.
  bool setsDns = false;
};

// The configuration with the lines left out that wg-quick would run as
// commands (PreUp, PostUp, PreDown, PostDown) or that make it write the file
// back (SaveConfig). The configuration comes from the controller and wg-quick
// runs as root, so its text must never become a command. Lines are read as
// wg-quick reads them (comment after '#', key before the first '=', blanks
// and a carriage return trimmed, keys and section names in any case); every
// kept line stays byte for byte.
TunnelConfig sanitize(std::string_view text);

}  // namespace tavrel::helpers::vpn
