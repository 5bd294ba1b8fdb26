// Hostile input on the loopback service, against the real `client` program:
// any local process can reach it. Each input gets the protocol's answer, the
// process stays up, the next request on a fresh connection is served, and
// its memory stays near the idle figure.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "client-api/internal/hander/ws.hpp"
#include "client-api/internal/middleware/engine.hpp"
#include "client-api/main/client_harness.hpp"
#include "client-api/utils/test_raw_conn.hpp"
#include "client-api/utils/test_socket_table.hpp"

namespace tavrel {
namespace {

using namespace clienttest;
using namespace std::chrono_literals;

using testsupport::RawConn;

// Kibibytes of a /proc/<pid>/status line ("VmRSS", "VmHWM").
long statusKiB(pid_t pid, const std::string& key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Restarts the peak figure (VmHWM) of a process at its current size.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// CPU time a process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int openDescriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The sanitizers keep freed memory in quarantine and add shadow memory, so
// the memory figures only mean something in a normal build. GCC names its
// sanitizers with macros, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFiguresMeaningful = false;
#elif defined(__has_feature)
constexpr bool kMemoryFiguresMeaningful = !(__has_feature(address_sanitizer) || __has_feature(thread_sanitizer));
#else
constexpr bool kMemoryFiguresMeaningful = true;
#endif

class HostileInput : public ClientTest {};

void expectServiceGoesOn(unsigned short port) {
  EXPECT_EQ(httpRequest(port, http::verb::get, "/ping").body(), "pong");
  WsPeer peer(port);
  ASSERT_FALSE(peer.handshakeError());
  EXPECT_EQ(peer.call("DllVersion")["data"]["code"], 0);
}

TEST_F(HostileInput, HttpBodyPastTheLimitIsAnswered413) {
  constexpr auto limit = middleware::kMaxBodyBytes;
  const auto head = [this](const std::string& target, const std::string& framing) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + framing + "\r\n\r\n";
  };
  std::string chunked;
  for (int i = 0; i < 8; ++i) chunked += "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"a length no memory could hold, nothing sent", head("/nothing", "Content-Length: 200000000000"), 413},
      {"one byte past the limit", head("/ping", "Content-Length: " + std::to_string(limit + 1)) + std::string(limit + 1, 'x'), 413},
      {"8 MiB in chunks", head("/nothing", "Transfer-Encoding: chunked") + chunked, 413},
      // At the limit the body is read, and the route answers as usual.
      {"exactly the limit", head("/ping", "Content-Length: " + std::to_string(limit)) + std::string(limit, 'x'), 404},
  };
  if (kMemoryFiguresMeaningful) resetPeak(client_->pid());
  const long idle = statusKiB(client_->pid(), "VmRSS");
  for (const auto& c : cases) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.connected()) << c.what;
    // The service may answer before it has read everything: send from a
    // thread of its own and read the answer meanwhile.
    std::thread sender([&] { conn.send(c.request); });
    EXPECT_EQ(conn.readStatus(), c.status) << c.what;
    sender.join();
    conn.close();
    expectServiceGoesOn(port_);
  }
  EXPECT_TRUE(client_->running());
  if (kMemoryFiguresMeaningful) {
    EXPECT_LT(statusKiB(client_->pid(), "VmHWM") - idle, 32 * 1024) << "peak above idle, KiB";
  }
}

// Bytes that the service's side of the connection from `peerPort` has
// received and its program not yet read; 0 once that socket is gone.
long unreadByService(unsigned short servicePort, unsigned short peerPort) {
  const auto side = testsupport::serviceSide(servicePort, peerPort);
  return side ? side->unread : 0;
}

