#pragma once

#include <QStringList>

#include <cstdint>
#include <vector>

namespace tavrel::shell {

// The local ports of five digits (10000 to 65535) of every TCP and UDP entry
// of the connection table, whatever its state, in table order, repeats kept.
// No readable table gives an empty list.
QStringList getPortList();

// The rule on its own: the ports among `ports` whose text has five digits.
QStringList fiveDigitPorts(const std::vector<std::uint16_t>& ports);

}  // namespace tavrel::shell
