/*
 * Finds the public address by asking HTTPS services in turn and keeps the first good answer in
 * memory. GetExternalIP returns the cached address if there is one. Otherwise it builds one TLS
 * context and hands each URL to askOnce, which parses it and races fetch against a timer. The
 * cache and the test trust root share one mutex, which is never held across a co_await.
 * addressOfAnswer runs given bytes through the same parser limits without a network.
 */
#include "client-api/utils/public_ip.hpp"

#include <mutex>

#include <boost/beast/ssl.hpp>

#include "client-api/utils/deployment/deployment.hpp"
#include "client-api/utils/net.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/strand.hpp"

namespace tavrel::utils {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace http = beast::http;
namespace ssl = asio::ssl;

// Together with the time-out this bounds a call: two services that never answer cost about 10 x 2
// x 10 s = 200 s before it fails.
constexpr int passes = 10;
constexpr auto requestTimeout = 10s;

struct PublicIpState {
  std::mutex publicIpLock;  // guards publicIp and trustRoot
  std::optional<asio::ip::address> publicIp;
  std::optional<std::string> trustRoot;
};

PublicIpState& state() {
  // Built on first use, which the language makes thread-safe, so it does not depend on the order
  // in which globals are initialised.
  static PublicIpState s;
  return s;
}

struct Url {
  std::string host;
  std::string port;
  std::string target;
};

// "https://host[:port][/path]"; anything else is not a service we can ask.
std::optional<Url> parseHttpsUrl(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (text.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return std::nullopt;
  text.remove_prefix(scheme.size());
  // For "host:8443?x#y" after the scheme, the authority is "host:8443" and the target starts as
  // "?x#y". The fragment is cut off, as it is not sent to servers, and a slash is put in front,
  // giving "/?x".
  const auto end = text.find_first_of("/?#");
  const std::string_view authority = text.substr(0, end);
  std::string target = end == std::string_view::npos ? "/" : std::string(text.substr(end));
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Url u;
  u.target = std::move(target);
  const bool bracketed = authority.front() == '[';
  // A colon cannot decide for a bracketed address, which is full of them: "[::1]" ends in the
  // bracket and has no port, "[::1]:8443" does not and has one.
  const bool hasPort = bracketed ? authority.back() != ']' : authority.find(':') != std::string_view::npos;
  if (hasPort) {
    auto hp = splitHostPort(authority);
    if (!hp) return std::nullopt;
    u.host = hp->host;
    u.port = hp->port;
  } else {
    u.host = std::string(bracketed ? authority.substr(1, authority.size() - 2) : authority);
    u.port = "443";
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

std::shared_ptr<ssl::context> makeContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  std::optional<std::string> root;
  {
    // The root is copied out so that the lock is not held while certificates are parsed or loaded.
    std::lock_guard lock(state().publicIpLock);
    root = state().trustRoot;
  }
  boost::system::error_code ec;
  if (root)
    ctx->add_certificate_authority(asio::buffer(*root), ec);
  else
    ctx->set_default_verify_paths(ec);
  return ctx;
}

// The answer is an address and nothing else (at most 45 characters), so a
// longer one is refused while it is read, and so is a header past 8 KiB.
void limitAnswer(http::response_parser<http::string_body>& parser) {
  parser.header_limit(8 * 1024);
  parser.body_limit(1024);
}

// One GET; the body of whatever response arrives.
asio::awaitable<errs::Result<std::string>> fetch(const Url& u, ssl::context& ctx) {
  // `u` and `ctx` are references used across suspensions, so both must outlive this coroutine:
  // askOnStrand owns the URL and GetExternalIP holds the context.
  auto ex = co_await asio::this_coro::executor;
  const auto fail = [&](const char* step, const boost::system::error_code& ec) {
    return errs::Error(std::string(step) + " " + u.host + ": " + ec.message());
  };
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail("resolve", rec);

  beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
  // SNI for names only; the certificate must name the host (or the address) we asked for.
  if (!parseIp(u.host)) SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
  stream.set_verify_callback(ssl::host_name_verification(u.host));

  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail("connect", cec);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail("handshake", hec);

  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  // An IPv6 host lost its brackets in parsing and needs them back in the header: 2001:db8::5
  // becomes [2001:db8::5].
  req.set(http::field::host, u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host);
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail("write", wec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  limitAnswer(parser);
  auto [rdec, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rdec) co_return fail("read", rdec);
  co_return std::move(parser.release().body());
}

asio::awaitable<std::optional<asio::ip::address>> askOnStrand(Url url, ssl::context& ctx) {
  // The timer starts before the fetch, so one deadline covers everything from resolving the name
  // to reading the body.
  asio::steady_timer timer(co_await asio::this_coro::executor, base::clock().waitFor(requestTimeout));
  // Whichever side finishes first cancels the other. Index 0 is the fetch, and a fetch that failed
  // also ends the race, so an error does not wait for the deadline.
  auto r = co_await (fetch(url, ctx) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
  co_return parseIp(*std::get<0>(r));
}

asio::awaitable<std::optional<asio::ip::address>> askOnce(const std::string& urlText, ssl::context& ctx) {
  auto url = parseHttpsUrl(urlText);
  if (!url) co_return std::nullopt;
  // The request and its deadline race on one strand (see strand.hpp).
  co_return co_await base::onOwnStrand(askOnStrand(std::move(*url), ctx));
}

}  // namespace

namespace detail {

void setPublicIpTrustRootForTest(std::optional<std::string> pem) {
  std::lock_guard lock(state().publicIpLock);
  state().trustRoot = std::move(pem);
}

std::optional<asio::ip::address> addressOfAnswer(std::string_view bytes) {
  http::response_parser<http::string_body> parser;
  limitAnswer(parser);
  // Lets one put() run on from the header into the body.
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      if (n == 0) break;  // what is left is not enough for the next part
      continue;
    }
    if (ec) return std::nullopt;
  }
  // The server closed the connection after the last byte.
  if (!parser.is_done()) parser.put_eof(ec);
  // End of input completes a body that has no stated length, but is an error when Content-Length
  // promised more bytes than came.
  if (ec || !parser.is_done()) return std::nullopt;
  return parseIp(parser.get().body());
}

void resetPublicIpForTest() {
  std::lock_guard lock(state().publicIpLock);
  state().publicIp.reset();
}

}  // namespace detail

asio::awaitable<errs::Result<asio::ip::address>> GetExternalIP() {
  {
    std::lock_guard lock(state().publicIpLock);
    if (state().publicIp) co_return *state().publicIp;
  }
  // A copy, so the loop stays valid if the settings are replaced while a request is awaited.
  const auto urls = deployment::current().publicIpUrls;
  const auto ctx = makeContext();
  for (int pass = 0; pass < passes; ++pass) {
    for (const auto& url : urls) {
      if (auto ip = co_await askOnce(url, *ctx)) {
        // The lock was not held during the requests, so callers that start together may each ask,
        // and the last to finish sets the cache.
        std::lock_guard lock(state().publicIpLock);
        state().publicIp = *ip;
        co_return *ip;
      }
    }
  }
  co_return errs::Error("获取公网IP失败");
}

}  // namespace tavrel::utils