TEST_F(HostileInput, HeaderPastTheLimitIsAnswered431) {
  constexpr std::size_t limit = middleware::kMaxHeaderBytes;
  const std::string start = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // A GET /ping whose header is `size` bytes in all.
  const auto pingOfSize = [&](std::size_t size) {
    const std::string head = start + "X-Pad: ";
    return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
  };
  std::string manyFields = start;
  for (int i = 0; manyFields.size() <= limit; ++i) manyFields += "X-Field-" + std::to_string(i) + ": " + std::string(64, 'f') + "\r\n";
  // Whole fields sent in pieces, each piece one byte into the next field:
  // the HTTP library takes each whole field as it arrives.
  std::vector<std::string> pieces{start + "X"};
  for (int i = 0; i < 400; ++i) pieces.push_back("-Field-" + std::to_string(i) + ": " + std::string(64, 'f') + "\r\nX");
  pieces.push_back("-Last: 1\r\n\r\n");
  const struct {
    const char* what;
    std::vector<std::string> pieces;
    int status;
  } cases[] = {
      {"exactly the limit", {pingOfSize(limit)}, 200},
      {"one byte past the limit", {pingOfSize(limit + 1)}, 431},
      // Past the size at which the HTTP library throws instead of failing.
      {"one field of 70,000 bytes", {start + "X-Big: " + std::string(70000, 'b') + "\r\n\r\n"}, 431},
      {"many small fields", {manyFields + "\r\n"}, 431},
      {"many small fields, a piece at a time", pieces, 431},
      {"a request target past the limit", {"GET /ping?" + std::string(limit, 'q') + " HTTP/1.1\r\n\r\n"}, 431},
      {"a header past the limit, never finished", {start + "X-Slow: " + std::string(limit, 's')}, 431},
      {"a chunked body's trailer past the limit",
       {"POST /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n"},
       431},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.connected()) << c.what;
    // The service may answer before it has read everything: send from a
    // thread of its own and read the answer meanwhile. Pieces go one at a
    // time, each once the service has read the one before.
    std::thread sender([&] {
      for (const auto& piece : c.pieces) {
        if (!conn.send(piece)) return;
        while (c.pieces.size() > 1 && unreadByService(port_, conn.localPort()) > 0) std::this_thread::sleep_for(100us);
      }
    });
    EXPECT_EQ(conn.readStatus(), c.status) << c.what;
    sender.join();
    conn.close();
    expectServiceGoesOn(port_);
  }
  EXPECT_TRUE(client_->running());
  // Nothing was thrown out to the program's run loop.
  EXPECT_EQ(client_->stderrText().find(" io: "), std::string::npos) << client_->stderrText();
}

// A websocket peer that can also write bytes of its own making.
class RawWsPeer {
 public:
  explicit RawWsPeer(unsigned short port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const timeval limit{60, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/dll");
    ws_.auto_fragment(false);
  }
  websocket::stream<tcp::socket>& ws() { return ws_; }
  // Reads the raw bytes until the service ends the connection and returns
  // the code of the close frame among them, -1 when there is none. (The
  // service may reset the connection right after its close frame while this
  // peer still sends; the websocket library then refuses to read on, but
  // the frame is there to read.)
  int closeCode() {
    std::string bytes;
    beast::error_code ec;
    while (!ec) {
      char chunk[4096];
      const std::size_t n = ws_.next_layer().read_some(asio::buffer(chunk), ec);
      bytes.append(chunk, n);
    }
    // Frames of the service are not masked.
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
      const unsigned opcode = byte(at) & 0x0f;
      std::uint64_t length = byte(at + 1) & 0x7f;
      std::size_t header = 2;
      if (length >= 126) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if (at + 2 + extra > bytes.size()) break;
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(at + 2 + i);
        header += extra;
      }
      if (opcode == 8) return length >= 2 && at + header + 2 <= bytes.size() ? byte(at + header) << 8 | byte(at + header + 1) : -1;
      at += header + length;
    }
    return -1;
  }
  // The next reply's JSON.
  json read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    auto opened = hander::openFrame(beast::buffers_to_string(buffer.data()), testKeys());
    EXPECT_TRUE(opened.ok());
    return json::parse(opened.plain);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

