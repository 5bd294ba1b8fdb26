/*
 * Serves JSON over HTTP with coroutines on the shared io_context. A successful bind must come
 * before serve, which starts the accept loop; the loop spawns one session per connection, and that
 * session passes a single request to the handler and writes back its result. Closing the acceptor
 * ends the loop, but not sessions already running.
 */
#include "testing/controller/admin_http.hpp"

namespace tavrel::refctl {

namespace http = beast::http;
using asio::ip::tcp;

errs::MaybeError AdminHttp::bind(const tcp::endpoint& at, bool freeIfTaken) {
  boost::system::error_code ec;
  acceptor_.open(at.protocol(), ec);
  // Must precede the bind to affect it; each step runs only while ec is clear, so the first
  // failure is the one reported.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  // A failed bind leaves the socket unbound, free to bind again.
  if (ec == asio::error::address_in_use && freeIfTaken && at.port() != 0) acceptor_.bind(tcp::endpoint(at.address(), 0), ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errs::Error("control interface " + at.address().to_string() + ":" + std::to_string(at.port()) + ": " + ec.message());
  // Read back from the socket, since with port 0 the kernel picks the number.
  auto bound = acceptor_.local_endpoint(ec);
  address_ = bound.address().to_string() + ":" + std::to_string(bound.port());
  port_ = bound.port();
  return std::nullopt;
}

void AdminHttp::serve(Handler handler) {
  handler_ = std::move(handler);
  asio::co_spawn(io_, acceptLoop(), asio::detached);
}

asio::awaitable<void> AdminHttp::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Other accept errors fall through and the loop tries again.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (!ec) asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> AdminHttp::session(tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // A body over 16 MiB fails the read, so the connection ends without an answer.
  parser.body_limit(16 * 1024 * 1024);
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto& req = parser.get();
  std::pair<unsigned, nlohmann::json> answer;
  try {
    answer = handler_(std::string(req.method_string()), std::string(req.target()), req.body());
  } catch (const std::exception& e) {
    answer = {500, {{"error", e.what()}}};
  }
  http::response<http::string_body> res{static_cast<http::status>(answer.first), req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  // Invalid UTF-8 is replaced because dump would otherwise throw, outside the try above.
  res.body() = answer.second.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Sets Content-Length from the body, so it must follow the assignment.
  res.prepare_payload();
  co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace tavrel::refctl
