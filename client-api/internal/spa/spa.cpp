/*
 * Send builds the knock from the host facts and hands it to the knock client; CheckResult then
 * polls the control port until it accepts or the time runs out. The two are linked only by the
 * caller: Send goes to the host it is given, while each connection attempt asks
 * model::GetUseServer for its target. That server must therefore be set to the knocked host for
 * the wait to mean anything. Pauses and deadline go through base::clock, so a test clock can
 * shorten them.
 */
#include "client-api/internal/spa/spa.hpp"

#include "client-api/internal/model/servers.hpp"
#include "client-api/utils/controller_endpoints.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "client-api/utils/host_info.hpp"
#include "client-api/utils/net.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/strand.hpp"
#include "pkg/knockgate/client/client.hpp"

namespace tavrel::spa {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto controlPortWait = 3s;
constexpr auto retryPause = 100ms;
constexpr const char* knockVersion = "1.0.0";

// Converts through the text form; an address that IP::Parse refuses becomes the empty IP and not
// an error.
knockgate::IP knockIp(const asio::ip::address& ip) { return knockgate::IP::Parse(ip.to_string()).value_or(knockgate::IP()); }

// Connects until the control port accepts; false only when cancelled.
asio::awaitable<bool> pollUntilOpen() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // An empty result means connected. Any error, even "please set control server ip", only leads
    // to another attempt, so a server set during the wait is still picked up.
    if (!co_await detail::connectControl()) co_return true;
    pause.expires_after(base::clock().waitFor(retryPause));
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

asio::awaitable<errs::MaybeError> checkResultOnStrand() {
  asio::steady_timer deadline(co_await asio::this_coro::executor, base::clock().waitFor(controlPortWait));
  // The attempt in progress when the wait ends is cancelled with the poller.
  auto r = co_await (pollUntilOpen() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 is the poller and index 1 the deadline. A poller that ended with false was cancelled,
  // which must not count as an open port, so it gets the error below as well.
  if (r.index() == 0 && std::get<0>(r)) co_return std::nullopt;
  co_return errs::Error("网络超时");
}

}  // namespace

namespace detail {

errs::Result<knockgate::Body> knockBody(const std::string& host) {
  auto lan = utils::GetLANIP();
  if (!lan) return errs::wrap("GetLANIP", lan.error());
  auto device = utils::GetDeviceInfo();
  if (device.error) return errs::Error("Description Failed to obtain device hardware information：" + device.error->message());
  const auto& info = *device.info;

  knockgate::Body body;
  body.ClientDeviceId = info.HostID;
  body.ClientPublicIP = knockIp(*lan);
  if (auto server = utils::parseIp(host)) body.ServerPublicIP = knockIp(*server);
  body.Name = info.Hostname;
  body.Os = info.OS;
  body.Version = knockVersion;
  body.Sn = info.HostID;
  body.Port = 0;
  return body;
}

asio::awaitable<errs::MaybeError> connectControl() {
  // Read anew at each attempt, so a change of server takes effect within a running wait.
  const auto [host, port] = model::GetUseServer();
  if (host.empty()) co_return errs::Error("please set control server ip");
  co_return co_await utils::dialTcp(host + ":" + std::to_string(port));
}

}  // namespace detail

asio::awaitable<errs::MaybeError> Send(std::string host, int port, std::vector<Option> options) {
  Options opts;
  // Options run in the order given, so a later one overrides an earlier one. Empty functions are
  // skipped because calling one would throw.
  for (const auto& option : options)
    if (option) option(opts);

  auto knock = knockgate::client::New(deployment::current().knockKey);
  knock.Protocol = "udp";
  knock.Addr = host;
  knock.Port = port == 0 ? utils::kKnockPort : port;
  knock.Test = true;
  // The three values replace the defaults together or not at all; a new key with the old IV or
  // cipher would give a datagram that the receiver cannot decode.
  if (!opts.Method.empty() && !opts.PrivateKey.empty() && !opts.PublicKey.empty()) {
    knock.Method = opts.Method;
    knock.KEY = opts.PrivateKey;
    knock.IV = opts.PublicKey;
  }

  auto body = detail::knockBody(host);
  if (!body) co_return body.error();
  co_return co_await knock.Send(*body);
}

asio::awaitable<errs::MaybeError> CheckResult() {
  // The poller and the deadline race on one strand (see strand.hpp).
  co_return co_await base::onOwnStrand(checkResultOnStrand());
}

}  // namespace tavrel::spa