TEST_F(HostileInput, WebsocketMessagePastTheLimitIsClosedWith1009) {
  constexpr std::size_t limit = hander::Client::maxMessageBytes;
  if (kMemoryFiguresMeaningful) {
    expectServiceGoesOn(port_);  // warm: one session and its threads have run
    resetPeak(client_->pid());
  }
  const long idle = statusKiB(client_->pid(), "VmRSS");

  {  // At the limit the message is read: it is no Base64 of a whole block.
     // (After a small sealed request, as the page sends first: reading and
     // opening this one need not fit in the request time.)
    RawWsPeer peer(port_);
    peer.ws().text(true);
    peer.ws().write(asio::buffer(*hander::sealFrame(R"({"method":"DllVersion","reqId":"first","body":"{}"})", testKeys())));
    EXPECT_EQ(peer.read()["reqId"], "first");
    peer.ws().write(asio::buffer(std::string(limit, 'A')));
    const json reply = peer.read();
    EXPECT_EQ(reply["method"], "UNKNOWN");
    EXPECT_EQ(reply["data"]["error"], "AES 解密失败");
  }
  expectServiceGoesOn(port_);

  {  // One byte more, in one frame. The service refuses it at the frame's
     // header and may end the connection before it is all sent.
    RawWsPeer peer(port_);
    peer.ws().text(true);
    beast::error_code ec;
    peer.ws().write(asio::buffer(std::string(limit + 1, 'A')), ec);
    EXPECT_EQ(peer.closeCode(), 1009);
  }
  expectServiceGoesOn(port_);

  {  // A frame header announcing 100 MiB: refused before any payload is kept.
    RawWsPeer peer(port_);
    std::string frame{'\x81', '\xff'};  // final text frame, masked, 64-bit length
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(((100ull << 20) >> shift) & 0xff));
    frame += std::string("\x11\x22\x33\x44", 4) + std::string(4096, 'A');
    beast::error_code ec;
    asio::write(peer.ws().next_layer(), asio::buffer(frame), ec);
    EXPECT_EQ(peer.closeCode(), 1009);
  }
  expectServiceGoesOn(port_);

  {  // 17 fragments of 1 MiB, each small, together past the limit.
    RawWsPeer peer(port_);
    peer.ws().text(true);
    const std::string piece(1 << 20, 'A');
    beast::error_code ec;
    for (int i = 0; i < 17 && !ec; ++i) peer.ws().write_some(false, asio::buffer(piece), ec);
    EXPECT_EQ(peer.closeCode(), 1009);
  }
  expectServiceGoesOn(port_);
  EXPECT_TRUE(client_->running());
  EXPECT_TRUE(client_->waitLog("ws conn ReadMessage() error:"));

  if (kMemoryFiguresMeaningful) {
    // Every session has ended (and given back what it held) once the log
    // holds as many session ends as upgrades.
    const auto count = [](const std::string& log, const std::string& needle) {
      std::size_t n = 0;
      for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
      return n;
    };
    for (int i = 0; i < 3000; ++i) {
      const std::string log = client_->log();
      if (count(log, "msg=\"DealMsg() is done\"") == count(log, "upgrade success!")) break;
      std::this_thread::sleep_for(10ms);
    }
    // The message at the limit is held a few times over (received, decoded,
    // decrypted); nothing is held for the refused ones.
    EXPECT_LT(statusKiB(client_->pid(), "VmHWM") - idle, 128 * 1024) << "peak above idle, KiB";
    EXPECT_LT(statusKiB(client_->pid(), "VmRSS") - idle, 16 * 1024) << "resident above idle afterwards, KiB";
  }
}

