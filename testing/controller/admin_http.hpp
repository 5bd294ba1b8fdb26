#pragma once
// The test controller's control interface: a small HTTP/1.1 server on the
// controller's loopback address. Each request gets one JSON answer and the
// connection is closed; the routes live with the controller.

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::refctl {

class AdminHttp {
 public:
  // (HTTP method, target, body) -> (status, JSON answer).
  using Handler = std::function<std::pair<unsigned, nlohmann::json>(const std::string&, const std::string&, const std::string&)>;

  explicit AdminHttp(asio::io_context& io) : io_(io), acceptor_(io) {}

  // Binds and listens at `at`; when that port is taken and `freeIfTaken`
  // holds, at a free port of the same address instead.
  errs::MaybeError bind(const asio::ip::tcp::endpoint& at, bool freeIfTaken = false);
  std::string address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // Starts accepting on the io_context; `handler` runs on its thread.
  void serve(Handler handler);
  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(asio::ip::tcp::socket socket);

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  std::string address_;  // as bound
  std::uint16_t port_ = 0;
};

}  // namespace tavrel::refctl
