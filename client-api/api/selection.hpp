#pragma once
// Choosing the controller and keeping the saved controller list.
//
// ServerAuth is what the start page runs when the user picks a controller:
// resolve its name, make it the controller in use, knock, wait for the control
// port, open the control channel once and run the terminal access check.
// ServerSYNC repeats the check every 10 s while a user is logged in, without
// opening the channel again. The list operations read and change ./servers.
//
// Each operation runs on the task of one websocket request and catches any
// fault at its boundary: the fault is logged and empty results come back.

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::api {

// One saved controller as the list reply shows it.
struct Server {
  std::string IP;    // "ip": host name or address
  std::string Desc;  // "desc"
  int Port = 0;      // "port": the control port
  bool operator==(const Server&) const = default;
};

struct ServerListResp {
  std::vector<Server> Servers;  // "servers"
};

// Makes host:port the controller in use (found or appended by the host text the
// caller gave), knocks at its resolved address, waits up to 3 s for the control
// port, opens the control channel and sends the access check. Errors: user
// text first, detail second — "域名解析错误" with "域名解析错误,<resolver>";
// knock and port-probe errors in both; "连接控制器-网络超时" /
// "终端检测-网络超时" on deadlines; else "connect control failed: …" /
// "check access failed: …" with the cause as detail. A port outside 1-65535
// is refused at once in both ("invalid port <n>: must be 1 to 65535").
asio::awaitable<errs::Errors2> ServerAuth(std::string host, int port);

// The periodic check: as ServerAuth, but the entry in use is found or appended
// by the resolved address, and the channel is not opened first. On success the
// detail is "ip:<address>".
asio::awaitable<errs::Errors2> ServerSYNC(std::string host, int port);

// The saved list, loading ./servers when the list in memory is empty.
struct ServerListResult {
  std::optional<ServerListResp> list;  // none only after a caught fault
  errs::MaybeError error;              // a failed load; the list is then empty
};
ServerListResult ServerList();

// Append, replace or remove a saved controller and write ./servers. The saved
// list is loaded first when the list in memory is empty; a failed load is
// returned and nothing is written. An index outside the list changes nothing
// and is no error. "\u" escapes in ip and desc are turned into characters.
errs::MaybeError ServerAdd(std::string ip, std::string desc, int port);
errs::MaybeError ServerEdit(int index, std::string ip, std::string desc, int port);
errs::MaybeError ServerDelete(int index);

namespace detail {
// The address of a controller host: the cached one, the host itself when it
// is an address literal or resolves to nothing, else the first address the
// system resolver gives ("域名解析错误,<resolver's message>" on failure).
// New entries reach the address cache through a task of their own.
asio::awaitable<errs::Result<std::string>> getCacheIP(std::string host);
}  // namespace detail

}  // namespace tavrel::api
