#include "shell/src/helpers/vpn/wg_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

namespace tavrel::helpers::vpn {
namespace {

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::array<std::string_view, 5> kLeftOutKeys = {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig"};

}  // namespace

std::optional<std::string> interfaceNameOf(std::string_view filePath) {
  const auto slash = filePath.rfind('/');
  const std::string name(slash == std::string_view::npos ? filePath : filePath.substr(slash + 1));
  static const std::regex pattern("([a-zA-Z0-9_=+.-]{1,15})\\.conf");
  std::smatch m;
  if (!std::regex_match(name, m, pattern)) return std::nullopt;
  return m[1].str();
}

TunnelConfig sanitize(std::string_view text) {
  TunnelConfig out;
  bool inInterface = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;

    std::string_view stripped = line.substr(0, line.find('#'));
    const std::size_t eq = stripped.find('=');
    const std::string_view key = trim(stripped.substr(0, eq));
    if (!key.empty() && key.front() == '[') inInterface = sameIgnoringCase(key, "[Interface]");
    if (inInterface) {
      const bool leftOut = std::any_of(kLeftOutKeys.begin(), kLeftOutKeys.end(),
                                       [&](std::string_view k) { return sameIgnoringCase(key, k); });
      if (leftOut) {
        out.leftOut.emplace_back(key);
        continue;
      }
      if (sameIgnoringCase(key, "DNS") && eq != std::string_view::npos) {
        const std::string_view value = trim(stripped.substr(eq + 1));
        if (value.find_first_not_of(", \t") != std::string_view::npos) out.setsDns = true;
      }
    }
    out.text.append(line);
  }
  return out;
}

}  // namespace tavrel::helpers::vpn
