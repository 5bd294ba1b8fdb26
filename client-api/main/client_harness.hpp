#pragma once
// Test support for driving the real `client` program: started on a free
// loopback port in a fresh working directory with the build's test
// deployment, spoken to over HTTP and over the encrypted websocket like the
// user interface does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client-api/internal/hander/envelope.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "client-api/utils/test_support.hpp"
#include "pkg/base/asio.hpp"

namespace tavrel::clienttest {

namespace fs = std::filesystem;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool canConnect(const std::string& address, unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address(address), port), ec);
  return !ec;
}

inline unsigned short freePort() { return testsupport::reservePort(); }

// One run of the program in a directory of its own.
class ClientProcess {
 public:
  // `prepare` may put files into the working directory before the start;
  // `openFileLimit` caps the program's descriptors (soft and hard limit).
  explicit ClientProcess(std::vector<std::string> args, std::optional<std::string> deployment = std::nullopt,
                         const std::function<void(const fs::path&)>& prepare = {},
                         std::optional<rlim_t> openFileLimit = std::nullopt) {
    dir_ = fs::path(::testing::TempDir()) / ("client-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (prepare) prepare(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (deployment) ::setenv("TAVREL_DEPLOYMENT", deployment->c_str(), 1);
      if (openFileLimit) {
        const rlimit limit{*openFileLimit, *openFileLimit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      std::vector<char*> argv;
      std::string program = TAVREL_CLIENT_BINARY;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      testsupport::closeInheritedDescriptorsOnExec();
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~ClientProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // The exit status once the program has ended; -1 (after killing it) when
  // it does not end within a generous bound.
  int wait() {
    for (int i = 0; i < 6000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
      status_ = -1;
    }
    return status_;
  }
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // True once the program accepts connections on `port`; false if it ended
  // first (or never listened within a generous bound).
  bool waitListening(unsigned short port) {
    for (int i = 0; i < 3000; ++i) {
      if (canConnect("127.0.0.1", port)) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until dll.log holds `text` (the log is written as things happen).
  bool waitLog(const std::string& text) {
    return testsupport::readUntilHolds([this] { return log(); }, text).find(text) != std::string::npos;
  }
  void signal(int signo) { ::kill(pid_, signo); }
  pid_t pid() const { return pid_; }

  std::string log() const { return readFile(dir_ / "dll.log"); }
  std::string stderrText() const { return readFile(dir_ / "stderr.txt"); }
  const fs::path& dir() const { return dir_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

inline hander::ChannelKeys testKeys() {
  const char* path = std::getenv("TAVREL_DEPLOYMENT");
  if (!path) return {};
  auto s = deployment::load(path);
  if (!s) return {};
  return {s->channelKey, s->channelIv};
}

inline http::response<http::string_body> httpRequest(unsigned short port, http::verb verb, const std::string& target,
                                              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A service that never answers fails the test instead of holding it.
  const timeval bound{60, 0};
  ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return res;
}

// The user interface's side of the channel.
class WsPeer {
 public:
  explicit WsPeer(unsigned short port, std::optional<std::string> origin = std::nullopt) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    host_ = "127.0.0.1:" + std::to_string(port);
    ws_.handshake(response_, host_, "/dll", ec_);
  }
  const beast::error_code& handshakeError() const { return ec_; }
  const websocket::response_type& handshakeResponse() const { return response_; }

  void sendRaw(const std::string& frame, bool binary = false) {
    ws_.binary(binary);
    ws_.write(asio::buffer(frame));
  }
  void sendPlain(const std::string& plain, bool binary = false) {
    auto frame = hander::sealFrame(plain, keys_);
    ASSERT_TRUE(frame.ok());
    sendRaw(*frame, binary);
  }
  void send(const std::string& method, const std::string& reqId, const std::string& body = "{}") {
    sendPlain(json{{"method", method}, {"reqId", reqId}, {"body", body}}.dump());
  }
  // The next reply's JSON text.
  std::string readPlain() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    auto opened = hander::openFrame(beast::buffers_to_string(buffer.data()), keys_);
    EXPECT_TRUE(opened.ok());
    return opened.plain;
  }
  json read() { return json::parse(readPlain()); }
  json call(const std::string& method, const std::string& reqId = "req-1") {
    send(method, reqId);
    return read();
  }
  void close(websocket::close_code code) {
    ws_.close(code);
    // Drain until the server ends the connection.
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) ws_.read(buffer, ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
  beast::error_code ec_;
  std::string host_;
  hander::ChannelKeys keys_ = testKeys();
};

// A fresh program on a free port for each test.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TAVREL_DEPLOYMENT"), nullptr);
    port_ = freePort();
    client_ = std::make_unique<ClientProcess>(std::vector<std::string>{"-port", std::to_string(port_)});
    ASSERT_TRUE(client_->waitListening(port_)) << client_->stderrText();
  }
  unsigned short port_ = 0;
  std::unique_ptr<ClientProcess> client_;
};

}  // namespace tavrel::clienttest
