#pragma once
// Sends one knock: checks the settings, makes the method instance, builds the
// packet and writes it as one datagram through a wirelace client whose
// connection encrypts the whole packet once more with the same instance.
// Nothing is read back; whether the knock worked shows when the controller's
// control port lets the caller in.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/knockgate/encrypt/encrypt.hpp"
#include "pkg/knockgate/packet.hpp"

namespace tavrel::knockgate::client {

inline constexpr std::string_view SPAEncryptMethodAES256CFB = "aes-256-cfb";
inline constexpr std::string_view InvalidConfigPort = "invalid port";

class Client {
 public:
  std::string KEY;       // key of the method, as bytes
  std::string IV;        // IV of the method, as bytes
  std::string Method;    // method name; empty: no encryption
  std::string Protocol;  // "udp" or "tcp", any case
  long long Port = 0;
  std::string Addr;  // host name or IP address text (IPv6 in brackets)
  bool Test = false;  // print each failure on standard output

  // Checks the settings ("config error:" + the cause on failure) and sends
  // one knock. A `Client` serves one task at a time.
  asio::awaitable<errs::MaybeError> Send(const Body& body);

 private:
  errs::MaybeError check();
  asio::awaitable<errs::MaybeError> connectUDP(const Body& body);
  asio::awaitable<errs::MaybeError> connectTCP(const Body& body);
  void print(std::string_view what, const errs::Error& err) const;

  encrypt::MethodPtr method_;
};

// The knock settings for `knockKey` (the deployment's 32-character knock
// key): KEY = the key, IV = its first 16 characters, Method "aes-256-cfb".
Client New(std::string_view knockKey);

}  // namespace tavrel::knockgate::client
