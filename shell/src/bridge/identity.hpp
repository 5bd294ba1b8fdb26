#pragma once
// Who the shell is: fixed when the program is built. The identifier names the
// per-user data and log directories and keys the single instance.

namespace tavrel::bridge {

inline constexpr char kProductName[] = "Tavrel";
inline constexpr char kVersion[] = "1.3.31";
inline constexpr char kIdentifier[] = "com.morlek.dev";
inline constexpr char kWindowTitle[] = "Tavrel客户端";
inline constexpr char kPageScheme[] = "tavrel";
inline constexpr char kPageUrl[] = "tavrel://localhost/index.html";

}  // namespace tavrel::bridge