// The bytes of a websocket upgrade to /dll, for a peer that never reads the
// answer: the service then holds a session whose peer has not proven that it
// holds the channel key.
std::string upgradeRequest(unsigned short port) {
  return "GET /dll HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

// `count` connections to `port`, the i-th having sent `bytes(i)`; stops at the
// first that cannot be made.
std::vector<std::unique_ptr<RawConn>> holdConnections(unsigned short port, int count,
                                                      const std::function<std::string(int)>& bytes) {
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < count; ++i) {
    auto conn = std::make_unique<RawConn>(port);
    if (!conn->connected() || !conn->send(bytes(i))) break;
    held.push_back(std::move(conn));
  }
  return held;
}

// What the program writes on standard error when it cannot accept a
// connection and none of those it holds may be closed to make room.
constexpr const char* kEveryConnectionInUse = "every connection is in use, waiting for one to end";

using Ws = websocket::stream<tcp::socket>;

// A DllVersion call on a session of the page's kind; its reply's code.
int callDllVersion(Ws& ws, const std::string& reqId) {
  auto frame = hander::sealFrame(json{{"method", "DllVersion"}, {"reqId", reqId}, {"body", "{}"}}.dump(), testKeys());
  if (!frame.ok()) return -1;
  ws.text(true);
  ws.write(asio::buffer(*frame));
  beast::flat_buffer buffer;
  ws.read(buffer);
  auto opened = hander::openFrame(beast::buffers_to_string(buffer.data()), testKeys());
  if (!opened.ok()) return -1;
  const json reply = json::parse(opened.plain);
  return reply["reqId"] == reqId ? reply["data"]["code"].get<int>() : -1;
}

TEST(HostileInputAtTheDescriptorLimit, AcceptBacksOffAndServesWhatItHas) {
  constexpr rlim_t kLimit = 128;
  const unsigned short port = freePort();
  ClientProcess client({"-port", std::to_string(port)}, std::nullopt, {}, kLimit);
  ASSERT_TRUE(client.waitListening(port)) << client.stderrText();
  const auto everyConnectionInUse = [&] { return client.stderrText().find(kEveryConnectionInUse) != std::string::npos; };

  // A session made before the limit is reached.
  WsPeer kept(port);
  ASSERT_FALSE(kept.handshakeError());
  ASSERT_EQ(kept.call("DllVersion")["data"]["code"], 0);

  // Sessions of the page's kind, each proving the key at once, opened one
  // after the other until the program has no descriptor for the next: it
  // cannot accept that one, may close none of the others to make room, and
  // says so. That one then waits in the listener's queue, its upgrade
  // unanswered.
  asio::io_context io;
  const tcp::endpoint service(asio::ip::make_address("127.0.0.1"), port);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<Ws>> held;
  std::unique_ptr<Ws> queued;
  bool upgraded = false;
  beast::error_code upgradeError;
  while (held.size() < 2 * kLimit) {
    auto ws = std::make_unique<Ws>(io);
    ws->next_layer().connect(service);  // taken into the listener's queue
    upgraded = false;
    ws->async_handshake(host, "/dll", [&](beast::error_code ec) {
      upgraded = true;
      upgradeError = ec;
    });
    io.restart();
    // The bound only ends a test whose program does neither.
    for (int i = 0; i < 6000 && !upgraded && !everyConnectionInUse(); ++i) io.run_for(10ms);
    if (!upgraded) {
      ASSERT_TRUE(everyConnectionInUse()) << "session " << held.size() << " neither upgraded nor refused room";
      queued = std::move(ws);
      break;
    }
    ASSERT_FALSE(upgradeError) << "session " << held.size() << ": " << upgradeError.message();
    ASSERT_EQ(callDllVersion(*ws, "held-" + std::to_string(held.size())), 0);
    held.push_back(std::move(ws));
  }
  ASSERT_TRUE(queued) << held.size() << " sessions and the program still accepts";

  // At the limit it does not spin on the accepts it cannot complete. (A
  // second of wall time; a process that waits uses next to no CPU in it
  // however busy the machine is.)
  const long before = cpuTicks(client.pid());
  std::this_thread::sleep_for(1s);
  const long used = cpuTicks(client.pid()) - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << "CPU ticks used in one second at the limit";

  // The sessions it has are served: none was closed to make room.
  EXPECT_EQ(kept.call("DllVersion", "req-2")["data"]["code"], 0);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(callDllVersion(*held[i], "again-" + std::to_string(i)), 0) << i;

  // Once descriptors are free again, the connection that waited is served,
  // and so are new ones. (More than two are freed: the program first takes
  // back one that it keeps in reserve for its own use.)
  for (int i = 0; i < 4; ++i) {
    held.back()->next_layer().close();
    held.pop_back();
  }
  io.restart();
  for (int i = 0; i < 6000 && !upgraded; ++i) io.run_for(10ms);
  ASSERT_TRUE(upgraded);
  ASSERT_FALSE(upgradeError) << upgradeError.message();
  EXPECT_EQ(callDllVersion(*queued, "queued"), 0);
  EXPECT_EQ(httpRequest(port, http::verb::get, "/ping").body(), "pong");
  EXPECT_TRUE(client.running());
}

