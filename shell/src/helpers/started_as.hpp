#pragma once
// A helper that hands itself over to another program (exec) leaves its own
// path in that program's environment under this name. The shell reads it to
// tell a program its helper started from another program of the same name
// (the `v2ray` shim becomes the installed V2Ray core, whose executable lies
// elsewhere).

namespace tavrel::helpers {

inline constexpr char kStartedAsVariable[] = "TAVREL_STARTED_AS";

}  // namespace tavrel::helpers
