#include "pkg/wirelace/client/client.hpp"

#include <chrono>

#include "pkg/base/clock.hpp"

namespace tavrel::client {

using namespace std::chrono_literals;

errs::Result<std::pair<std::string, std::string>> detail::splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return errs::Error("address " + std::string(address) + ": " + std::string(why)); };
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  } else if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  // A numeric port beyond 16 bits would be cut down by the system's resolver
  // (70000 dials 4464); service names pass to the resolver as they are.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned long value = 0;
    for (char d : port) {
      value = value * 10 + static_cast<unsigned long>(d - '0');
      if (value > 65535) return fail("invalid port");
    }
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

errs::Result<Client> Client::NewClient(std::string address, std::shared_ptr<connection::Handler> handler,
                                       const std::vector<options::OptionPtr>& opts) {
  Client c;
  c.options_ = std::make_shared<options::Options>();
  for (const auto& o : opts) {
    if (!o) continue;
    if (auto err = o->apply(*c.options_)) return *err;
  }
  c.address_ = std::move(address);
  c.handler_ = std::move(handler);
  return c;
}

namespace {

// Resolution and connection race one deadline. The resolver cannot always be
// interrupted (the system lookup runs to its end), so the wait ends at the
// deadline whatever the lookup does, and late completions find a flag that
// tells them they are no longer wanted.
//
// The dial runs on a strand of its own while the dialling task waits on the
// caller's executor, so the outcome travels through a one-slot channel: it
// keeps the outcome when it comes before the task has started waiting (a
// numeric address often resolves that fast), where a cancelled timer would
// wake nobody and leave the task waiting for ever. The channel's lock also
// orders the strand's writes to the state before the task's reads.
template <class Protocol>
struct DialState {
  explicit DialState(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), resolver(strand), socket(strand), deadline(strand), outcome(ex, 1) {}
  asio::strand<asio::any_io_executor> strand;
  typename Protocol::resolver resolver;
  typename Protocol::socket socket;
  asio::steady_timer deadline;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> outcome;
  // Strand only, until the outcome has been sent.
  bool done = false;
  bool timedOut = false;
  boost::system::error_code ec;
  typename Protocol::endpoint endpoint;

  void finish(boost::system::error_code e) {
    if (done) return;
    done = true;
    ec = e;
    deadline.cancel();
    outcome.try_send(boost::system::error_code{});
  }
};

template <class Protocol>
asio::awaitable<errs::Result<typename Protocol::socket>> dialWithin(const std::string& host, const std::string& port,
                                                                    std::chrono::steady_clock::duration timeout) {
  auto st = std::make_shared<DialState<Protocol>>(co_await asio::this_coro::executor);
  asio::dispatch(st->strand, [st, host, port, timeout] {
    st->deadline.expires_after(base::clock().waitFor(timeout));
    st->deadline.async_wait([st](boost::system::error_code ec) {
      if (ec || st->done) return;
      st->timedOut = true;
      boost::system::error_code ignored;
      st->resolver.cancel();
      st->socket.close(ignored);
      st->finish(asio::error::timed_out);
    });
    st->resolver.async_resolve(host, port, [st](boost::system::error_code ec, typename Protocol::resolver::results_type r) {
      if (st->done) return;
      if (ec) return st->finish(ec);
      if (r.empty()) return st->finish(asio::error::host_not_found);
      if constexpr (std::is_same_v<Protocol, asio::ip::udp>) {
        // A datagram "connection" only fixes the peer: nothing goes out.
        boost::system::error_code e;
        st->endpoint = *r.begin();
        st->socket.open(st->endpoint.protocol(), e);
        if (!e) st->socket.connect(st->endpoint, e);
        return st->finish(e);
      } else {
        asio::async_connect(st->socket, r, [st](boost::system::error_code e, const typename Protocol::endpoint& ep) {
          if (st->done) return;
          st->endpoint = ep;
          st->finish(e);
        });
      }
    });
  });
  // Only finish() sends, once; nothing closes or cancels the channel.
  (void)co_await st->outcome.async_receive(asio::as_tuple(asio::use_awaitable));
  if (st->ec) {
    const std::string what = st->timedOut ? "i/o timeout" : st->ec.message();
    co_return errs::Error(what);
  }
  // Hand the socket over to the caller's executor.
  auto native = st->socket.release();
  typename Protocol::socket out(co_await asio::this_coro::executor);
  boost::system::error_code e;
  out.assign(st->endpoint.protocol(), native, e);
  if (e) co_return errs::Error(e.message());
  co_return std::move(out);
}

}  // namespace

asio::awaitable<errs::MaybeError> Client::dial(bool tcp) {
  const std::string net = tcp ? "tcp" : "udp";
  auto hp = detail::splitHostPort(address_);
  if (!hp) co_return errs::wrap("dial " + net, hp.error());
  const auto timeout = options_->Timeout.count() != 0 ? options_->Timeout : std::chrono::steady_clock::duration(3s);
  std::shared_ptr<const options::Options> opts = options_;
  if (tcp) {
    auto s = co_await dialWithin<asio::ip::tcp>(hp->first, hp->second, timeout);
    if (!s) co_return errs::wrap("dial tcp " + address_, s.error());
    conn_ = connection::Connection::make(std::move(*s), opts, handler_, true);
    co_await conn_->readLoop();
  } else {
    auto s = co_await dialWithin<asio::ip::udp>(hp->first, hp->second, timeout);
    if (!s) co_return errs::wrap("dial udp " + address_, s.error());
    conn_ = connection::Connection::make(std::move(*s), opts, handler_, true);
  }
  co_return std::nullopt;
}

asio::awaitable<errs::MaybeError> Client::DialTCP() { return dial(true); }
asio::awaitable<errs::MaybeError> Client::DialUDP() { return dial(false); }

errs::Result<std::size_t> Client::Write(std::string_view bytes) {
  if (!conn_) return errs::Error("not dial to server");
  return conn_->Write(bytes);
}

errs::MaybeError Client::Close() {
  if (!conn_) return std::nullopt;
  return conn_->Close("");
}

}  // namespace tavrel::client
