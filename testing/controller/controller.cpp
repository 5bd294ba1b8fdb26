#include "testing/controller/controller.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "client-api/internal/clients/control_frame.hpp"
#include "client-api/utils/controller_endpoints.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/knockgate/encrypt/encrypt.hpp"
#include "pkg/knockgate/packet.hpp"
#include "testing/controller/admin_http.hpp"
#include "testing/controller/organisation.hpp"
#include "testing/controller/recorder.hpp"
#include "testing/controller/tls_identity.hpp"

namespace tavrel::refctl {

namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

bool isLoopbackV4(const std::string& addr) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(addr, ec);
  return !ec && (a.to_uint() >> 24) == 127;
}

void to_json(json& j, const Faults& f) {
  j = {{"delayMs", f.delayMs}, {"neverReply", f.neverReply}, {"pingsFirst", f.pingsFirst},
       {"closeMidFrame", f.closeMidFrame}, {"wrongType", f.wrongType}, {"oversize", f.oversize},
       {"invalidJson", f.invalidJson}, {"loginFailure", f.loginFailure}, {"expireToken", f.expireToken},
       {"refuseKnock", f.refuseKnock}, {"stopReading", f.stopReading}, {"replyPatch", f.replyPatch},
       {"only", f.only}};
}

errs::MaybeError applyFaults(Faults& f, const json& patch) {
  if (!patch.is_object()) return errs::Error("faults must be a JSON object");
  Faults next = f;
  for (const auto& [k, v] : patch.items()) {
    auto want = [&](bool ok, const char* type) -> errs::MaybeError {
      if (ok) return std::nullopt;
      return errs::Error("fault " + k + " must be " + type);
    };
    errs::MaybeError e;
    if (k == "delayMs" || k == "pingsFirst") {
      e = want(v.is_number_integer() && v.get<int>() >= 0, "a non-negative integer");
      if (!e) (k == "delayMs" ? next.delayMs : next.pingsFirst) = v.get<int>();
    } else if (k == "loginFailure") {
      e = want(v.is_string(), "a text");
      if (!e) next.loginFailure = v.get<std::string>();
    } else if (k == "replyPatch") {
      e = want(v.is_object(), "a JSON object");
      if (!e) next.replyPatch = v;
    } else if (k == "only") {
      e = want(v.is_array() && std::all_of(v.begin(), v.end(), [](const json& x) { return x.is_string(); }), "a list of texts");
      if (!e) next.only = v.get<std::vector<std::string>>();
    } else {
      static const std::map<std::string, bool Faults::*> flags = {
          {"neverReply", &Faults::neverReply}, {"closeMidFrame", &Faults::closeMidFrame},
          {"wrongType", &Faults::wrongType},   {"oversize", &Faults::oversize},
          {"invalidJson", &Faults::invalidJson}, {"expireToken", &Faults::expireToken},
          {"refuseKnock", &Faults::refuseKnock}, {"stopReading", &Faults::stopReading}};
      auto it = flags.find(k);
      if (it == flags.end()) return errs::Error("unknown fault " + k);
      e = want(v.is_boolean(), "true or false");
      if (!e) next.*(it->second) = v.get<bool>();
    }
    if (e) return e;
  }
  f = std::move(next);
  return std::nullopt;
}

// The control port's gate: which addresses knocked recently. While no
// address may connect, nothing listens on the port (a connect is refused);
// while some may, the port listens and resets everyone else.
class Gate {
 public:
  void open(const asio::ip::address& a, steady_clock::time_point until) { open_[a] = until; }
  void expire(steady_clock::time_point now) {
    std::erase_if(open_, [&](const auto& e) { return e.second <= now; });
  }
  bool allows(const asio::ip::address& a, steady_clock::time_point now) const {
    auto it = open_.find(a);
    return it != open_.end() && it->second > now;
  }
  bool empty() const { return open_.empty(); }
  std::optional<steady_clock::time_point> nextExpiry() const {
    std::optional<steady_clock::time_point> next;
    for (const auto& [a, t] : open_)
      if (!next || t < *next) next = t;
    return next;
  }
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    for (const auto& [a, t] : open_) out.push_back(a.to_string());
    return out;
  }

 private:
  std::map<asio::ip::address, steady_clock::time_point> open_;
};