TEST(HostileInputAtTheDescriptorLimit, ConnectionsHoldingNothingMakeRoomForNewOnes) {
  constexpr rlim_t kLimit = 256;
  constexpr int kHeld = 600;
  const unsigned short port = freePort();
  ClientProcess client({"-port", std::to_string(port)}, std::nullopt, {}, kLimit);
  ASSERT_TRUE(client.waitListening(port)) << client.stderrText();

  // Far more peers than the program has descriptors for, each holding one:
  // peers that send nothing, peers that send half a header, and peers whose
  // websocket session never proves the key (these alone more than the
  // program has descriptors for).
  auto held = holdConnections(port, kHeld, [port](int i) -> std::string {
    if (i % 2) return upgradeRequest(port);
    return i % 4 ? "GET /ping HTTP/1.1\r\nX-Slow: " : "";
  });
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kHeld));
  // While they are held, /ping and the page's session get in, and the
  // program keeps descriptors in hand. (Its closes run on the connections'
  // threads, which a busy machine may hold back for a while.)
  EXPECT_EQ(httpRequest(port, http::verb::get, "/ping").body(), "pong");
  WsPeer page(port);
  ASSERT_FALSE(page.handshakeError());
  EXPECT_EQ(page.call("DllVersion")["data"]["code"], 0);
  int open = openDescriptors(client.pid());
  for (int i = 0; i < 3000 && open >= static_cast<int>(kLimit); ++i) {
    std::this_thread::sleep_for(10ms);
    open = openDescriptors(client.pid());
  }
  EXPECT_LT(open, static_cast<int>(kLimit));
  EXPECT_EQ(httpRequest(port, http::verb::get, "/ping").body(), "pong");
  EXPECT_TRUE(client.running());
}

// The status of a request whose Host and Origin are given.
int statusFor(unsigned short port, const std::string& target, const std::string& host, const std::string& origin,
              bool upgrade) {
  RawConn conn(port);
  if (!conn.connected()) return -1;
  std::string request = "GET " + target + " HTTP/1.1\r\n";
  if (!host.empty()) request += "Host: " + host + "\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  if (upgrade)
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n";
  request += "Connection: close\r\n\r\n";
  if (!conn.send(request)) return -1;
  return conn.readStatus();
}

