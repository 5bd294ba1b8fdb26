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

namespace tavrel {
namespace {

using namespace clienttest;
using namespace std::chrono_literals;

// A plain TCP connection, for requests an HTTP client library would refuse
// to send.
class RawConn {
 public:
  explicit RawConn(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An answer that never comes fails the test instead of hanging it.
    const timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  // Sends all of `bytes`; false once the peer no longer takes them.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The status code of the next response head; 0 when none arrives.
  int readStatus() {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(head.c_str() + 9);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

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
// the memory figures only mean something in a normal build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFiguresMeaningful = false;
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
  const auto head = [](const std::string& target, const std::string& framing) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n\r\n";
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
    RawWsPeer peer(port_);
    peer.ws().text(true);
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

TEST(HostileInputAtTheDescriptorLimit, AcceptBacksOffAndServesWhatItHas) {
  constexpr rlim_t kLimit = 128;
  constexpr int kIdle = 200;
  const unsigned short port = freePort();
  ClientProcess client({"-port", std::to_string(port)}, std::nullopt, {}, kLimit);
  ASSERT_TRUE(client.waitListening(port)) << client.stderrText();

  // A keep-alive connection made before the limit is reached.
  asio::io_context io;
  beast::tcp_stream kept(io);
  kept.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const auto ping = [&] {
    http::request<http::empty_body> req{http::verb::get, "/ping", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(kept, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(kept, buffer, res);
    return res.body();
  };
  ASSERT_EQ(ping(), "pong");

  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // The program takes connections until it has no descriptor left.
  for (int i = 0; i < 3000 && openDescriptors(client.pid()) < static_cast<int>(kLimit); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(openDescriptors(client.pid()), static_cast<int>(kLimit));

  // At the limit it does not spin on the accepts it cannot complete. (A
  // second of wall time; a process that waits uses next to no CPU in it
  // however busy the machine is.)
  const long before = cpuTicks(client.pid());
  std::this_thread::sleep_for(1s);
  const long used = cpuTicks(client.pid()) - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << "CPU ticks used in one second at the limit";

  // The connections it has are served.
  EXPECT_EQ(ping(), "pong");

  // Once descriptors are free again, new connections are served.
  idle.clear();
  EXPECT_EQ(httpRequest(port, http::verb::get, "/ping").body(), "pong");
  EXPECT_TRUE(client.running());
}

}  // namespace
}  // namespace tavrel