struct Controller::Impl {
  Options options;
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_server};
  Authority ca;
  ServerIdentity identity;
  encrypt::MethodPtr knockMethod;
  udp::socket knockSocket{io};
  tcp::acceptor control{io};
  tcp::endpoint controlEndpoint;
  udp::endpoint knockEndpoint;  // as bound, so accessors never touch the socket
  asio::steady_timer gateTimer{io};
  std::unique_ptr<AdminHttp> admin;
  std::thread thread;
  bool stopped = false;

  // Guards the organisation, the faults, the gate and the replay cache: the
  // io thread and callers of the accessors share them.
  mutable std::mutex stateLock;
  Organisation org;
  Faults faults;
  Gate gate;
  bool listening = false;
  std::map<std::string, std::uint64_t> seenKnocks;  // digest -> knock time (replay cache)
  Recorder recorder;
  // Reachability ports of the gateways marked "probe": the controller stands
  // in for them, so the sidecar's probes get answers. Io thread only.
  std::map<std::string, std::unique_ptr<tcp::acceptor>> probePorts;

  explicit Impl(Options o) : options(std::move(o)), recorder(options.recordPath) {}

  errs::MaybeError setUp();
  void bindControl(const asio::ip::address_v4& address, std::uint16_t port, boost::system::error_code& ec);
  void reserveControlPort();
  void listenControl();
  void closeGateIfIdle();
  awaitable<void> knockLoop();
  awaitable<void> acceptLoop();
  awaitable<void> serveControl(tcp::socket socket);
  awaitable<bool> answer(ssl::stream<tcp::socket>& s, const clients::detail::message& request, const std::string& peer);
  void onKnock(std::string_view datagram, const udp::endpoint& from);
  void openProbePorts(const json& data);
  awaitable<void> answerProbes(tcp::acceptor& acceptor);
};

// Opens the reachability port of every online gateway marked "probe" that is
// not open yet. A port another program holds is left to it: it answers the
// probes as well.
void Controller::Impl::openProbePorts(const json& data) {
  for (const auto& g : data.value("gateways", json::array())) {
    if (!g.value("probe", false) || !g.value("online", false) || !g.contains("ip") || !g["ip"].is_string()) continue;
    const std::string ip = g["ip"].get<std::string>();
    if (probePorts.count(ip) || !isLoopbackV4(ip)) continue;
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    boost::system::error_code ec;
    acceptor->open(tcp::v4(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(asio::ip::make_address_v4(ip), utils::kGatewayProbePort), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::cerr << "refctl: probe port of gateway " << ip << " not opened: " << ec.message() << std::endl;
      continue;
    }
    asio::co_spawn(io, answerProbes(*acceptor), asio::detached);
    probePorts.emplace(ip, std::move(acceptor));
  }
}

// A probe only connects: every connection is accepted and closed at once.
awaitable<void> Controller::Impl::answerProbes(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

errs::MaybeError Controller::Impl::setUp() {
  auto loaded = Organisation::load(options.dataPath);
  if (!loaded) return loaded.error();
  org = std::move(*loaded);
  auto authority = readAuthority(options.settings.caPem);
  if (!authority) return errs::wrap("deployment authority", authority.error());
  ca = std::move(*authority);
  auto id = makeServerIdentity(ca, options.addr);
  if (!id) return id.error();
  identity = std::move(*id);
  if (auto e = configureServer(tls.native_handle(), identity, ca)) return e;
  auto [method, initError] = encrypt::NewMethodInstance("aes-256-cfb", options.settings.knockKey, options.settings.knockKey);
  if (!method || initError) return errs::Error("knock method: " + (initError ? initError->message() : std::string("unknown")));
  knockMethod = method;

  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(options.addr);
  knockSocket.open(udp::v4());
  knockSocket.bind(udp::endpoint(address, options.knockPort), ec);
  if (ec) return errs::Error("knock port " + options.addr + ":" + std::to_string(options.knockPort) + ": " + ec.message());
  knockEndpoint = knockSocket.local_endpoint();
  controlEndpoint = tcp::endpoint(address, options.port);
  control.open(tcp::v4());
  control.set_option(tcp::acceptor::reuse_address(true));
  bindControl(address, options.port, ec);
  // The reused address lets a port whose last connections linger in
  // TIME_WAIT be bound again, so "in use" means that another socket listens
  // there; one that is only bound with a reused address too (another
  // controller before its first knock) does not count.
  if (ec == asio::error::address_in_use && options.freeControlPortIfTaken && options.port != 0)
    bindControl(address, 0, ec);
  if (ec) return errs::Error("control port " + options.addr + ":" + std::to_string(options.port) + ": " + ec.message());
  controlEndpoint = control.local_endpoint();
  admin = std::make_unique<AdminHttp>(io);
  if (auto e = admin->bind(tcp::endpoint(address, options.adminPort), options.freeAdminPortIfTaken)) return e;
  openProbePorts(org.data());
  return std::nullopt;
}

// Binds the control port by its number even when the kernel picks it, so
// that the port stays bound when the socket stops listening (a port the
// kernel picked at bind time is released when the socket stops listening). The picking
// socket holds the port until the control socket has it.
void Controller::Impl::bindControl(const asio::ip::address_v4& address, std::uint16_t port,
                                   boost::system::error_code& ec) {
  tcp::acceptor picker(io);
  if (port == 0) {
    picker.open(tcp::v4(), ec);
    if (!ec) picker.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) picker.bind(tcp::endpoint(address, 0), ec);
    if (ec) return;
    port = picker.local_endpoint().port();
  }
  control.bind(tcp::endpoint(address, port), ec);
}

// Bound but not listening: the port stays ours and a connect is refused.
// The socket stops listening in place, never closed and bound again, so no
// other program's listener can be given the port in between and take the
// connections meant for this controller.
void Controller::Impl::reserveControlPort() {
  boost::system::error_code ec;
  control.cancel(ec);
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  if (::connect(control.native_handle(), &unspecified, sizeof unspecified) != 0)
    std::cerr << "refctl: cannot stop listening on the control port: " << std::strerror(errno) << std::endl;
  listening = false;
}

void Controller::Impl::listenControl() {
  if (listening) return;
  boost::system::error_code ec;
  control.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "refctl: cannot listen on the control port: " << ec.message() << std::endl;
    return;
  }
  listening = true;
  asio::co_spawn(io, acceptLoop(), asio::detached);
}

