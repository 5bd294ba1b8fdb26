/*
 * Reads address texts strictly and makes a trial TCP connection. The dial splits its address
 * first, so a malformed one fails before any name is resolved, and failures come back as error
 * values.
 */
#include "client-api/utils/net.hpp"

namespace tavrel::utils {

std::optional<asio::ip::address> parseIp(std::string_view text) {
  // The system parser reads up to a NUL and accepts "%zone"; neither belongs in an address text.
  if (text.empty() || text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos)
    return std::nullopt;
  boost::system::error_code ec;
  // The error_code overload reports bad text through `ec` instead of throwing.
  auto ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

errs::Result<HostPort> splitHostPort(std::string_view address) {
  const auto fail = [&](const char* why) { return errs::Error("address " + std::string(address) + ": " + why); };
  HostPort hp;
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // For "[::1]:8443" the bracket closes at index 4, giving host "::1" and leaving ":8443".
    hp.host = std::string(address.substr(1, close - 1));
    rest = address.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest.front() != ':') return fail("unexpected text after ']'");
    rest.remove_prefix(1);
  } else {
    // Splitting at the last colon turns "::1:30200" into host "::1", whose own colons then get it
    // refused.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    const auto host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    hp.host = std::string(host);
    rest = address.substr(colon + 1);
  }
  // Length and digits are checked before std::stoul, so it can neither throw nor overflow. Port 0
  // passes here, though checkPort refuses it.
  if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(rest)) > 65535)
    return fail("invalid port");
  hp.port = std::string(rest);
  return hp;
}

errs::MaybeError checkPort(long long port) {
  if (port >= 1 && port <= 65535) return std::nullopt;
  return errs::Error("invalid port " + std::to_string(port) + ": must be 1 to 65535");
}

// Takes the address by value so the coroutine owns it across its suspensions.
asio::awaitable<errs::MaybeError> dialTcp(std::string address) {
  auto hp = splitHostPort(address);
  if (!hp) co_return hp.error();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(hp->host, hp->port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return errs::Error("dial tcp " + address + ": " + rec.message());
  asio::ip::tcp::socket socket(ex);
  // Tries the resolved endpoints in turn until one connects.
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return errs::Error("dial tcp " + address + ": " + cec.message());
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return std::nullopt;
}

}  // namespace tavrel::utils
