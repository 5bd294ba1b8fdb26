/*
 * Checks address splitting and parsing on fixed texts, then dials a real loopback listener both
 * while it is open and after it has closed.
 */
#include "client-api/utils/net.hpp"

#include <gtest/gtest.h>

#include "client-api/utils/test_support.hpp"

namespace tavrel::utils {
namespace {

TEST(SplitHostPort, Cases) {
  const struct {
    const char* in;
    const char* host;  // nullptr: error
    const char* port;
    const char* error;
  } cases[] = {
      {"10.1.2.3:30200", "10.1.2.3", "30200", ""},
      {"ctl.example.com:443", "ctl.example.com", "443", ""},
      {"[::1]:8443", "::1", "8443", ""},
      {"::1:30200", nullptr, "", "address ::1:30200: too many colons in address"},
      {"10.1.2.3", nullptr, "", "address 10.1.2.3: missing port in address"},
      {"[::1]", nullptr, "", "address [::1]: missing port in address"},
      {"host:65536", nullptr, "", "address host:65536: invalid port"},
      {"host:", nullptr, "", "address host:: invalid port"},
      {"host:8a", nullptr, "", "address host:8a: invalid port"},
  };
  // A null `host` marks a row that must fail, and then the whole message is compared, including
  // the quoted input.
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.in);
    if (c.host) {
      ASSERT_TRUE(hp.ok()) << c.in;
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      ASSERT_FALSE(hp.ok()) << c.in;
      EXPECT_EQ(hp.error().message(), c.error);
    }
  }
}

TEST(ParseIp, WholeTextOnly) {
  EXPECT_EQ(parseIp("203.0.113.7")->to_string(), "203.0.113.7");
  EXPECT_EQ(parseIp("2001:db8::7")->to_string(), "2001:db8::7");
  // The explicit length 13 keeps the embedded NUL and the "x" after it; built from the bare
  // literal, the string would end at the NUL and be a valid address.
  for (std::string bad : {std::string("203.0.113.7\n"), std::string(" 203.0.113.7"), std::string("203.0.113.7\0x", 13),
                          std::string("fe80::1%lo"), std::string(""), std::string("203.0.113")})
    EXPECT_FALSE(parseIp(bad)) << bad;
}

TEST(DialTcp, ConnectsToAListenerAndReportsARefusal) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  const auto ip = testsupport::bindLoopback(acceptor, asio::ip::tcp::v4(), 0, 61);
  acceptor.listen();
  // Read while the acceptor is open, since a closed one has no local endpoint to ask.
  const auto port = acceptor.local_endpoint().port();
  // No accept is needed: the system completes the connection from the listen backlog.
  EXPECT_FALSE(testsupport::run(dialTcp(ip + ":" + std::to_string(port))));

  // With the listener gone, the same port now refuses the connection.
  acceptor.close();
  auto refused = testsupport::run(dialTcp(ip + ":" + std::to_string(port)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "dial tcp " + ip + ":" + std::to_string(port) + ": Connection refused");
}

}  // namespace
}  // namespace tavrel::utils