// Runs on the io thread with stateLock held.
void Controller::Impl::closeGateIfIdle() {
  gate.expire(steady_clock::now());
  if (gate.empty()) {
    if (listening) reserveControlPort();
    return;
  }
  gateTimer.expires_at(*gate.nextExpiry());
  gateTimer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lock(stateLock);
    closeGateIfIdle();
  });
}

void Controller::Impl::onKnock(std::string_view datagram, const udp::endpoint& from) {
  knockgate::KnockCheck check;
  check.window = options.knockSkew;
  auto knock = knockgate::ParseKnock(datagram, knockMethod.get(), check);
  json event = {{"event", "knock"}, {"peer", from.address().to_string() + ":" + std::to_string(from.port())},
                {"length", datagram.size()}};
  std::lock_guard lock(stateLock);
  if (knock) {
    event["body"] = json::parse(knock->json, nullptr, false);
    event["time_sent"] = knock->time;
    // A digest seen before is the same time, nonce and content: a replay.
    auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch()).count());
    std::erase_if(seenKnocks, [&](const auto& e) { return e.second + options.knockSkew.count() < now; });
    if (!seenKnocks.emplace(knock->digest, knock->time).second) {
      event["error"] = std::string(knockgate::ErrTimestamp);
      event["replay"] = true;
    } else if (faults.refuseKnock) {
      event["error"] = "refused (refuseKnock)";
    }
  } else {
    event["error"] = knock.error().message();
  }
  bool ok = !event.contains("error");
  event["ok"] = ok;
  if (ok) {
    gate.open(from.address(), steady_clock::now() + options.knockWindow);
    listenControl();
    closeGateIfIdle();
  } else {
    std::cerr << "refctl: knock from " << from.address().to_string() << " refused: " << event["error"].get<std::string>() << std::endl;
  }
  recorder.add(std::move(event));
}

