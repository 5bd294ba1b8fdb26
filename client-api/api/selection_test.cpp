// Controller selection and the saved list, driven as the user interface
// drives them: the real `client` program over its encrypted websocket,
// against the reference controller on a loopback address of its own.
//
// The test process moves into a network namespace of its own when it may
// (root): only loopback and a veth pair that stands in for the LAN, no route
// anywhere else, so a name lookup fails at once instead of reaching a name
// server. Without that right the lookup test is skipped and the others run
// on the machine's loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "client-api/api/selection.hpp"
#include "client-api/internal/hander/envelope.hpp"
#include "client-api/internal/model/servers.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "client-api/utils/host_info.hpp"
#include "client-api/utils/platform/linux_platform.hpp"
#include "client-api/utils/platform/platform.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/knockgate/pdu.hpp"
#include "testing/controller/controller.hpp"
#include "client-api/utils/test_support.hpp"

namespace tavrel::api {
namespace {

namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// ---- the process's own network -------------------------------------------

// Whether this process runs in a network namespace of its own. Decided once,
// before any thread of the test exists.
bool privateNetwork() {
  static const bool isPrivate = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    for (const char* cmd : {"ip link set lo up", "ip link add tvsel0 type veth peer name tvsel1",
                            "ip addr add 192.0.2.77/24 dev tvsel0", "ip link set tvsel0 up", "ip link set tvsel1 up"}) {
      if (std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) != 0) {
        ADD_FAILURE() << "network namespace set-up failed at: " << cmd;
        break;
      }
    }
    return true;
  }();
  return isPrivate;
}

// ---- the program and its websocket ---------------------------------------

const deployment::Settings& settings() {
  static const deployment::Settings s = [] {
    auto loaded = deployment::load(std::getenv("TAVREL_DEPLOYMENT"));
    if (!loaded.ok()) throw std::runtime_error(loaded.error().message());
    return loaded.value();
  }();
  return s;
}

