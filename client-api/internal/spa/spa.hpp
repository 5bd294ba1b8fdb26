#pragma once
// Knock before contact. The controller keeps its control port closed to a
// device until the device has sent one single-packet-authorization datagram
// that proves it holds the shared knock key. Before the control channel is
// opened, and at every periodic controller check, the sidecar knocks with
// Send and then waits with CheckResult until the control port accepts.

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/knockgate/pdu.hpp"

namespace tavrel::spa {

// Overrides of the knock's cipher settings; used only when Method, PrivateKey
// (the key) and PublicKey (the IV) are all given.
struct Options {
  std::string Method;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Env;  // not used
};

// Modifies the options of one Send.
using Option = std::function<void(Options&)>;

// Knocks at `host` (a name or an address): one UDP datagram to `port`, or to
// 32000 when `port` is 0, carrying this device's serial, LAN address, host name
// and OS, encrypted with aes-256-cfb under the deployment's knock key. Nothing
// is read back. Fails before sending when the LAN address ("GetLANIP: …") or
// the device information is unavailable; otherwise with the knock client's error.
asio::awaitable<errs::MaybeError> Send(std::string host, int port, std::vector<Option> options = {});

// Waits until the control port of the controller in use accepts a plain TCP
// connection, trying again 100 ms after each failed attempt, for at most 3 s;
// then fails with "网络超时". Cancelling the caller cancels the attempts.
asio::awaitable<errs::MaybeError> CheckResult();

namespace detail {
// The knock content for a knock at `host`.
errs::Result<knockgate::Body> knockBody(const std::string& host);
// One plain TCP connection to the controller in use, closed at once.
asio::awaitable<errs::MaybeError> connectControl();
}  // namespace detail

}  // namespace tavrel::spa