awaitable<void> Controller::Impl::knockLoop() {
  std::string datagram(65536, '\0');
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await knockSocket.async_receive_from(asio::buffer(datagram), from, tuple_awaitable);
    if (ec == asio::error::operation_aborted || !knockSocket.is_open()) co_return;
    if (ec) continue;
    onKnock(std::string_view(datagram.data(), n), from);
  }
}

awaitable<void> Controller::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await control.async_accept(tuple_awaitable);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !control.is_open()) co_return;
    if (ec) {
      std::lock_guard lock(stateLock);
      if (!listening) co_return;
      continue;
    }
    boost::system::error_code pe;
    auto peer = socket.remote_endpoint(pe);
    bool allowed;
    {
      std::lock_guard lock(stateLock);
      allowed = !pe && gate.allows(peer.address(), steady_clock::now());
    }
    if (!allowed) {
      // Reset rather than close politely: no knock, no conversation.
      socket.set_option(asio::socket_base::linger(true, 0), pe);
      socket.close(pe);
      continue;
    }
    asio::co_spawn(io, serveControl(std::move(socket)), asio::detached);
  }
}

awaitable<void> Controller::Impl::serveControl(tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  const std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  ssl::stream<tcp::socket> stream(std::move(socket), tls);
  // One deadline for the handshake and each idle wait; expiry closes the socket.
  asio::steady_timer deadline(io);
  auto arm = [&](std::chrono::seconds d) {
    deadline.expires_after(d);
    deadline.async_wait([&stream](boost::system::error_code e) {
      if (!e) {
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
      }
    });
  };
  arm(std::chrono::seconds(10));
  auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
  if (hs) {
    recorder.add({{"event", "handshake"}, {"peer", peer}, {"error", hs.message()}});
    deadline.cancel();
    co_return;
  }
  bool stopReading;
  {
    std::lock_guard lock(stateLock);
    stopReading = faults.stopReading;
  }
  if (stopReading) {
    // What the client writes piles up in the two sockets; only an error (the
    // client resetting the connection) or the idle deadline ends the wait.
    arm(std::chrono::seconds(60));
    auto [we] = co_await stream.next_layer().async_wait(tcp::socket::wait_error, tuple_awaitable);
    int soError = 0;
    socklen_t length = sizeof soError;
    ::getsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_ERROR, &soError, &length);
    recorder.add({{"event", "unread"},
                  {"peer", peer},
                  {"end", we ? "idle deadline" : boost::system::error_code(soError, boost::system::system_category()).message()}});
    deadline.cancel();
    stream.lowest_layer().close(ec);
    co_return;
  }
  std::deque<clients::detail::message> frames;
  std::string streamError;
  auto buffer = clients::newControlBuffer([&](clients::detail::message m) { frames.push_back(std::move(m)); },
                                          [&](const errs::Error& e) { streamError = e.message(); });
  std::array<char, 4096> chunk;
  bool open = true;
  while (open) {
    arm(std::chrono::seconds(60));
    auto [re, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple_awaitable);
    if (re) break;
    buffer.Write(std::string_view(chunk.data(), n));
    while (open && !frames.empty()) {
      auto frame = std::move(frames.front());
      frames.pop_front();
      open = co_await answer(stream, frame, peer);
    }
    if (buffer.hasError()) {
      recorder.add({{"event", "frame"}, {"peer", peer}, {"error", streamError}});
      break;
    }
  }
  deadline.cancel();
  stream.lowest_layer().close(ec);
}

