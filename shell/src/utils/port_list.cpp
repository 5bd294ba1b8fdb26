/*
 * Reads the local ports of the connection table from the platform layer and keeps those written
 * with five digits, so 9999 drops out and 10000 stays.
 */
#include "shell/src/utils/port_list.hpp"

#include "shell/src/platform/platform.hpp"

namespace tavrel::shell {

QStringList fiveDigitPorts(const std::vector<std::uint16_t>& ports) {
  QStringList out;
  for (const auto port : ports) {
    const QString text = QString::number(port);
    if (text.size() == 5) out << text;
  }
  return out;
}

QStringList getPortList() {
  const auto ports = platform::current().connectionLocalPorts();
  return ports ? fiveDigitPorts(*ports) : QStringList();
}

}  // namespace tavrel::shell
