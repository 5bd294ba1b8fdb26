#pragma once
// The kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6) as text:
// how they print one end of a connection, and what one of their rows holds.
// Both the sidecar (who connected to it) and the shell (who serves a
// connection) read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::base {

// `address` (4 or 16 bytes, network order) and `port` as the tables print an
// end: each 32-bit word of the address in hex as a number of the machine's
// own byte order, then ":" and the port in four hex digits. Empty for an
// address of any other size.
std::string socketTableEnd(std::string_view address, std::uint16_t port);

// What the tables say of one socket.
struct SocketTableRow {
  std::string own;  // its own end, as socketTableEnd prints it
  std::string far;  // the far end ("00000000:0000" for a listener)
  unsigned state = 0;
  // Bytes received that its program has not read yet.
  std::uint64_t receiveQueue = 0;
  unsigned uid = 0;
  // 0 when no process holds the socket any more (closed, its last packets
  // still under way) or none has taken it yet.
  std::uint64_t inode = 0;
};

// The row that `line` holds; nullopt for the heading and for a line cut
// short or with a state, queue, owner or inode that is not a whole number.
std::optional<SocketTableRow> socketTableRow(std::string_view line);

}  // namespace tavrel::base
