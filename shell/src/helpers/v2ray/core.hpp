#pragma once
// The `v2ray` shim: the shell starts it as `v2ray run -config FILE`, the call
// of newer V2Ray cores. Debian's V2Ray 4.34 reads its configuration from
// standard input when called that way, so the shim replaces itself with the
// installed core called as that version expects (`v2ray -config=FILE`), and
// the core then runs under the shim's process id. FILE itself never reaches
// the core: the shim reads it and hands on the configuration rebuilt from it
// (transport_config.hpp), or refuses it in one line on standard error.

#include <optional>
#include <string>
#include <vector>

namespace tavrel::helpers::v2ray {

// The configuration file of `run -config FILE`; nullopt for any other call.
std::optional<std::string> configOf(const std::vector<std::string>& args);

// The installed core: the first `v2ray` in `path` that is not the shim
// itself (`self`, a resolved path). nullopt when there is none.
std::optional<std::string> findCore(const std::string& path, const std::string& self);

// The core's command line for `config` (the rebuilt configuration's path).
std::vector<std::string> coreArguments(const std::string& core, const std::string& config);

// The core's environment: `env` with the shim's own path recorded first under
// the started-as name, so the shell still knows the core as its helper.
std::vector<std::string> coreEnvironment(std::vector<std::string> env, const std::string& self);

}  // namespace tavrel::helpers::v2ray
