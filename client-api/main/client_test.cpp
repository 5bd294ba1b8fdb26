// Drives the real `client` program: started on a free loopback port in a
// fresh working directory with the build's test deployment, spoken to over
// HTTP and over the encrypted websocket like the user interface does.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "client-api/main/client_harness.hpp"

namespace tavrel {
namespace {

using namespace clienttest;

TEST_F(ClientTest, HttpRoutes) {
  auto ping = httpRequest(port_, http::verb::get, "/ping");
  EXPECT_EQ(ping.result_int(), 200);
  EXPECT_EQ(ping.body(), "pong");

  // The route's failure shows twice, as HTTP status 500 and as code -1 in a JSON body that still
  // parses. The Origin header is sent because the allow-origin header is left out of replies to
  // requests without one, as the OPTIONS test below checks.
  auto ticker = httpRequest(port_, http::verb::get, "/ticker", {{"Origin", "http://example.test"}});
  EXPECT_EQ(ticker.result_int(), 500);
  auto answer = json::parse(ticker.body());
  EXPECT_EQ(answer["code"], -1);
  EXPECT_TRUE(answer["data"].is_null());
  EXPECT_EQ(ticker["Access-Control-Allow-Origin"], "*");

  EXPECT_EQ(httpRequest(port_, http::verb::get, "/nothing").result_int(), 404);
  // The access log: beside dll.log, private, one line per request.
  const auto status = fs::status(client_->dir() / "access.log");
  // Masking with perms::all drops the set-id and sticky bits, so exactly mode 0600 is compared.
  // The directory belongs to this test's own process, so the file was created by this run.
  EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(readFile(client_->dir() / "access.log").find("\"/ping\""), std::string::npos);
  // A known path with the wrong method gets the same 404 as an unknown path, not a 405.
  EXPECT_EQ(httpRequest(port_, http::verb::post, "/ping").result_int(), 404);
  // /dll without a websocket handshake.
  EXPECT_EQ(httpRequest(port_, http::verb::get, "/dll").result_int(), 400);
}

TEST_F(ClientTest, OptionsIsAnswered204WithoutReachingTheRoute) {
  auto with = httpRequest(port_, http::verb::options, "/ticker", {{"Origin", "http://example.test"}});
  EXPECT_EQ(with.result_int(), 204);
  EXPECT_EQ(with["Access-Control-Allow-Methods"], "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
  EXPECT_EQ(with["Access-Control-Allow-Credentials"], "true");
  EXPECT_TRUE(with.body().empty());
  auto without = httpRequest(port_, http::verb::options, "/ticker");
  EXPECT_EQ(without.result_int(), 204);
  EXPECT_EQ(without.count("Access-Control-Allow-Origin"), 0u);

  // This request serves as a marker: once its line is in the log, a line for the earlier OPTIONS
  // requests would be there too, so their absence can be checked without waiting for a timeout.
  httpRequest(port_, http::verb::get, "/ping");  // written after the OPTIONS requests
  ASSERT_TRUE(client_->waitLog("Request: GET /ping"));
  EXPECT_EQ(client_->log().find("Request: OPTIONS"), std::string::npos);
}

TEST_F(ClientTest, DllVersionAndItsLogLines) {
  WsPeer peer(port_);
  ASSERT_FALSE(peer.handshakeError()) << peer.handshakeError().message();
  peer.send("DllVersion", "5f0c1d9e-8d6a-4b51-9a55-0c3f7a1e2b4d");
  // The raw text is compared, not parsed JSON, because parsing would hide the order of the keys
  // and the exact spacing. The peer has only decrypted it.
  const std::string text = peer.readPlain();
  EXPECT_EQ(text,
            R"({"method":"DllVersion","data":{"error":"","data":"v1.3.13-20240719","systemMsg":"changed: => )"
            R"(tcp_pool_size: 3->10; DNS cached","code":0},"reqId":"5f0c1d9e-8d6a-4b51-9a55-0c3f7a1e2b4d"})");

