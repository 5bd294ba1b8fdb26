#pragma once
// Helpers for the sidecar's tests: run a coroutine to its end, and find a
// loopback address of our own for a fixed port so that test runs side by side
// do not meet.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "pkg/base/asio.hpp"

namespace tavrel::testsupport {

// Runs `a` on a fresh io_context until it completes; rethrows its fault.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr fault;
  auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { fault = e; });
  io.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

// Opens `socket` bound to 127.0.0.<x>:<port> for the first x from `first` on
// that is free, and returns the address text.
template <class Socket, class Protocol>
std::string bindLoopback(Socket& socket, Protocol protocol, unsigned short port, int first) {
  for (int x = first; x < first + 40 && x < 255; ++x) {
    const auto ip = asio::ip::make_address_v4("127.0.0." + std::to_string(x));
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(protocol, ec);
    if (ec) continue;
    socket.bind({ip, port}, ec);
    if (!ec) return ip.to_string();
  }
  throw std::runtime_error("no free loopback address for port " + std::to_string(port));
}

}  // namespace tavrel::testsupport
