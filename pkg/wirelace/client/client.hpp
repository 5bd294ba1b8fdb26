#pragma once
// The wirelace client: dials one TCP or UDP connection to "host:port" and
// writes through it. A UDP dial only resolves the address and aims a local
// socket at it (nothing is sent, nothing is ever read); a TCP dial runs the
// connection's read loop and returns when the connection has closed.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/wirelace/connection/connection.hpp"
#include "pkg/wirelace/options/options.hpp"

namespace tavrel::client {

class Client {
 public:
  // Applies the options in order (null ones skipped); fails only when an
  // option refuses its value.
  static errs::Result<Client> NewClient(std::string address, std::shared_ptr<connection::Handler> handler,
                                        const std::vector<options::OptionPtr>& opts = {});

  // Resolve and connect within the time-out (Timeout, or 3 s when zero).
  asio::awaitable<errs::MaybeError> DialTCP();
  asio::awaitable<errs::MaybeError> DialUDP();

  // The connection's Write; "not dial to server" before a successful dial.
  errs::Result<std::size_t> Write(std::string_view bytes);
  // Closes the connection with the empty reason; nothing to do without one.
  errs::MaybeError Close();

  const std::shared_ptr<connection::Connection>& conn() const { return conn_; }
  const options::Options& options() const { return *options_; }

 private:
  Client() = default;
  asio::awaitable<errs::MaybeError> dial(bool tcp);

  std::shared_ptr<options::Options> options_;
  std::string address_;
  std::shared_ptr<connection::Handler> handler_;
  std::shared_ptr<connection::Connection> conn_;
};

namespace detail {
// "host:port" split the way dialers expect: IPv6 hosts in brackets; errors
// "missing port in address", "too many colons in address" and, for a numeric
// port above 65535, "invalid port".
errs::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);
}  // namespace detail

}  // namespace tavrel::client