  // The log is written while the program runs, so the test waits for the reply's line first and
  // then takes one snapshot for the remaining checks.
  ASSERT_TRUE(client_->waitLog("Reply: ReqId[5f0c1d9e-8d6a-4b51-9a55-0c3f7a1e2b4d] Method[DllVersion]"));
  const std::string log = client_->log();
  EXPECT_NE(log.find("ReqId[5f0c1d9e-8d6a-4b51-9a55-0c3f7a1e2b4d] Method[DllVersion]"), std::string::npos);
  EXPECT_NE(log.find("upgrade success!"), std::string::npos);
  EXPECT_NE(log.find("证书创建成功"), std::string::npos);
  const auto sdk = log.find("SDK VERSION:");
  ASSERT_NE(sdk, std::string::npos);
  // "SDK VERSION:" is 12 characters long, so the revision starts at sdk + 12. The next 40
  // characters must all be lowercase hex digits; a shorter revision would pull the following text
  // into the slice and fail.
  const std::string revision = log.substr(sdk + 12, 40);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << revision;
  // Reply data never reaches the log.
  EXPECT_EQ(log.find("v1.3.13-20240719"), std::string::npos);
}

TEST_F(ClientTest, CertificateInfo) {
  WsPeer peer(port_);
  auto reply = peer.call("CertificateInfo");
  const auto& data = reply["data"]["data"];
  EXPECT_EQ(reply["data"]["code"], 0);
  EXPECT_EQ(data["issuer"], "tavrel");
  EXPECT_EQ(data["subject"], "localhost");
  EXPECT_EQ(data["Type"], 1);
  // This value is above 4294967296 (2^32), so it also shows that the date is carried in more than
  // 32 bits on its way into the reply.
  EXPECT_EQ(data["EndDate"], 4834536524);  // the authority's not-after, 2123-03-15 06:48:44 UTC
  std::vector<std::string> keys;
  // Four fields are compared by name above; counting the keys catches one that is added or dropped
  // among the rest.
  for (const auto& [k, v] : reply["data"]["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 7u);
}

TEST_F(ClientTest, NamesOutsideTheTable) {
  WsPeer peer(port_);
  // Two of these differ from working names only in letter case: method names are matched exactly,
  // although the envelope's own keys are accepted in capitals. The reply echoes the name as it was
  // sent, and the refusal stands in data and code while error stays empty.
  for (const char* name : {"NoSuchMethod", "dllVersion", "serverlist", "", "CertificateCreate"}) {
    auto reply = peer.call(name, std::string("id-") + name);
    EXPECT_EQ(reply["method"], name);
    EXPECT_EQ(reply["reqId"], std::string("id-") + name);
    EXPECT_EQ(reply["data"]["data"], "Not Supported") << name;
    EXPECT_EQ(reply["data"]["code"], 5594) << name;
    EXPECT_EQ(reply["data"]["error"], "") << name;
  }
}

TEST_F(ClientTest, UnreadableFramesAreAnsweredAndTheSessionGoesOn) {
  WsPeer peer(port_);
  peer.sendRaw("%% not base64 %%");
  auto reply = peer.read();
  EXPECT_EQ(reply["method"], "UNKNOWN");
  EXPECT_EQ(reply["reqId"], "");
  EXPECT_EQ(reply["data"]["error"], "base64 解码失败");
  EXPECT_NE(reply["data"]["systemMsg"], "");
  // The code is 0 even though the frame could not be read, so a caller has to look at error to
  // notice this kind of failure.
  EXPECT_EQ(reply["data"]["code"], 0);
  EXPECT_TRUE(reply["data"]["data"].is_null());

  // Whole blocks whose padding is wrong, and a length that is no block multiple.
  for (const char* frame : {"U0mWCDPfIV3BUvWBgKWG5g==", "AAAAAAAAAAAAAAAAAAAAAAA="}) {
    // Both frames pass the Base64 step and fail in decryption, with the same error text. Sending
    // on the same peer each time shows that a bad frame does not end the session.
    peer.sendRaw(frame);
    reply = peer.read();
    EXPECT_EQ(reply["method"], "UNKNOWN");
    EXPECT_EQ(reply["data"]["error"], "AES 解密失败");
    EXPECT_EQ(reply["data"]["code"], 0);
  }

  // This frame decrypts properly, so it gets past both earlier errors. Text that is not JSON is
  // then treated as an envelope with an empty method, and is answered like an unknown name.
  peer.sendPlain("this is not JSON");
  reply = peer.read();
  EXPECT_EQ(reply["method"], "");
  EXPECT_EQ(reply["reqId"], "");
  EXPECT_EQ(reply["data"]["data"], "Not Supported");
  EXPECT_EQ(reply["data"]["code"], 5594);
  EXPECT_EQ(reply["data"]["error"], "");

  // After four unusable messages the same session still runs a method. This one also shows that
  // keys in capitals, an unknown extra key and a binary frame are accepted.
  peer.sendPlain(R"({"METHOD":"DllVersion","REQID":"UP-1","BODY":"{}","extra":[1,2]})", /*binary=*/true);
  reply = peer.read();
  EXPECT_EQ(reply["method"], "DllVersion");
  EXPECT_EQ(reply["reqId"], "UP-1");
  EXPECT_EQ(reply["data"]["code"], 0);
}

TEST_F(ClientTest, PipelinedRequestsEachGetTheirReply) {
  WsPeer peer(port_);
  std::set<std::string> sent, got;
  for (int i = 0; i < 120; ++i) {  // more than the 50 slots of the reply queue
    const std::string id = "p-" + std::to_string(i);
    // Nothing is read until all requests are sent, so replies pile up on the server's side. Odd
    // numbers ask for a known method and even ones for an unknown one, so an id alone tells which
    // answer belongs to it.
    peer.send(i % 2 ? "DllVersion" : "Nope", id);
    sent.insert(id);
  }
  for (int i = 0; i < 120; ++i) {
    auto reply = peer.read();
    const std::string id = reply["reqId"];
    // The number after "p-" picks the expected code: "p-7" is odd and gives 0, "p-8" is even and
    // gives 5594. Matching by id leaves the order of replies free.
    EXPECT_EQ(reply["data"]["code"], std::stoi(id.substr(2)) % 2 ? 0 : 5594) << id;
    got.insert(id);
  }
  // With exactly 120 replies read and 120 distinct ids sent, equal sets also rule out duplicates:
  // a repeated reply would leave some other id missing.
  EXPECT_EQ(got, sent);
}

// A request whose work blocks its thread holds only itself: here the saved
// controller list is read from a pipe that nobody writes yet. Its own session
// and another one are answered meanwhile; it is answered once the pipe is
// written.
TEST_F(ClientTest, ARequestBlockedInAFileHoldsOnlyItself) {
  // Opening a FIFO for reading blocks until a writer opens it, which is what holds the request.
  // mkfifo fails if the name already exists, so the program must not have created this file during
  // start-up.
  const auto pipe = client_->dir() / "servers";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  WsPeer held(port_);
  WsPeer other(port_);
  held.send("ServerList", "held");
  // call returns the next reply on that session, whichever it is. If the held request had been
  // answered first, its id would turn up here and the comparison would fail.
  EXPECT_EQ(held.call("DllVersion", "same-session")["reqId"], "same-session");
  EXPECT_EQ(other.call("DllVersion", "other-session")["reqId"], "other-session");
  EXPECT_EQ(other.call("Nope", "other-unknown")["data"]["code"], 5594);

  // Each writer that comes and goes lets a blocked open of the pipe go on
  // (the list is opened more than once); with no writer left the read ends
  // as an empty file: an empty list.
  std::atomic<bool> answered{false};
  // Declared after answered, so it is destroyed first: the destructor joins the thread while the
  // flag it reads still exists.
  std::jthread release([&] {
    while (!answered) {
      // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader is there, so this
      // loop keeps checking the flag instead of blocking itself.
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const json reply = held.read();
  // Must be set before the scope ends, because the jthread's destructor waits for a loop that
  // stops on nothing else.
  answered = true;
  EXPECT_EQ(reply["reqId"], "held");
  EXPECT_EQ(reply["method"], "ServerList");
  EXPECT_EQ(reply["data"]["code"], 0) << reply;
}

TEST_F(ClientTest, OriginRule) {
  WsPeer foreign(port_, "http://evil.test");
  // Beast reports any answer other than 101 as upgrade_declined; the actual status has to be taken
  // from the stored response.
  EXPECT_EQ(foreign.handshakeError(), websocket::error::upgrade_declined);
  EXPECT_EQ(foreign.handshakeResponse().result_int(), 403);
  EXPECT_NE(client_->stderrText().find("upgrade:"), std::string::npos);

  WsPeer same(port_, "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_FALSE(same.handshakeError());
  // A client that sends no Origin at all is accepted, so the rule only rejects an origin that is
  // present and foreign.
  WsPeer none(port_);
  ASSERT_FALSE(none.handshakeError());
  EXPECT_EQ(none.call("DllVersion")["data"]["code"], 0);
}

TEST_F(ClientTest, NormalCloseEndsTheSessionOnce) {
  {
    WsPeer peer(port_);
    // A completed call proves that the session is up and serving before it is closed, so the log
    // lines below belong to a working session.
    ASSERT_EQ(peer.call("DllVersion")["data"]["code"], 0);
    peer.close(websocket::close_code::normal);
  }
  ASSERT_TRUE(client_->waitLog("Response: GET /dll"));
  // The writer logs that it took the close signal on its own turn, which may
  // come after the session's handler has returned.
  ASSERT_TRUE(client_->waitLog("receive ws close signal"));
  const std::string log = client_->log();
  EXPECT_NE(log.find("msgType:-1 接收到ws关闭请求, 服务器断开ws连接"), std::string::npos);
  EXPECT_NE(log.find("receive ws close signal"), std::string::npos);
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Close by:"), 1u);
  EXPECT_EQ(count("DealMsg() is done"), 1u);  // the second Close returns at once
  // The service goes on.
  EXPECT_EQ(httpRequest(port_, http::verb::get, "/ping").body(), "pong");
}

TEST_F(ClientTest, VanishingPeerIsAnAbnormalClosure) {
  {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/dll");
    // Closing the TCP socket underneath the websocket layer skips the closing handshake. The
    // server then sees the stream end, which RFC 6455 gives the code 1006, one that is reported
    // locally and not sent in a frame.
    ws.next_layer().close();  // no close frame
  }
  ASSERT_TRUE(client_->waitLog("ws connection is closed by remote peer."));
  EXPECT_NE(client_->log().find("1006"), std::string::npos);
}

TEST_F(ClientTest, ListensOnIpv4LoopbackOnly) {
  EXPECT_FALSE(canConnect("::1", port_));
  EXPECT_FALSE(canConnect("127.0.0.2", port_));
  // The kernel's table of listening sockets: one, bound to 127.0.0.1.
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port_);
  char anyV4[32];
  std::snprintf(anyV4, sizeof anyV4, "00000000:%04X", port_);
  const std::string v4 = readFile("/proc/net/tcp");
  EXPECT_NE(v4.find(wanted), std::string::npos);
  EXPECT_EQ(v4.find(anyV4), std::string::npos);
  char portSuffix[16];
  std::snprintf(portSuffix, sizeof portSuffix, ":%04X 0", port_);
  std::istringstream v6(readFile("/proc/net/tcp6"));
  for (std::string line; std::getline(v6, line);) {
    const auto local = line.find(':') == std::string::npos ? std::string() : line.substr(line.find(':') + 2, 38);
    EXPECT_EQ(local.find(portSuffix + 0), std::string::npos) << line;
  }
}

// A program the tests start keeps none of the test process's descriptors: a
// listener the test closes must be closed for good, not held on in the child.
TEST(ClientStart, TheProgramHoldsNoDescriptorOfTheTestProcess) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  struct stat st {};
  ASSERT_EQ(::fstat(listener.native_handle(), &st), 0);
  // Linux shows a socket descriptor in /proc as a link to "socket:[inode]". The inode is the same
  // in every process holding the socket, which lets the test recognise its own listener in the
  // child's list.
  const std::string ours = "socket:[" + std::to_string(st.st_ino) + "]";

  const auto port = freePort();
  ClientProcess client({"-port", std::to_string(port)});
  ASSERT_TRUE(client.waitListening(port)) << client.stderrText();
  std::vector<std::string> held;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(client.pid()) + "/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(fd.path(), ec);
    // A descriptor may be closed between listing it and reading its link; such an entry is passed
    // over.
    if (!ec) held.push_back(target.string());
  }
  // Without this check an unreadable or empty list would let the next comparison pass without
  // having looked at anything.
  EXPECT_FALSE(held.empty());
  EXPECT_EQ(std::count(held.begin(), held.end(), ours), 0) << ours;
}

TEST(ClientStart, SignalsEndWithStatus0EvenDuringASession) {
  const struct {
    int signo;
    const char* line;
  } cases[] = {{SIGINT, "捕获到中断信号[interrupt]，安全退出..."}, {SIGTERM, "捕获到中断信号[terminated]，安全退出..."}};
  for (const auto& c : cases) {
    const unsigned short port = freePort();
    ClientProcess p({"-port", std::to_string(port)});
    ASSERT_TRUE(p.waitListening(port)) << p.stderrText();
    WsPeer peer(port);
    ASSERT_EQ(peer.call("DllVersion")["data"]["code"], 0);
    p.signal(c.signo);
    // The harness reports death by a signal as 128 plus its number, 130 for SIGINT and 143 for
    // SIGTERM. A plain 0 therefore means the program caught the signal and exited by itself.
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.log().find(c.line), std::string::npos) << p.log();
  }
}

TEST(ClientStart, FaultDuringStartUpIsLoggedAndEndsWithStatus0) {
  // The access log cannot be opened: a directory has its name.
  const unsigned short port = freePort();
  // The callback runs before the fork, so the directory is in place before the program tries to
  // open its log.
  ClientProcess p({"-port", std::to_string(port)}, std::nullopt,
                  [](const fs::path& dir) { fs::create_directories(dir / "access.log"); });
  // The status is 0 although start-up failed, so only the log tells this apart from an ordinary
  // exit.
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.log().find("[recover main]: open access.log"), std::string::npos) << p.log();
  EXPECT_EQ(p.log().find("local service listening"), std::string::npos);  // no listener was opened
}

TEST(ClientStart, OptionErrorsEndWithUsageAndStatus2) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-port", "abc"}, {"-bogus"}, {"-port=1.5"}}) {
    ClientProcess p(args);
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.stderrText().find("Usage of client:"), std::string::npos);
    // No log file exists, which shows that options are checked before the program opens its log.
    EXPECT_FALSE(fs::exists(p.dir() / "dll.log"));
  }
}

