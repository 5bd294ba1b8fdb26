#pragma once
// Test support for driving the operations end to end: the real `client`
// program in a working directory of its own, spoken to over its encrypted
// websocket like the user interface does, against the reference controller
// on a loopback address of the test's own. Both share the build's test
// deployment. The controller is changed through its control interface (HTTP).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client-api/internal/hander/envelope.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "pkg/base/asio.hpp"
#include "testing/controller/controller.hpp"
#include "client-api/utils/test_support.hpp"

namespace tavrel::api::live {

namespace fs = std::filesystem;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Replies keep the key order they were written in, so tests see it.
using json = nlohmann::ordered_json;

inline const char* kDemoPassword = "Demo1234";  // the demo organisation's

inline const deployment::Settings& settings() {
  static const deployment::Settings s = [] {
    const char* path = std::getenv("TAVREL_DEPLOYMENT");
    if (!path) throw std::runtime_error("TAVREL_DEPLOYMENT is not set");
    auto loaded = deployment::load(path);
    if (!loaded.ok()) throw std::runtime_error(loaded.error().message());
    return loaded.value();
  }();
  return s;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline unsigned short freePort() { return testsupport::reservePort(); }

// One run of the sidecar in a directory of its own; killed when dropped.
class Sidecar {
 public:
  explicit Sidecar(unsigned short port) {
    static int counter = 0;
    dir_ = fs::path(::testing::TempDir()) / ("live-client-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that crashes takes its sidecar with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::string program = TAVREL_CLIENT_BINARY;
      std::string flag = "-port", value = std::to_string(port);
      char* argv[] = {program.data(), flag.data(), value.data(), nullptr};
      testsupport::closeInheritedDescriptorsOnExec();
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
  }
  ~Sidecar() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    fs::remove_all(dir_);
  }
  bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits up to `limit` for the program to end by itself: its exit status,
  // or -1 when it still runs or was ended by a signal.
  int waitExit(std::chrono::seconds limit = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string log() const { return readFile(dir_ / "dll.log"); }
  // The log once it holds `text` (lines reach the file from the program's
  // log thread, a little after they were logged), or as it is after 30 s.
  std::string logWith(const std::string& text) const {
    return testsupport::readUntilHolds([this] { return log(); }, text);
  }
  pid_t pid() const { return pid_; }
  // The program's open descriptors, by what they point at ("socket:[…]", a path).
  std::vector<std::string> descriptors() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code gone;  // closed while we looked
      const auto target = fs::read_symlink(fd.path(), gone);
      if (!gone) out.push_back(target.string());
    }
    return out;
  }
  std::string stdoutText() const { return readFile(dir_ / "stdout.txt"); }
  std::string stderrText() const { return readFile(dir_ / "stderr.txt"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// The user interface's end of the websocket: one request at a time, the reply
// matched by its reqId.
class Channel {
 public:
  bool connect(unsigned short port) {
    for (int i = 0; i < 3000; ++i) {
      beast::error_code ec;
      ws_ = std::make_unique<websocket::stream<tcp::socket>>(io_);
      ws_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) {
        ws_->handshake("127.0.0.1:" + std::to_string(port), "/dll", ec);
        if (!ec) {
          // A reply that never comes fails the test instead of holding it.
          timeval limit{60, 0};
          ::setsockopt(ws_->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The reply's `data` (a Resp: error, data, systemMsg, code).
  json call(const std::string& method, const std::string& body = "{}") {
    const std::string reqId = send(method, body);
    for (;;) {
      auto reply = receive();
      if (reply.value("reqId", "") == reqId) return reply["data"];
    }
  }

  // Sends a request without waiting for its reply; its reqId.
  std::string send(const std::string& method, const std::string& body = "{}") {
    const std::string reqId = "req-" + std::to_string(++next_);
    const std::string plain = json{{"method", method}, {"reqId", reqId}, {"body", body}}.dump();
    auto frame = hander::sealFrame(plain, keys_);
    if (!frame.ok()) throw std::runtime_error("cannot seal a frame");
    ws_->text(true);
    ws_->write(asio::buffer(*frame));
    return reqId;
  }
  // The next reply envelope (method, data, reqId), whichever request it answers.
  json receive() {
    beast::flat_buffer buffer;
    ws_->read(buffer);
    auto opened = hander::openFrame(beast::buffers_to_string(buffer.data()), keys_);
    if (!opened.ok()) throw std::runtime_error("cannot open a reply frame");
    return json::parse(opened.plain);
  }
  json call(const std::string& method, const char* body) { return call(method, std::string(body)); }
  json call(const std::string& method, const json& body) { return call(method, body.dump()); }

 private:
  asio::io_context io_;
  std::unique_ptr<websocket::stream<tcp::socket>> ws_;
  hander::ChannelKeys keys_{settings().channelKey, settings().channelIv};
  int next_ = 0;
};

// One request to the controller's control interface.
inline json admin(const std::string& address, http::verb verb, const std::string& target, const json& body = nullptr) {
  const auto colon = address.rfind(':');
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, address);
  if (!body.is_null()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body.dump();
  }
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  if (res.result_int() != 200) throw std::runtime_error("control interface " + target + ": " + res.body());
  return json::parse(res.body());
}

// The sidecar, chosen a controller with ServerAuth, for every test.
class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refctl::Options o;
    o.knockPort = 32000;  // where the sidecar knocks
    o.dataPath = std::string(std::getenv("TAVREL_SOURCE_DIR")) + "/testing/controller/demo-data.json";
    o.settings = settings();
    o.knockWindow = knockWindow();
    // An address of this test's own: tests run side by side, each knocking
    // at port 32000 of its controller.
    const auto seed = static_cast<unsigned>(::getpid());
    for (unsigned i = 0; i < 64 && !ctl; ++i) {
      const unsigned n = (seed + i * 7919u) % (250u * 200u);
      o.addr = "127.0." + std::to_string(100 + n / 250) + "." + std::to_string(2 + n % 250);
      auto started = refctl::Controller::start(o);
      if (started.ok()) ctl = std::move(started.value());
    }
    ASSERT_TRUE(ctl) << "no loopback address for the controller";

    port = freePort();
    sidecar = std::make_unique<Sidecar>(port);
    ASSERT_TRUE(channel.connect(port)) << sidecar->stderrText();
    auto auth = channel.call("ServerAuth", json{{"ip", ctl->knockAddress().substr(0, ctl->knockAddress().rfind(':'))},
                                                {"port", ctl->controlPort()}});
    ASSERT_EQ(auth["code"], 0) << auth.dump();
  }
  void TearDown() override {
    sidecar.reset();
    if (ctl) ctl->stop();
  }

  // How long a knock opens the controller's control port: longer than any
  // test, unless a test is about the port closing again.
  virtual std::chrono::seconds knockWindow() const { return std::chrono::seconds(600); }

  std::string controllerAddress() const { return ctl->controlAddress().substr(0, ctl->controlAddress().rfind(':')); }

  json login(const std::string& account, const std::string& password = kDemoPassword, int method = 1,
             const std::string& code = "", const std::string& appVersion = "1.3.13") {
    return channel.call("UserLoginV2", json{{"account", account}, {"password", password}, {"code", code},
                                            {"appVersion", appVersion}, {"appPlat", "windows"}, {"method", method}});
  }

  // The control interface.
  json adminGet(const std::string& target) { return admin(ctl->adminAddress(), http::verb::get, target); }
  json adminPost(const std::string& target, const json& body) {
    return admin(ctl->adminAddress(), http::verb::post, target, body);
  }
  // Changes the organisation: `edit` is applied to a copy of the current data.
  template <class F>
  void editData(F edit) {
    auto data = adminGet("/data");
    edit(data);
    adminPost("/data", data);
  }
  // Every frame the controller received, in order.
  json frames() {
    json out = json::array();
    const auto records = adminGet("/records");
    for (const auto& f : records["frames"])
      if (f.value("event", "") == "frame") out.push_back(f);
    return out;
  }
  // The method frames named `method` the controller received.
  json requests(const std::string& method) {
    json out = json::array();
    for (const auto& f : frames())
      if (f.value("event", "") == "frame" && f["type"] == 255 && f.contains("method") && f["method"] == method)
        out.push_back(f);
    return out;
  }
  // The login frames the controller received.
  json logins() {
    json out = json::array();
    for (const auto& f : frames())
      if (f.value("event", "") == "frame" && f["type"] == 0) out.push_back(f);
    return out;
  }

  std::unique_ptr<refctl::Controller> ctl;
  std::unique_ptr<Sidecar> sidecar;
  unsigned short port = 0;  // the sidecar's HTTP service
  Channel channel;
};

}  // namespace tavrel::api::live