TEST_F(HostileInput, ForeignHostIsRefusedOnEveryRoute) {
  const std::string p = std::to_string(port_);
  const std::string other = std::to_string(port_ == 65535 ? port_ - 1 : port_ + 1);
  const struct {
    std::string host;
    std::string origin;
    int upgradeStatus;  // GET /dll with an upgrade
    int pingStatus;     // GET /ping
  } cases[] = {
      {"127.0.0.1:" + p, "", 101, 200},
      {"localhost:" + p, "", 101, 200},
      {"LOCALHOST:" + p, "http://localhost:" + p, 101, 200},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, 101, 200},
      // A page whose name was rebound to 127.0.0.1: its Origin matches its Host.
      {"evil.example:" + p, "http://evil.example:" + p, 403, 403},
      {"evil.example:" + p, "", 403, 403},
      {"127.0.0.1:" + other, "", 403, 403},
      {"127.0.0.1", "", 403, 403},
      {"", "", 403, 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusFor(port_, "/dll", c.host, c.origin, true), c.upgradeStatus) << c.host << " / " << c.origin;
    EXPECT_EQ(statusFor(port_, "/ping", c.host, c.origin, false), c.pingStatus) << c.host << " / " << c.origin;
  }
  // Other routes and methods too.
  EXPECT_EQ(statusFor(port_, "/ticker", "evil.example:" + p, "", false), 403);
  {
    RawConn conn(port_);
    ASSERT_TRUE(conn.send("OPTIONS /ping HTTP/1.1\r\nHost: evil.example:" + p + "\r\nOrigin: http://evil.example:" + p +
                          "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(conn.readStatus(), 403);
  }
  {  // Two Host fields, the first one right.
    RawConn conn(port_);
    ASSERT_TRUE(conn.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: evil.example:" + p +
                          "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(conn.readStatus(), 403);
  }
  expectServiceGoesOn(port_);
}

// A peer speaking the page's side of the channel with envelopes of its own
// making.
json replyTo(WsPeer& peer, const std::string& plain) {
  peer.sendPlain(plain);
  return peer.read();
}

TEST_F(HostileInput, UndecodableEnvelopeIsAnsweredWithWhatCanBeReadOfIt) {
  WsPeer peer(port_);
  ASSERT_FALSE(peer.handshakeError());
  const struct {
    const char* what;
    std::string plain;
    const char* method;
    const char* reqId;
  } cases[] = {
      {"a lone surrogate", R"({"method":"ServerList","reqId":"r-1","body":"\ud800"})", "ServerList", "r-1"},
      {"a number past every float", R"({"method":"ServerList","reqId":"r-2","body":"{}","n":1e400})", "ServerList", "r-2"},
      {"nesting left open", R"({"reqId":"r-3","method":"ServerList","body":"{}","x":[[{"a":[)", "ServerList", "r-3"},
      {"keys in capitals, reqId after the fault", R"({"METHOD":"UserInfo","x":1e400,"REQID":"r-4"})", "UserInfo", "r-4"},
      {"escapes in the values", R"({"method":"Server\u004cist","reqId":"r\/5","x":[1e400]})", "ServerList", "r/5"},
      {"nothing readable", "[[[", "", ""},
  };
  for (const auto& c : cases) {
    const json reply = replyTo(peer, c.plain);
    EXPECT_EQ(reply["method"], c.method) << c.what;
    EXPECT_EQ(reply["reqId"], c.reqId) << c.what;
    // Answered as any undecodable envelope: its method is not run.
    EXPECT_EQ(reply["data"]["data"], "Not Supported") << c.what;
    EXPECT_EQ(reply["data"]["code"], 5594) << c.what;
    EXPECT_EQ(reply["data"]["error"], "") << c.what;
  }
  expectServiceGoesOn(port_);
}

TEST_F(HostileInput, DeepJsonIsRefusedCheaplyWhileTheServiceAnswers) {
  expectServiceGoesOn(port_);  // warm: one session and its threads have run
  if (kMemoryFiguresMeaningful) resetPeak(client_->pid());
  const long idle = statusKiB(client_->pid(), "VmRSS");

  // 4 MiB of "[" behind a readable method and reqId, from four sessions at once.
  const std::string deep = R"({"method":"DllVersion","reqId":"deep-)";
  constexpr int kSessions = 4;
  std::vector<std::unique_ptr<WsPeer>> peers;
  for (int i = 0; i < kSessions; ++i) {
    peers.push_back(std::make_unique<WsPeer>(port_));
    ASSERT_FALSE(peers.back()->handshakeError());
    // A first small request, as the page sends it: the large ones below
    // need not arrive whole within the request time.
    ASSERT_EQ(peers.back()->call("DllVersion", "first")["data"]["code"], 0);
  }
  for (int i = 0; i < kSessions; ++i)
    peers[i]->sendPlain(deep + std::to_string(i) + R"(","body":"{}","x":)" + std::string(4u << 20, '['));
  // /ping is answered meanwhile.
  EXPECT_EQ(httpRequest(port_, http::verb::get, "/ping").body(), "pong");
  for (int i = 0; i < kSessions; ++i) {
    const json reply = peers[i]->read();
    EXPECT_EQ(reply["method"], "DllVersion");
    EXPECT_EQ(reply["reqId"], "deep-" + std::to_string(i));
    EXPECT_EQ(reply["data"]["data"], "Not Supported");
    EXPECT_EQ(reply["data"]["code"], 5594);
  }
  // A deep body is answered as a body that does not decode at all.
  {
    const json deepBody = replyTo(*peers[0], json{{"method", "ServerAdd"}, {"reqId", "deep-body"},
                                                 {"body", std::string(100000, '[')}}.dump());
    const json brokenBody =
        replyTo(*peers[0], json{{"method", "ServerAdd"}, {"reqId", "broken-body"}, {"body", "{"}}.dump());
    EXPECT_EQ(deepBody["reqId"], "deep-body");
    EXPECT_EQ(deepBody["data"], brokenBody["data"]);
    EXPECT_NE(deepBody["data"]["code"], 0);
  }
  if (kMemoryFiguresMeaningful) {
    // Each message is held a few times over (frame, plain text); nothing
    // is built for its nesting (a container per level would be 256 MiB each).
    EXPECT_LT(statusKiB(client_->pid(), "VmHWM") - idle, 96 * 1024) << "peak above idle, KiB";
  }
  expectServiceGoesOn(port_);
}

TEST_F(HostileInput, MemoryGoesBackAfterALargeMessage) {
  if (!kMemoryFiguresMeaningful) GTEST_SKIP() << "memory figures mean nothing under the sanitizers";
  expectServiceGoesOn(port_);
  const long idle = statusKiB(client_->pid(), "VmRSS");
  // 8 MiB of small objects: a parse of it makes millions of small blocks.
  std::string plain = R"({"method":"DllVersion","reqId":"large-1","body":"{}","x":[)";
  for (int i = 0; i < (8 << 20) / 3; ++i) plain += "{},";
  plain += "{}]}";
  WsPeer peer(port_);
  ASSERT_FALSE(peer.handshakeError());
  const json reply = replyTo(peer, plain);
  EXPECT_EQ(reply["reqId"], "large-1");
  EXPECT_EQ(reply["data"]["code"], 0);
  EXPECT_LT(statusKiB(client_->pid(), "VmRSS") - idle, 24 * 1024) << "resident above idle afterwards, KiB";
}

TEST_F(HostileInput, LoggedTargetsAreCut) {
  const std::string query(middleware::kMaxHeaderBytes / 2, 'q');
  for (int i = 0; i < 20; ++i) EXPECT_EQ(httpRequest(port_, http::verb::get, "/ping?" + query).body(), "pong");
  // One line per request in each log, none of them holding the query whole.
  ASSERT_TRUE(client_->waitLog("Response: GET /ping?"));
  const std::string access = readFile(client_->dir() / "access.log");
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 20);
  EXPECT_LT(access.size(), 20u * (middleware::kMaxLoggedTarget + 120)) << "bytes of access.log";
  EXPECT_NE(access.find("/ping?" + std::string(middleware::kMaxLoggedTarget - 6, 'q') + "..."), std::string::npos);
  EXPECT_LT(client_->log().size(), 64u * 1024) << "bytes of dll.log";
}

}  // namespace
}  // namespace tavrel