TEST(ClientStart, InvalidPortFailsTheListenWithStatus1) {
  // 70000 is a well-formed number, so it passes option parsing, but it lies above 65535 and fails
  // at the listen. Hence status 1 and not the 2 of a usage error.
  ClientProcess p({"-port", "70000"});
  EXPECT_EQ(p.wait(), 1);
  const std::string err = p.stderrText();
  EXPECT_NE(err.find("invalid port"), std::string::npos) << err;
  // A "YYYY/MM/DD hh:mm:ss " stamp starts the line.
  ASSERT_GE(err.size(), 20u);
  // The length check above keeps both indexes in range. In the stamp, position 4 is the slash
  // after the year and position 13 the colon after the hour.
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[13], ':');
  EXPECT_NE(p.log().find("证书创建成功"), std::string::npos);  // start-up reached the listen step
}

TEST(ClientStart, BusyPortFailsWithStatus1) {
  asio::io_context io;
  // This acceptor listens on a port picked by the kernel and stays open to the end of the test, so
  // the port is certain to be taken.
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ClientProcess p({"-port=" + std::to_string(busy.local_endpoint().port())});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.stderrText().find("already in use"), std::string::npos) << p.stderrText();
}

TEST(ClientStart, WithoutPortListensOn23456) {
  if (canConnect("127.0.0.1", 23456)) GTEST_SKIP() << "port 23456 is taken on this machine";
  {
    asio::io_context io;
    beast::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v4());
    // The connection attempt above finds only a port that someone listens on; binding also finds
    // one that is merely bound. The inner scope closes the probe, since otherwise it would hold
    // the port against the program.
    probe.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 23456), ec);
    if (ec) GTEST_SKIP() << "port 23456 is taken on this machine";
  }
  // A negative port falls back to the default just like a missing one. Both runs use the same
  // port, which works because each process is killed and reaped at the end of its iteration.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-port", "-5"}}) {
    ClientProcess p(args);
    ASSERT_TRUE(p.waitListening(23456)) << p.stderrText();
    EXPECT_EQ(httpRequest(23456, http::verb::get, "/ping").body(), "pong");
  }
}

TEST(ClientStart, MissingOrBrokenDeploymentStopsWithOneLine) {
  const fs::path broken = fs::path(::testing::TempDir()) / ("broken-deployment-" + std::to_string(::getpid()) + ".json");
  { std::ofstream(broken) << "{ not json"; }
  // One path does not exist and the other holds text that is not JSON. Both must end alike: status
  // 1 and a single line on standard error naming the file, before dll.log is created.
  for (const fs::path& file : {fs::path("/nonexistent/deployment.json"), broken}) {
    ClientProcess p({"-port", std::to_string(freePort())}, file.string());
    EXPECT_EQ(p.wait(), 1);
    const std::string err = p.stderrText();
    EXPECT_NE(err.find(file.string()), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(p.dir() / "dll.log"));
  }
  fs::remove(broken);
}

}  // namespace
}  // namespace tavrel
