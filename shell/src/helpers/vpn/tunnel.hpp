#pragma once
// The `vpn` helper's three calls. The page reads standard error of "add" as
// the failure text and "check" "dotnet" as a missing runtime when it holds
// "Download", so `err` carries only a real failure; what wg-quick says on a
// success goes to `out`.
//
//   vpn add FILE        bring up the tunnel FILE describes (wg-quick, with
//                       wireguard-go when the kernel has no WireGuard)
//   vpn remove FILE     take it down; nothing up is a quiet success
//   vpn check dotnet    report whether the tunnel runtime is installed

#include <string>
#include <vector>

namespace tavrel::helpers::vpn {

struct Outcome {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error: empty unless the call failed
};

// The programs the tunnel needs, found in `path` (a PATH text): wireguard-go,
// wg and wg-quick (wireguard-tools), ip (iproute2). When one is missing, `err`
// names it and holds "Download".
Outcome checkRuntime(const std::string& path);

// Reads FILE, makes it private to its owner when others may read it, and
// brings the tunnel up from a private file written from the configuration's
// checked values alone (see filterConfig); a configuration it refuses brings
// nothing up and says why in one line of `err`.
Outcome addTunnel(const std::string& file);

// Takes the tunnel named after FILE down and waits until its userspace
// daemon has ended, so that an "add" right after finds the name free.
Outcome removeTunnel(const std::string& file);

// The command line (without the program's name) to one of the calls above;
// anything else is a usage failure.
Outcome run(const std::vector<std::string>& args);

}  // namespace tavrel::helpers::vpn
