/*
 * Drives the knock client over real loopback sockets: a test fills in the settings, runs Send to
 * its end on an io_context, then reads what arrived or compares the error text. UDP peers are
 * bound before the send, so the kernel queues the datagram and it can be read after the context
 * has gone idle. The TCP test instead needs its accepting coroutine queued first, because one run
 * of the shared context has to drive both ends. Received bytes are decoded through ParseKnock with
 * a method instance built separately from the same key.
 */
#include "pkg/knockgate/client/client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace tavrel::knockgate::client {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// The 32 hex digits are exactly the AES-256 key length, so Init neither cuts nor fills this key.
std::string randomKey() {
  std::random_device rd;
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back("0123456789abcdef"[rd() % 16]);
  return k;
}

// Values are fixed so that separate calls give equal bodies; the size and equality checks call it
// again instead of keeping a copy.
Body body() {
  Body b;
  b.ClientDeviceId = "device-7";
  b.ClientPublicIP = *IP::Parse("127.0.0.1");
  b.ServerPublicIP = *IP::Parse("127.0.0.1");
  b.Name = "host";
  b.Os = "linux";
  b.Version = "1.0.0";
  b.Sn = "device-7";
  return b;
}

// Runs until the context has no work left, so other coroutines spawned on `io` finish here too.
// The handler fills `out` before run() returns, which is why capturing by reference and
// dereferencing it work.
errs::MaybeError send(asio::io_context& io, Client& c, const Body& b) {
  std::optional<errs::MaybeError> out;
  asio::co_spawn(io, c.Send(b), [&](std::exception_ptr e, errs::MaybeError r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  // A context that ran out of work stays stopped, and the next run() would return at once; callers
  // reuse one context for several sends.
  io.restart();
  return *out;
}

// Port 0 makes the system pick a free port, which port() then reports. `io` must stay declared
// before `sock`, whose initialiser uses it.
struct UdpPeer {
  asio::io_context& io;
  udp::socket sock{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  long long port() const { return sock.local_endpoint().port(); }
  std::string receive() {
    // Larger than the biggest UDP payload, so the datagram cannot be truncated.
    std::vector<char> buf(65536);
    const auto n = sock.receive(asio::buffer(buf));
    return std::string(buf.data(), n);
  }
};

TEST(KnockClient, SendsOneDecodableDatagram) {
  asio::io_context io;
  UdpPeer peer{io};
  const std::string key = randomKey();
  Client c = New(key);
  EXPECT_EQ(c.IV, key.substr(0, 16));
  EXPECT_EQ(c.Method, "aes-256-cfb");
  c.Protocol = "UDP";
  c.Addr = "127.0.0.1";
  c.Port = peer.port();
  ASSERT_FALSE(send(io, c, body()));
  // Send rewrites the caller's Protocol field in lower case.
  EXPECT_EQ(c.Protocol, "udp");
  const std::string dgram = peer.receive();
  // An empty queue after one receive shows that exactly one datagram was sent.
  EXPECT_EQ(peer.sock.available(), 0u);
  // CFB output is as long as its input, so encrypting the body and then the whole packet adds no
  // bytes to the 32 beside the JSON.
  EXPECT_EQ(dgram.size(), 32 + detail::bodyJSON(body()).size());
  EXPECT_NE(dgram.substr(0, 2), "\x12\x34");  // the header is encrypted too
  // Passing the whole key as IV works because Init keeps its first 16 bytes, the same IV that New
  // sets.
  auto [m, err] = encrypt::NewMethodInstance("aes-256-cfb", key, key);
  auto k = ParseKnock(dgram, m.get());
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->body, body());
}

TEST(KnockClient, WithoutMethodThePacketGoesPlain) {
  asio::io_context io;
  UdpPeer peer{io};
  Client c;  // no key, no method
  c.Protocol = "udp";
  c.Addr = "127.0.0.1";
  c.Port = peer.port();
  ASSERT_FALSE(send(io, c, body()));
  const std::string dgram = peer.receive();
  // The explicit length keeps the final zero byte; without it the string would end after three
  // bytes.
  EXPECT_EQ(dgram.substr(0, 4), std::string("\x12\x34\x01\x00", 4));
  EXPECT_TRUE(ParseKnock(dgram, nullptr));
}

TEST(KnockClient, SettingsAreCheckedBeforeAnySocket) {
  struct Row {
    std::string name, protocol, addr, method;
    long long port;
    std::string key, want;
  };
  const std::string key = randomKey();
  // Each row spoils one setting and leaves the others usable. The last two expected texts have no
  // "config error:" prefix, so they pin errors reported outside the settings check.
  const Row rows[] = {
      {"protocol", "sctp", "127.0.0.1", "aes-256-cfb", 9, key, "config error:please set server protocol tcp or udp"},
      {"port 0", "udp", "127.0.0.1", "aes-256-cfb", 0, key, "config error:invalid port"},
      {"port 65536", "udp", "127.0.0.1", "aes-256-cfb", 65536, key, "config error:invalid port"},
      {"address", "udp", "", "aes-256-cfb", 9, key, "config error:please set spa server addr"},
      {"method", "udp", "127.0.0.1", "AES-256-CFB", 9, key, "config error:method 'AES-256-CFB' not found"},
      {"empty key", "udp", "127.0.0.1", "aes-256-cfb", 9, "", "privateKey not be nil"},
      {"IPv6 without brackets", "udp", "::1", "aes-256-cfb", 9, key,
       "dial udp: address ::1:9: too many colons in address"},
  };
  asio::io_context io;
  for (const auto& r : rows) {
    Client c = New(r.key);
    c.Protocol = r.protocol;
    c.Addr = r.addr;
    c.Method = r.method;
    c.Port = r.port;
    testing::internal::CaptureStdout();
    auto err = send(io, c, body());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << r.name;  // Test is off: silent
    ASSERT_TRUE(err) << r.name;
    EXPECT_EQ(err->message(), r.want) << r.name;
  }
}

TEST(KnockClient, PortBoundsPassAndTestModePrints) {
  asio::io_context io;
  for (long long port : {1LL, 65535LL}) {
    Client c = New(randomKey());
    c.Protocol = "udp";
    c.Addr = "127.0.0.1";
    c.Port = port;
    EXPECT_FALSE(send(io, c, body())) << port;  // loopback only; nobody needs to listen
  }
  Client c = New(randomKey());
  c.Protocol = "udp";
  c.Addr = "::1";
  c.Port = 9;
  // With Test on, the failure is printed as well as returned, so both are checked.
  c.Test = true;
  testing::internal::CaptureStdout();
  auto err = send(io, c, body());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "connect udp server,err dial udp: address ::1:9: too many colons in address\n");
  ASSERT_TRUE(err);
}

TEST(KnockClient, BracketedIPv6Works) {
  asio::io_context io;
  boost::system::error_code ec;
  udp::socket peer(io);
  // The error-code overloads let a host without IPv6 reach the skip below instead of throwing.
  peer.open(udp::v6(), ec);
  if (!ec) peer.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  Client c = New(randomKey());
  c.Protocol = "udp";
  c.Addr = "[::1]";
  c.Port = peer.local_endpoint().port();
  ASSERT_FALSE(send(io, c, body()));
  std::vector<char> buf(4096);
  EXPECT_EQ(peer.receive(asio::buffer(buf)), 32 + detail::bodyJSON(body()).size());
}

TEST(KnockClient, OverTcpTheStreamCarriesOnePacket) {
  asio::io_context io;
  // The acceptor listens from construction on, so the client can connect even before the coroutine
  // reaches async_accept.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await acc.async_accept(asio::use_awaitable);
        boost::system::error_code ec;
        // Reads until the client closes the stream; redirect_error stores that end-of-file in `ec`
        // instead of throwing. Until then this read keeps run() inside send() from returning, so
        // `received` is complete afterwards.
        co_await asio::async_read(s, asio::dynamic_buffer(received), asio::redirect_error(asio::use_awaitable, ec));
      },
      asio::detached);
  const std::string key = randomKey();
  Client c = New(key);
  c.Protocol = "tcp";
  c.Addr = "127.0.0.1";
  c.Port = acc.local_endpoint().port();
  ASSERT_FALSE(send(io, c, body()));
  auto [m, err] = encrypt::NewMethodInstance("aes-256-cfb", key, key);
  auto k = ParseKnock(received, m.get());
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->body.ClientDeviceId, "device-7");
}

}  // namespace
}  // namespace tavrel::knockgate::client