// Handles one frame; false when the connection must end.
awaitable<bool> Controller::Impl::answer(ssl::stream<tcp::socket>& s, const clients::detail::message& request,
                                         const std::string& peer) {
  json body = json::parse(request.Data, nullptr, false);
  json event = {{"event", "frame"}, {"peer", peer}, {"type", request.Type}, {"id", request.Id}};
  if (body.is_discarded() || !body.is_object()) {
    event["error"] = "body is not a JSON object";
    event["length"] = request.Data.size();
    body = json::object();
  } else {
    event["body"] = maskSecrets(body);
    if (body.contains("method")) event["method"] = body["method"];
  }
  std::optional<Reply> reply;
  std::string name;
  Faults f;
  {
    std::lock_guard lock(stateLock);
    f = faults;
    org.setTokensExpired(f.expireToken);
    switch (request.Type) {
      case clients::kTypeLogin:
        name = "login";
        reply = f.loginFailure.empty() ? org.login(body) : Reply{clients::kTypeMethod, {{"error", f.loginFailure}}};
        break;
      case clients::kTypeMethod:
        name = body.value("method", "");
        reply = org.method(body);
        break;
      case clients::kTypeLogout:
        org.logout(body);
        break;
      default:  // access check, ping and unknown types need no answer
        break;
    }
  }
  recorder.add(std::move(event));
  if (!reply) co_return true;

  bool faulted = f.only.empty() || std::find(f.only.begin(), f.only.end(), name) != f.only.end();
  if (!faulted) f = Faults{};
  if (f.neverReply) co_return true;
  if (f.delayMs > 0) {
    asio::steady_timer t(io, std::chrono::milliseconds(f.delayMs));
    co_await t.async_wait(tuple_awaitable);
  }
  for (int i = 0; i < f.pingsFirst; ++i) {
    auto ping = clients::newFrame(clients::kTypePing, json::object());
    ping.Id = request.Id;
    auto bytes = ping.Marshal();
    auto [we, wn] = co_await asio::async_write(s, asio::buffer(bytes), tuple_awaitable);
    if (we) co_return false;
  }
  if (!f.replyPatch.empty()) reply->body.merge_patch(f.replyPatch);
  clients::detail::message out;
  out.Type = reply->type;
  if (f.wrongType) out.Type = reply->type == clients::kTypeMethod && name != "login" ? clients::kTypeLoginReply : clients::kTypeLogout;
  out.Data = f.invalidJson ? std::string("{\"error\": not json") : clients::encodeBody(reply->body);
  out.Id = request.Id;
  std::string bytes = out.Marshal();
  if (f.oversize) {
    std::uint32_t len = clients::kMaxBodyLength + 1;
    for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<char>((len >> (8 * (3 - i))) & 0xff);
  }
  if (f.closeMidFrame) bytes.resize(std::max<std::size_t>(1, bytes.size() / 2));
  auto [we, wn] = co_await asio::async_write(s, asio::buffer(bytes), tuple_awaitable);
  if (we || f.closeMidFrame) co_return false;
  co_return true;
}

namespace {

// The control interface's routes; every answer is JSON, errors are
// {"error": text} with status 400 (bad input) or 404 (no such route).
//   GET  /records        {"knocks": [...], "frames": [...]} received so far
//   POST /records/clear  forget them
//   GET  /faults         the fault switches;  POST /faults  change some (body: members of Faults)
//   POST /faults/clear   all switches off
//   GET  /codes          second-factor codes sent, by account
//   GET  /tokens         live tokens (account, temporary, sn; not the token texts)
//   GET  /data           the organisation;    POST /data  replace it
//   POST /verdict        {"name": one of terminalVerdicts, "" for the data's default}
//   GET  /gate           {"open": [addresses the control port is open to]}
//   GET  /               the listening event
std::pair<unsigned, json> route(Controller& c, const std::string& method, const std::string& target,
                                const std::string& text) {
  auto bad = [](const std::string& why) { return std::pair<unsigned, json>{400, {{"error", why}}}; };
  auto result = [&](errs::MaybeError e, json ok) { return e ? bad(e->message()) : std::pair<unsigned, json>{200, std::move(ok)}; };
  json body = text.empty() ? json::object() : json::parse(text, nullptr, false);
  if (body.is_discarded()) return bad("body is not JSON");
  if (method == "GET") {
    if (target == "/records") return {200, c.records()};
    if (target == "/faults") return {200, c.faults()};
    if (target == "/codes") return {200, c.codes()};
    if (target == "/tokens") return {200, c.tokens()};
    if (target == "/data") return {200, c.data()};
    if (target == "/gate") return {200, {{"open", c.openTo()}}};
    if (target == "/") return {200, c.listeningEvent()};
  } else if (method == "POST") {
    if (target == "/records/clear") return c.clearRecords(), std::pair<unsigned, json>{200, json::object()};
    if (target == "/faults") {
      auto e = c.setFaults(body);
      return result(e, c.faults());
    }
    if (target == "/faults/clear") return c.clearFaults(), std::pair<unsigned, json>{200, c.faults()};
    if (target == "/data") return result(c.setData(body), json::object());
    if (target == "/verdict") return result(c.setVerdict(body.value("name", "")), json::object());
  }
  return {404, {{"error", "no route " + method + " " + target}}};
}

}  // namespace

