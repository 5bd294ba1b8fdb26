#include "pkg/base/socket_table.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace tavrel::base {
namespace {

// The next column of `line` from `at` on (columns are separated by blanks).
std::string_view nextColumn(std::string_view line, std::size_t& at) {
  const auto start = line.find_first_not_of(' ', at);
  if (start == std::string_view::npos) {
    at = line.size();
    return {};
  }
  const auto end = std::min(line.find(' ', start), line.size());
  at = end;
  return line.substr(start, end - start);
}

// A column that must be a number in `base` and nothing else.
template <class T>
bool wholeNumber(std::string_view text, T& value, int base) {
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && parsed.ec == std::errc{} && parsed.ptr == text.data() + text.size();
}

}  // namespace

std::string socketTableEnd(std::string_view address, std::uint16_t port) {
  if (address.size() != 4 && address.size() != 16) return {};
  std::string text;
  char word[16];
  for (std::size_t i = 0; i < address.size(); i += 4) {
    std::uint32_t native = 0;
    std::memcpy(&native, address.data() + i, sizeof native);
    std::snprintf(word, sizeof word, "%08X", native);
    text += word;
  }
  std::snprintf(word, sizeof word, ":%04X", static_cast<unsigned>(port));
  return text + word;
}

std::optional<SocketTableRow> socketTableRow(std::string_view line) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
  std::string_view columns[10];
  std::size_t at = 0;
  for (auto& column : columns) {
    column = nextColumn(line, at);
    if (column.empty()) return std::nullopt;
  }
  SocketTableRow row;
  row.own = columns[1];
  row.far = columns[2];
  // "tx_queue:rx_queue"
  const auto queues = columns[4];
  const auto colon = queues.find(':');
  if (colon == std::string_view::npos || !wholeNumber(queues.substr(colon + 1), row.receiveQueue, 16)) return std::nullopt;
  if (!wholeNumber(columns[3], row.state, 16) || !wholeNumber(columns[7], row.uid, 10) ||
      !wholeNumber(columns[9], row.inode, 10))
    return std::nullopt;
  return row;
}

}  // namespace tavrel::base
