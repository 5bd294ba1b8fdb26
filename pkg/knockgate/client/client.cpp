/*
 * Sends one knock packet to a server over UDP or TCP and reports whether any bytes were written.
 * Send validates the settings and builds the encryption method, then hands over to one of two
 * coroutines that build the packet, dial, write and close. Over UDP the coroutine writes the
 * packet itself; over TCP a handler writes it from the connect callback and keeps the outcome for
 * the coroutine to read.
 */
#include "pkg/knockgate/client/client.hpp"

#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "pkg/wirelace/client/client.hpp"
#include "pkg/wirelace/options/options.hpp"

namespace tavrel::knockgate::client {

Client New(std::string_view knockKey) {
  Client c;
  c.KEY = std::string(knockKey);
  // substr stops at the end of the text, so a 10-character key gives a 10-character IV instead of
  // an exception.
  c.IV = std::string(knockKey.substr(0, 16));
  c.Method = std::string(SPAEncryptMethodAES256CFB);
  return c;
}

// Prints only in Test mode; callers return the error as well. The explicit length is needed
// because a string_view need not end in a zero byte.
void Client::print(std::string_view what, const errs::Error& err) const {
  if (!Test) return;
  std::printf("%.*s %s\n", static_cast<int>(what.size()), what.data(), err.message().c_str());
  std::fflush(stdout);
}

errs::MaybeError Client::check() {
  // Lower-cased in place, so "TCP" is stored as "tcp" and Send can compare exactly. The cast
  // matters because tolower is undefined for negative char values.
  for (auto& ch : Protocol) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (Protocol != "tcp" && Protocol != "udp") return errs::Error("please set server protocol tcp or udp");
  if (!CheckPort(Port)) return errs::Error(std::string(InvalidConfigPort));
  if (Addr.empty()) return errs::Error("please set spa server addr");
  // Dropped first so that changed settings never reuse an old method. An empty Method leaves it
  // null.
  method_.reset();
  if (!Method.empty()) {
    auto [m, err] = encrypt::NewMethodInstance(Method, KEY, IV);
    method_ = std::move(m);
    if (err) return err;
  }
  return std::nullopt;
}

asio::awaitable<errs::MaybeError> Client::Send(const Body& body) {
  // Must run before either connect coroutine, since both use the method_ it builds.
  if (auto err = check()) co_return errs::Error("config error:" + err->message());
  if (Protocol == "udp") co_return co_await connectUDP(body);
  co_return co_await connectTCP(body);
}

namespace {

std::vector<options::OptionPtr> methodOptions(const encrypt::MethodPtr& m, const std::string& key,
                                              const std::string& iv) {
  if (!m) return {};
  return {options::WithEncryptMethod(m), options::WithPrivateKey(key), options::WithPublicKey(iv)};
}

// Writes the packet as soon as the TCP connection stands and closes it, so
// the dial's read loop ends at once instead of waiting for the peer.
class KnockOnConnect final : public connection::Handler {
 public:
  explicit KnockOnConnect(std::string packet) : packet_(std::move(packet)) {}
  // The callback cannot return a result, so it leaves the error or byte count in the fields that
  // connectTCP reads after the dial.
  void OnConnect(connection::Connection& c) override {
    auto n = c.Write(packet_);
    if (!n) error = n.error();
    else written = *n;
    c.Close("");
  }
  void OnClose(connection::Connection&, std::string_view) override {}
  void OnMessage(connection::Connection&, std::string_view) override {}

  errs::MaybeError error;
  std::size_t written = 0;

 private:
  std::string packet_;
};

}  // namespace

asio::awaitable<errs::MaybeError> Client::connectUDP(const Body& body) {
  const std::string address = Addr + ":" + std::to_string(Port);
  auto wc = tavrel::client::Client::NewClient(address, nullptr, methodOptions(method_, KEY, IV));
  if (!wc) {
    print("connect udp server,err", wc.error());
    co_return wc.error();
  }
  // Built before dialling, so a packet error opens no connection.
  auto packet = NewPacket(body, method_.get());
  if (!packet) {
    print("new spa packet,err", packet.error());
    co_return packet.error();
  }
  if (auto err = co_await wc->DialUDP()) {
    print("connect udp server,err", *err);
    co_return err;
  }
  auto n = wc->Write(*packet);
  // Closed before the result is examined, so the failed write closes it too.
  wc->Close();
  if (!n) {
    print("send spa packet,err", n.error());
    co_return n.error();
  }
  // A write that reports no error but zero bytes still counts as a failure.
  if (*n > 0) co_return std::nullopt;
  co_return errs::Error("send bytes failed");
}

asio::awaitable<errs::MaybeError> Client::connectTCP(const Body& body) {
  const std::string address = Addr + ":" + std::to_string(Port);
  auto packet = NewPacket(body, method_.get());
  if (!packet) {
    print("new spa packet,err", packet.error());
    co_return packet.error();
  }
  // The packet has to be ready before the dial because OnConnect sends it. The shared pointer kept
  // here leaves the outcome readable afterwards.
  auto handler = std::make_shared<KnockOnConnect>(*packet);
  auto wc = tavrel::client::Client::NewClient(address, handler, methodOptions(method_, KEY, IV));
  if (!wc) {
    print("connect tcp server,err", wc.error());
    co_return wc.error();
  }
  if (auto err = co_await wc->DialTCP()) {
    print("connect tcp server,err", *err);
    co_return err;
  }
  wc->Close();
  // The dial is over by now, so the outcome is final. If OnConnect never ran, written is still 0
  // and the call ends in "send bytes failed".
  if (handler->error) {
    print("send spa packet,err", *handler->error);
    co_return handler->error;
  }
  if (handler->written > 0) co_return std::nullopt;
  co_return errs::Error("send bytes failed");
}

}  // namespace tavrel::knockgate::client