bool canConnect(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

unsigned short freePort() { return testsupport::reservePort(); }

// One run of `client` in `dir`, stopped with SIGTERM like the shell stops it.
class ClientRun {
 public:
  explicit ClientRun(const fs::path& dir) : port_(freePort()) {
    const std::string program = TAVREL_CLIENT_BINARY;
    const std::string portText = std::to_string(port_);
    const std::string out = (dir / "stdout.txt").string();
    const std::string err = (dir / "stderr.txt").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      testsupport::closeInheritedDescriptorsOnExec();
      ::execl(program.c_str(), program.c_str(), "-port", portText.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 3000 && !listening_; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      listening_ = canConnect(port_);
      if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ClientRun() { stop(); }
  bool listening() const { return listening_; }
  unsigned short port() const { return port_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  unsigned short port_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

// The user interface's end of the channel: one request at a time.
class Channel {
 public:
  explicit Channel(unsigned short port) : ws_(io_), keys_{settings().channelKey, settings().channelIv} {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/dll");
  }
  // The reply's Resp {error, data, systemMsg, code}.
  json call(const std::string& method, const std::string& body = "{}") {
    const std::string reqId = "req-" + std::to_string(++count_);
    auto frame = hander::sealFrame(json{{"method", method}, {"reqId", reqId}, {"body", body}}.dump(), keys_);
    if (!frame.ok()) throw std::runtime_error(frame.error().message());
    ws_.write(asio::buffer(*frame));
    for (;;) {
      beast::flat_buffer buffer;
      read(buffer);
      auto opened = hander::openFrame(beast::buffers_to_string(buffer.data()), keys_);
      if (!opened.ok()) throw std::runtime_error("reply does not open");
      auto reply = json::parse(opened.plain);
      if (reply["reqId"] == reqId) return reply["data"];
    }
  }

 private:
  // A reply that never comes fails the test instead of holding the suite.
  void read(beast::flat_buffer& buffer) {
    std::optional<beast::error_code> done;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { done = ec; });
    io_.restart();
    io_.run_for(std::chrono::seconds(60));
    if (!done) {
      ws_.next_layer().cancel();
      io_.restart();
      io_.run();
      throw std::runtime_error("no reply within 60 s");
    }
    if (*done) throw std::runtime_error("reply read: " + done->message());
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  hander::ChannelKeys keys_;
  int count_ = 0;
};

json entry(const std::string& ip, const std::string& desc, int port) { return {{"ip", ip}, {"desc", desc}, {"port", port}}; }

void expectSuccess(const json& resp, const std::string& what) {
  EXPECT_EQ(resp["code"], 0) << what << ": " << resp.dump();
  EXPECT_EQ(resp["error"], "") << what;
}

class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    privateNetwork();
    ASSERT_NE(std::getenv("TAVREL_DEPLOYMENT"), nullptr);
    dir_ = fs::path(::testing::TempDir()) / ("selection-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    channel_.reset();
    client_.reset();
    if (ctl_) ctl_->stop();
    fs::remove_all(dir_);
  }

  // (Re)starts the program in the test's working directory.
  void startClient() {
    channel_.reset();
    client_.reset();
    client_ = std::make_unique<ClientRun>(dir_);
    ASSERT_TRUE(client_->listening());
    channel_ = std::make_unique<Channel>(client_->port());
  }
  json call(const std::string& method, const json& body = json::object()) { return callRaw(method, body.dump()); }
  json callRaw(const std::string& method, const std::string& body) {
    if (!channel_) throw std::runtime_error("the program is not running");
    return channel_->call(method, body);
  }
  json savedList() {
    auto resp = call("ServerList");
    expectSuccess(resp, "ServerList");
    return resp["data"]["servers"];
  }

  // The reference controller on `addr`, its knock on the default port.
  void startController(const std::string& addr, bool refuseKnock = false) {
    refctl::Options o;
    o.addr = addr;
    o.knockPort = 32000;
    o.dataPath = std::string(std::getenv("TAVREL_SOURCE_DIR")) + "/testing/controller/demo-data.json";
    o.settings = settings();
    o.knockWindow = std::chrono::seconds(600);
    auto started = refctl::Controller::start(o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    ctl_ = std::move(started.value());
    if (refuseKnock) {
      ASSERT_FALSE(ctl_->setFaults(json{{"refuseKnock", true}}));
    }
  }

  // The access-check frames received so far: type 3, body {"env", "sn"}.
  json accessChecks() const {
    json out = json::array();
    const json records = ctl_->records();
    for (const auto& f : records["frames"]) {
      if (f.value("type", -1) == 3 && f.contains("body") && f["body"].size() == 2 && f["body"].contains("env") &&
          f["body"].contains("sn"))
        out.push_back(f);
    }
    return out;
  }
  json waitAccessChecks(std::size_t n) const {
    auto checks = accessChecks();
    for (int i = 0; i < 1000 && checks.size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      checks = accessChecks();
    }
    return checks;
  }

  // The knock content the program must send to `server` from this machine.
  knockgate::Body expectedKnock(const std::string& server) {
    // The program keeps a stand-in machine id in its working directory when
    // the system has none; read the same one.
    platform::LinuxPlatform machine("/etc/machine-id", dir_ / "machine-id");
    platform::ScopedPlatform scoped(machine);
    utils::detail::resetHostCachesForTest();
    auto device = utils::GetDeviceInfo();
    auto lan = utils::GetLANIP();
    utils::detail::resetHostCachesForTest();
    EXPECT_TRUE(device.info && lan.ok());
    knockgate::Body b;
    if (!device.info || !lan.ok()) return b;
    b.ClientDeviceId = device.info->HostID;
    b.ClientPublicIP = *knockgate::IP::Parse(lan->to_string());
    b.ServerPublicIP = *knockgate::IP::Parse(server);
    b.Name = device.info->Hostname;
    b.Os = device.info->OS;
    b.Version = "1.0.0";
    b.Sn = device.info->HostID;
    b.Port = 0;
    return b;
  }

  fs::path dir_;
  std::unique_ptr<ClientRun> client_;
  std::unique_ptr<Channel> channel_;
  std::unique_ptr<refctl::Controller> ctl_;
};

TEST_F(Selection, SavedListKeptRightAcrossRestarts) {
  startClient();
  EXPECT_EQ(savedList(), json::array());

  expectSuccess(call("ServerAdd", entry("ctl-a.example", "总部", 8443)), "add a");
  // The user interface may leave "\u" escapes in texts; they are saved as characters.
  expectSuccess(callRaw("ServerAdd", R"({"ip":"127.0.0.150","desc":"\\u5206\\u90e8","port":9443})"), "add b");
  expectSuccess(call("ServerAdd", entry("ctl-c.example", "", 443)), "add c");
  EXPECT_EQ(savedList(), (json{entry("ctl-a.example", "总部", 8443), entry("127.0.0.150", "分部", 9443),
                               entry("ctl-c.example", "", 443)}));

  // A body that does not decode saves nothing; setCode then files the text as detail.
  auto wrongType = callRaw("ServerAdd", R"({"ip":"ctl-d.example","desc":"","port":"8443"})");
  EXPECT_EQ(wrongType["systemMsg"], "JSON 解析异常");
  EXPECT_EQ(wrongType["code"], 5594);
  EXPECT_EQ(callRaw("ServerEdit", "")["systemMsg"], "JSON 解析异常");

  expectSuccess(call("ServerEdit", json{{"id", 1}, {"ip", "127.0.0.151"}, {"desc", "branch"}, {"port", 9444}}), "edit");
  expectSuccess(call("ServerDelete", json{{"id", 0}}), "delete");
  // Indexes outside the list change nothing and are no error.
  expectSuccess(call("ServerEdit", json{{"id", 2}, {"ip", "x"}, {"desc", "x"}, {"port", 1}}), "edit outside");
  expectSuccess(call("ServerDelete", json{{"id", -1}}), "delete outside");
  const json afterEdits = {entry("127.0.0.151", "branch", 9444), entry("ctl-c.example", "", 443)};
  EXPECT_EQ(savedList(), afterEdits);

  startClient();
  EXPECT_EQ(savedList(), afterEdits);
  expectSuccess(call("ServerDelete", json{{"id", 1}}), "delete after restart");

  startClient();
  EXPECT_EQ(savedList(), json::array({entry("127.0.0.151", "branch", 9444)}));
}

TEST_F(Selection, ServerAuthKnocksWaitsForTheGateAndChecksAccess) {
  const std::string addr = "127.0.0.141";
  startController(addr);
  const int port = ctl_->controlPort();

  // A saved entry from an earlier run, then a fresh program that has not read ./servers yet.
  startClient();
  expectSuccess(call("ServerAdd", entry("saved.example", "kept", 8443)), "add");
  startClient();

  auto auth = call("ServerAuth", json{{"ip", addr}, {"port", port}});
  expectSuccess(auth, "ServerAuth");
  EXPECT_EQ(auth["systemMsg"], "");
  EXPECT_TRUE(auth["data"].is_null());

  // The knock came first, carrying this device's facts...
  const auto knocks = ctl_->records()["knocks"];
  ASSERT_EQ(knocks.size(), 1u) << knocks.dump();
  EXPECT_EQ(knocks[0]["ok"], true);
  const json& sent = knocks[0]["body"];
  auto body = knockgate::detail::bodyFromJSON(sent.dump());
  ASSERT_TRUE(body.ok()) << sent.dump();
  EXPECT_EQ(*body, expectedKnock(addr)) << sent.dump();
  EXPECT_EQ(sent["server_public_ip"], addr);
  EXPECT_EQ(sent["version"], "1.0.0");
  EXPECT_EQ(sent["port"], 0);
  EXPECT_FALSE(sent.contains("HwInfo"));

  // ...then, through the opened gate, the access check with the same serial.
  const auto checks = waitAccessChecks(1);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["body"]["sn"], sent["sn"]);
  EXPECT_GE(checks[0]["time"].get<double>(), knocks[0]["time"].get<double>());

  // Selecting it again finds the same entry; the saved one was read first, not replaced.
  expectSuccess(call("ServerAuth", json{{"ip", addr}, {"port", port}}), "ServerAuth again");
  EXPECT_EQ(savedList(), (json{entry("saved.example", "kept", 8443), entry(addr, "", port)}));

  // The periodic check names the address it knocked at.
  auto sync = call("ServerSYNC", json{{"ip", addr}, {"port", port}});
  expectSuccess(sync, "ServerSYNC");
  EXPECT_EQ(sync["systemMsg"], "ip:" + addr);
  EXPECT_EQ(ctl_->records()["knocks"].size(), 3u);
  EXPECT_EQ(waitAccessChecks(3).size(), 3u);

  // The selected entry reaches ./servers with the next save, beside the saved one.
  expectSuccess(call("ServerAdd", entry("other.example", "", 443)), "add other");
  startClient();
  EXPECT_EQ(savedList(), (json{entry("saved.example", "kept", 8443), entry(addr, "", port), entry("other.example", "", 443)}));
}

TEST_F(Selection, AGateThatNeverOpensTimesOut) {
  const std::string addr = "127.0.0.142";
  startController(addr, /*refuseKnock=*/true);
  startClient();

  // The port probe gives up after 3 s; setCode files its text as a time-out.
  auto auth = call("ServerAuth", json{{"ip", addr}, {"port", ctl_->controlPort()}});
  EXPECT_EQ(auth["code"], 5599) << auth.dump();
  EXPECT_EQ(auth["error"], "网络超时");
  EXPECT_EQ(auth["systemMsg"], "网络超时");

  const auto records = ctl_->records();
  ASSERT_EQ(records["knocks"].size(), 1u);
  EXPECT_EQ(records["knocks"][0]["ok"], false);
  EXPECT_TRUE(records["frames"].empty());
}

TEST_F(Selection, AnUnresolvableNameIsANameError) {
  if (!privateNetwork()) GTEST_SKIP() << "needs a network namespace of its own, so that no name server is asked";
  startClient();
  const json req = {{"ip", "ctl.tavrel.invalid"}, {"port", 8443}};

  auto sync = call("ServerSYNC", req);
  EXPECT_EQ(sync["code"], 5599) << sync.dump();
  EXPECT_EQ(sync["error"], "域名解析错误");
  EXPECT_EQ(sync["systemMsg"].get<std::string>().rfind("域名解析错误,", 0), 0u) << sync.dump();

  // ServerAuth has no row of its own: setCode files the text as detail.
  auto auth = call("ServerAuth", req);
  EXPECT_EQ(auth["code"], 5594) << auth.dump();
  EXPECT_EQ(auth["systemMsg"], "域名解析错误");

  // Nothing was made current or appended.
  EXPECT_EQ(savedList(), json::array());
}

// A control port that takes connections and drops them at once: the knock
// and the port probe pass, the control channel's handshake fails.
class DroppingPort {
 public:
  explicit DroppingPort(const std::string& addr) : acceptor_(io_, tcp::endpoint(asio::ip::make_address(addr), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DroppingPort() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      s.close();
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST_F(Selection, NeitherAnEarlyRequestNorAFailedChoiceHoldsTheChannelBack) {
  const std::string addr = "127.0.0.143";
  startController(addr);
  DroppingPort broken("127.0.0.144");
  const std::string brokenAddress = "127.0.0.144:" + std::to_string(broken.port());

  for (const bool earlyRequest : {true, false}) {
    SCOPED_TRACE(earlyRequest ? "a request before any choice" : "a first choice that fails");
    startClient();
    if (earlyRequest) {
      // No controller chosen yet: a network time-out.
      auto early = call("UserInfo");
      EXPECT_EQ(early["code"], 5599) << early.dump();
      EXPECT_NE(early["systemMsg"].get<std::string>().find("host no available"), std::string::npos) << early.dump();
    } else {
      // The port probe passes; the control channel's handshake fails.
      auto failed = call("ServerAuth", json{{"ip", "127.0.0.144"}, {"port", broken.port()}});
      EXPECT_NE(failed["code"], 0) << failed.dump();
      EXPECT_NE(failed["systemMsg"].get<std::string>().find(brokenAddress), std::string::npos) << failed.dump();
    }

    // The next choice is not held back: the channel goes to the controller
    // chosen now, and the user logs in.
    const auto checksBefore = accessChecks().size();
    expectSuccess(call("ServerAuth", json{{"ip", addr}, {"port", ctl_->controlPort()}}), "ServerAuth");
    EXPECT_EQ(waitAccessChecks(checksBefore + 1).size(), checksBefore + 1);
    auto login = call("UserLoginV2", json{{"account", "demo"}, {"password", "Demo1234"}, {"code", ""},
                                          {"appVersion", "1.3.13"}, {"appPlat", "windows"}, {"method", 1}});
    expectSuccess(login, "UserLoginV2");
    expectSuccess(call("UserInfo"), "UserInfo after the login");
  }
}

TEST_F(Selection, PortsOutsideTheRangeAreRefusedBeforeAnythingChanges) {
  const std::string addr = "127.0.0.145";
  startController(addr);
  startClient();
  for (const int port : {70000, 65536, 0, -1}) {
    const std::string text = "invalid port " + std::to_string(port) + ": must be 1 to 65535";
    for (const char* method : {"ServerAuth", "ServerSYNC"}) {
      auto refused = call(method, json{{"ip", addr}, {"port", port}});
      // No row of its own: setCode files the text as detail.
      EXPECT_EQ(refused["code"], 5594) << method << " " << refused.dump();
      EXPECT_EQ(refused["error"], "服务获取失败，正在重试") << method;
      EXPECT_EQ(refused["systemMsg"], text) << method;
    }
  }
  // Nothing knocked, nothing made current or appended.
  EXPECT_TRUE(ctl_->records()["knocks"].empty());
  EXPECT_EQ(savedList(), json::array());
  expectSuccess(call("ServerAuth", json{{"ip", addr}, {"port", ctl_->controlPort()}}), "ServerAuth");
}

// ---- in process -----------------------------------------------------------

template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
  asio::co_spawn(io, wrapped(std::move(a)), [&](std::exception_ptr e, std::optional<T> v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();  // also runs the cache writes the lookup started
  return std::move(*out);
}

class AddressCache : public ::testing::Test {
 protected:
  void SetUp() override {
    privateNetwork();
    file_ = fs::path(::testing::TempDir()) / ("servers-" + std::to_string(::getpid()));
    model::detail::resetServersForTest(file_);
  }
  void TearDown() override { fs::remove(file_); }
  fs::path file_;
};

TEST_F(AddressCache, LiteralsAreNotResolvedAndMapToThemselves) {
  for (const std::string host : {"127.0.0.9", "::1"}) {
    auto got = run(detail::getCacheIP(host));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, host);
    EXPECT_EQ(model::GetDomain2IPMap(host), host);
  }
}

TEST_F(AddressCache, ACachedAddressWinsAndANameIsResolvedOnce) {
  model::SetDomain2IPMap("ctl.tavrel.invalid", "127.0.0.5");
  auto cached = run(detail::getCacheIP("ctl.tavrel.invalid"));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, "127.0.0.5");

  // localhost comes from the hosts file, never from a name server.
  auto local = run(detail::getCacheIP("localhost"));
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_TRUE(*local == "127.0.0.1" || *local == "::1") << *local;
  EXPECT_EQ(model::GetDomain2IPMap("localhost"), *local);
}

TEST_F(AddressCache, AFailedLookupIsNotCached) {
  if (!privateNetwork()) GTEST_SKIP() << "needs a network namespace of its own, so that no name server is asked";
  auto got = run(detail::getCacheIP("ctl.tavrel.invalid"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("域名解析错误,", 0), 0u) << got.error().message();
  EXPECT_GT(got.error().message().size(), std::string("域名解析错误,").size());
  EXPECT_EQ(model::GetDomain2IPMap("ctl.tavrel.invalid"), "");
}

TEST_F(AddressCache, AWriteNeverReplacesASavedListItCouldNotRead) {
  {
    std::ofstream out(file_, std::ios::binary);
    out << "not a saved list";
  }
  for (auto* op : {+[] { return ServerAdd("127.0.0.160", "", 1); }, +[] { return ServerEdit(0, "127.0.0.160", "", 1); },
                   +[] { return ServerDelete(0); }}) {
    auto err = op();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message().rfind("base64 decode", 0), 0u) << err->message();
  }
  std::ifstream in(file_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "not a saved list");
  auto list = ServerList();
  ASSERT_TRUE(list.list.has_value());
  EXPECT_TRUE(list.list->Servers.empty());
  EXPECT_TRUE(list.error.has_value());
}

}  // namespace
}  // namespace tavrel::api