errs::Result<std::unique_ptr<Controller>> Controller::start(Options options) {
  if (!isLoopbackV4(options.addr)) return errs::Error("address " + options.addr + " is not within 127.0.0.0/8");
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto e = impl->setUp()) return *e;
  Impl* self = impl.get();
  std::unique_ptr<Controller> controller(new Controller(std::move(impl)));
  Controller* c = controller.get();
  self->admin->serve([c](const std::string& method, const std::string& target, const std::string& body) {
    return route(*c, method, target, body);
  });
  asio::co_spawn(self->io, self->knockLoop(), asio::detached);
  self->thread = std::thread([self] { self->io.run(); });
  return controller;
}

Controller::Controller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Controller::~Controller() { stop(); }

void Controller::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  Impl* self = impl_.get();
  // Close every socket on the io thread, then stop it; sessions still open
  // end with the io_context. The knock and control ports stay bound, unread
  // and not listening, until the controller is destroyed: a stopped
  // controller's port given to another controller (another test's, say)
  // would answer in its place.
  asio::post(self->io, [self] {
    boost::system::error_code ec;
    self->knockSocket.cancel(ec);
    {
      std::lock_guard lock(self->stateLock);
      if (self->listening) self->reserveControlPort();
    }
    self->gateTimer.cancel();
    for (auto& [ip, acceptor] : self->probePorts) acceptor->close(ec);
    self->admin->close();
    self->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {
std::string text(const asio::ip::address& a, std::uint16_t port) { return a.to_string() + ":" + std::to_string(port); }
}  // namespace

std::string Controller::knockAddress() const { return text(impl_->knockEndpoint.address(), impl_->knockEndpoint.port()); }
std::string Controller::controlAddress() const { return text(impl_->controlEndpoint.address(), impl_->controlEndpoint.port()); }
std::string Controller::adminAddress() const { return impl_->admin->address(); }
std::uint16_t Controller::adminPort() const { return impl_->admin->port(); }
std::uint16_t Controller::controlPort() const { return impl_->controlEndpoint.port(); }
std::uint16_t Controller::knockPort() const { return impl_->knockEndpoint.port(); }

json Controller::listeningEvent() const {
  return {{"event", "listening"}, {"knock", knockAddress()}, {"control", controlAddress()}, {"admin", adminAddress()}};
}

json Controller::records() const { return impl_->recorder.snapshot(); }
void Controller::clearRecords() { impl_->recorder.clear(); }

Faults Controller::faults() const {
  std::lock_guard lock(impl_->stateLock);
  return impl_->faults;
}
errs::MaybeError Controller::setFaults(const json& patch) {
  std::lock_guard lock(impl_->stateLock);
  return applyFaults(impl_->faults, patch);
}
void Controller::clearFaults() {
  std::lock_guard lock(impl_->stateLock);
  impl_->faults = Faults{};
}
json Controller::codes() const {
  std::lock_guard lock(impl_->stateLock);
  return impl_->org.codes();
}
json Controller::tokens() const {
  std::lock_guard lock(impl_->stateLock);
  return impl_->org.tokens();
}
json Controller::data() const {
  std::lock_guard lock(impl_->stateLock);
  return impl_->org.data();
}
errs::MaybeError Controller::setData(const json& data) {
  {
    std::lock_guard lock(impl_->stateLock);
    if (auto e = impl_->org.replace(data)) return e;
  }
  Impl* self = impl_.get();
  asio::post(self->io, [self, data] { self->openProbePorts(data); });
  return std::nullopt;
}
errs::MaybeError Controller::setVerdict(const std::string& name) {
  std::lock_guard lock(impl_->stateLock);
  return impl_->org.setVerdict(name);
}
std::vector<std::string> Controller::openTo() const {
  std::lock_guard lock(impl_->stateLock);
  auto copy = impl_->gate;
  copy.expire(steady_clock::now());
  return copy.addresses();
}

}  // namespace tavrel::refctl
