/*
 * Exercises the client over real loopback sockets and checks what the peer receives, what the
 * handler is told and what is logged. In the single-threaded tests the peer is either a plain
 * socket or a coroutine spawned on the same io_context before run(), which drives both ends until
 * no work is left; the Recorder can then be read without a lock. The thread-pool test runs its own
 * threads and guards its results with a mutex. The last test covers the buffer pool without any
 * network.
 */
#include "pkg/wirelace/client/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "pkg/base/clock.hpp"

namespace tavrel::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

// Runs `task` to completion on a fresh io_context.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // Rethrowing lets the exception leave through io.run() and fail the test, where swallowing it
    // would leave `out` empty for the dereference below.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  // A context that ran out of work stays stopped. Without the restart, a second run() on the same
  // context would return at once with no result, as in the tests that dial twice.
  io.restart();
  return std::move(*out);
}

// Keeps what the callbacks were given. Reasons and messages arrive as views, so they are copied
// into strings. `onConnect` lets a test act on the connection from inside the callback, while the
// dial is still running.
struct Recorder final : connection::Handler {
  std::vector<std::string> closes;
  std::vector<std::string> messages;
  int connects = 0;
  std::function<void(connection::Connection&)> onConnect;
  void OnClose(connection::Connection&, std::string_view reason) override { closes.emplace_back(reason); }
  void OnConnect(connection::Connection& c) override {
    ++connects;
    if (onConnect) onConnect(c);
  }
  void OnMessage(connection::Connection&, std::string_view b) override { messages.emplace_back(b); }
};

encrypt::MethodPtr aes256() {
  auto [m, err] = encrypt::NewMethodInstance("aes-256-cfb", "test-key-0123456789abcdef-012345", "test-iv-01234567");
  return m;
}

TEST(WirelaceClient, OptionsAndWriteBeforeDial) {
  // The option refuses the empty key, and NewClient hands that error back as it is, without a
  // client.
  auto bad = Client::NewClient("127.0.0.1:1", nullptr, {options::WithPrivateKey("")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "privateKey not be nil");
  auto c = Client::NewClient("127.0.0.1:1", nullptr,
                             {nullptr, options::WithPrivateKey("k"), options::WithPublicKey("iv"), options::WithTimeout(2s)});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->options().PrivateKey, "k");
  EXPECT_EQ(c->options().PublicKey, "iv");
  EXPECT_EQ(c->options().Timeout, std::chrono::steady_clock::duration(2s));
  auto w = c->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "not dial to server");
  // The two result types read in opposite ways: a false Result is a failure, while a false
  // MaybeError means there was no error. Closing a client that was never dialled thus succeeds.
  EXPECT_FALSE(c->Close());
}

TEST(WirelaceClient, AddressForms) {
  // These fail in splitHostPort, before a socket is made. "::1:32000" is cut at its last colon,
  // which leaves the host "::1" with colons but no brackets. The twenty nines stop at the fifth
  // digit, where 99999 passes 65535, so the running value cannot overflow.
  const std::pair<std::string, std::string> bad[] = {
      {"::1:32000", "address ::1:32000: too many colons in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:99999999999999999999", "address 127.0.0.1:99999999999999999999: invalid port"},
  };
  asio::io_context io;
  for (const auto& [addr, text] : bad) {
    auto c = Client::NewClient(addr, nullptr);
    auto err = run(io, c->DialUDP());
    ASSERT_TRUE(err) << addr;
    // The prefix carries no address here because the text from splitHostPort already names it;
    // errors from the dial itself are prefixed with the address.
    EXPECT_EQ(err->message(), "dial udp: " + text);
    EXPECT_FALSE(c->conn());
  }
  auto v6 = detail::splitHostPort("[::1]:32000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "::1");
  EXPECT_EQ(v6->second, "32000");
}

TEST(WirelaceClient, UdpSendsOneEncryptedDatagramPerWrite) {
  asio::io_context io;
  // Port 0 makes the system pick a free port. The peer is bound before the client writes, so
  // datagrams wait in its socket buffer until they are read below.
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = peer.local_endpoint().port();
  auto m = aes256();
  auto c = Client::NewClient("127.0.0.1:" + std::to_string(port), nullptr, {options::WithEncryptMethod(m)});
  ASSERT_TRUE(c);
  ASSERT_FALSE(run(io, c->DialUDP()));
  ASSERT_TRUE(c->conn());
  EXPECT_TRUE(c->conn()->isUdp());
  EXPECT_TRUE(c->conn()->isClient());
  const std::vector<std::string> sent = {"first datagram", std::string(1000, 'z'), "x"};
  for (const auto& s : sent) {
    auto n = c->Write(s);
    ASSERT_TRUE(n);
    // Write reports the plain length. CFB adds no padding, so the datagram has that length too,
    // and 1000 bytes stay 1000.
    EXPECT_EQ(*n, s.size());
  }
  for (const auto& s : sent) {
    std::vector<char> buf(4096);
    // One receive takes one datagram, whatever room is left in the buffer, so the sizes show that
    // writes were neither joined nor split. The call blocks: a lost datagram would hang the test.
    const auto n = peer.receive(asio::buffer(buf));
    ASSERT_EQ(n, s.size());
    EXPECT_EQ(*m->Decrypt(std::string_view(buf.data(), n)), s);
  }
  EXPECT_EQ(peer.available(), 0u);
  EXPECT_FALSE(c->Close());
}

TEST(WirelaceClient, ConnectionNumbersAndLiveCount) {
  asio::io_context io;
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(peer.local_endpoint().port());
  // The counter and the connection numbers are shared by the whole process, so the test compares
  // differences and not fixed values. The step of one holds as long as no other connection is made
  // between the two dials.
  const auto before = connection::countConnections();
  auto a = Client::NewClient(addr, nullptr);
  auto b = Client::NewClient(addr, nullptr);
  ASSERT_FALSE(run(io, a->DialUDP()));
  ASSERT_FALSE(run(io, b->DialUDP()));
  EXPECT_GE(a->conn()->connId(), 1);
  EXPECT_EQ(b->conn()->connId(), a->conn()->connId() + 1);
  EXPECT_EQ(connection::countConnections(), before + 2);
  // Close lowers the live count at once, without another run of the context.
  a->Close();
  b->Close();
  EXPECT_EQ(connection::countConnections(), before);
}

TEST(WirelaceClient, CloseTwiceRunsOnCloseOnceAndStopsWrites) {
  asio::io_context io;
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto rec = std::make_shared<Recorder>();
  auto c = Client::NewClient("127.0.0.1:" + std::to_string(peer.local_endpoint().port()), rec);
  ASSERT_FALSE(run(io, c->DialUDP()));
  EXPECT_EQ(rec->connects, 0);  // UDP has no OnConnect
  int onCloseRuns = 0;
  // This hook is separate from the handler's OnClose. Both must fire for the first Close alone, so
  // the recorded reason is "bye" and "again" leaves no trace.
  c->conn()->setOnClose([&] { ++onCloseRuns; });
  EXPECT_FALSE(c->conn()->Close("bye"));
  EXPECT_FALSE(c->conn()->Close("again"));
  EXPECT_EQ(rec->closes, std::vector<std::string>{"bye"});
  EXPECT_EQ(onCloseRuns, 1);
  EXPECT_TRUE(c->conn()->IsClose());
  // Writing to a closed connection succeeds with 0 bytes, unlike writing before a dial, which is
  // an error.
  auto n = c->Write("after close");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// A TCP peer on loopback that sends `toSend`, then either closes or idles.
asio::awaitable<void> peerTask(tcp::acceptor& acc, std::string toSend, bool closeAfter,
                               std::shared_ptr<tcp::socket>& keep) {
  // The coroutine goes on after the call that made it has returned, so `acc` and `keep`, held by
  // reference, must outlive the run; `toSend` is its own copy. The socket is shared so that `keep`
  // can hold it beyond the coroutine's end.
  auto s = std::make_shared<tcp::socket>(co_await acc.async_accept(asio::use_awaitable));
  if (!toSend.empty()) co_await asio::async_write(*s, asio::buffer(toSend), asio::use_awaitable);
  if (closeAfter) {
    s->shutdown(tcp::socket::shutdown_send);
    s->close();
  } else {
    // Without this the last owner would go away here and close the socket, and the client would
    // see a closed peer in place of silence.
    keep = s;  // stays open and silent
  }
}

TEST(WirelaceClient, TcpPeerCloseGivesClientClose) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::shared_ptr<tcp::socket> keep;
  asio::co_spawn(io, peerTask(acc, "hello over tcp", true, keep), asio::detached);
  auto rec = std::make_shared<Recorder>();
  auto c = Client::NewClient("127.0.0.1:" + std::to_string(acc.local_endpoint().port()), rec);
  ASSERT_FALSE(run(io, c->DialTCP()));  // returns once the loop has ended
  EXPECT_EQ(rec->connects, 1);
  // TCP keeps no message borders, so the text may arrive in several reads; just the joined bytes
  // are compared.
  std::string all;
  for (const auto& m : rec->messages) all += m;
  EXPECT_EQ(all, "hello over tcp");
  EXPECT_EQ(rec->closes, std::vector<std::string>{"client close"});
  EXPECT_TRUE(c->conn()->IsClose());
  EXPECT_FALSE(c->conn()->remoteAddr().empty());
}

TEST(WirelaceClient, TcpIdlePastTimeoutGivesTimeout) {
  // The time-out serves the dial too, so the shrunk wait (60 s nominal, 0.6 s
  // real) stays well above what a loopback dial takes even under sanitizers.
  base::TestClock shrunk(std::chrono::system_clock::now(), 100);
  // Must be in force before the dial, because dialWithin asks base::clock() for its wait when the
  // dial starts.
  base::ScopedClock sc(shrunk);
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::shared_ptr<tcp::socket> keep;
  asio::co_spawn(io, peerTask(acc, "", false, keep), asio::detached);
  auto rec = std::make_shared<Recorder>();
  auto c = Client::NewClient("127.0.0.1:" + std::to_string(acc.local_endpoint().port()), rec,
                             {options::WithTimeout(60s)});
  ASSERT_FALSE(run(io, c->DialTCP()));
  EXPECT_EQ(rec->closes, std::vector<std::string>{"timeout"});
}

// The sample stream is 03 abc 02 de, seven bytes, and must come out as the frames "abc" and "de".
// Its literals are split after each escape because a hex escape takes in all hex digits that
// follow: "\x03abc" would be read as one character.
TEST(WirelaceClient, TcpBytesGoToTheReassemblyBuffer) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::shared_ptr<tcp::socket> keep;
  // Two length-prefixed frames: 1 byte length, then the body.
  asio::co_spawn(io, peerTask(acc, std::string("\x03" "abc" "\x02" "de", 7), true, keep), asio::detached);
  struct Frame final : message::MessageI {
    std::uint32_t len = 0;
    std::string data;
    std::uint32_t GetLength() const override { return len; }
    std::uint32_t HeaderLength() const override { return 1; }
    std::string Marshal() override { return {}; }
    std::uint64_t MsgId() const override { return 0; }
    void SetData(std::string_view p) override { data.append(p); }
  };
  std::vector<std::string> frames;
  // The first callback makes a frame from the header bytes and gives the buffer its length; the
  // second receives the finished frame.
  auto buffer = std::make_shared<message::Buffer>(
      [](std::string_view b) -> errs::Result<std::unique_ptr<message::MessageI>> {
        if (b.empty()) return errs::Error("short");
        auto f = std::make_unique<Frame>();
        // The cast keeps length bytes from 0x80 up at 128 to 255; a signed char would turn them
        // into huge lengths.
        f->len = static_cast<unsigned char>(b[0]);
        return std::unique_ptr<message::MessageI>(std::move(f));
      },
      [&](std::unique_ptr<message::MessageI> m) { frames.push_back(static_cast<Frame&>(*m).data); });
  auto rec = std::make_shared<Recorder>();
  // The buffer has to be in place before the first bytes are handled, and this callback gives the
  // test the connection while DialTCP is still running.
  rec->onConnect = [&](connection::Connection& conn) { conn.setBuffer(buffer); };
  auto c = Client::NewClient("127.0.0.1:" + std::to_string(acc.local_endpoint().port()), rec);
  ASSERT_FALSE(run(io, c->DialTCP()));
  EXPECT_EQ(frames, (std::vector<std::string>{"abc", "de"}));
  // With a buffer set, the bytes go there and not to OnMessage.
  EXPECT_TRUE(rec->messages.empty());
}

TEST(WirelaceClient, FailedEncryptionSendsNothing) {
  asio::io_context io;
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // SM2 refuses an empty text: the only method that can fail on its input.
  auto sm2 = *encrypt::NewMethod("gm-sm2-ecc");
  auto c = Client::NewClient("127.0.0.1:" + std::to_string(peer.local_endpoint().port()), nullptr,
                             {options::WithEncryptMethod(sm2)});
  ASSERT_FALSE(run(io, c->DialUDP()));
  // Capturing starts after the dial, so the log holds what Write alone produces.
  testing::internal::CaptureStderr();
  auto n = c->Write("");
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(n);
  EXPECT_NE(logged.find("[ERROR] encrypt failed"), std::string::npos) << logged;
  EXPECT_EQ(peer.available(), 0u);
}

TEST(WirelaceClient, UndecryptableBytesAreDroppedAndReadingGoesOn) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto [sm4, err] = encrypt::NewMethodInstance("gm-sm4-cbc", "k", "i");
  const std::string good = *sm4->Encrypt("after the garbage");
  // co_spawn keeps the lambda alive, but its captures are references: `acc` and `good` have to
  // last until run() returns.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await acc.async_accept(asio::use_awaitable);
        // The client says "ready" once its read is pending, so the garbage and
        // the good block arrive as two reads.
        std::string ready(16, '\0');
        // The 5 bytes of "ready" are padded to one 16-byte block, so reading 16 bytes takes the
        // whole message.
        co_await asio::async_read(s, asio::buffer(ready), asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer(std::string("12345")), asio::use_awaitable);  // not whole blocks
        // The pause lets the client read the garbage by itself. Joined in one read, 5 bytes and
        // the 32 of the good text (17 padded to two blocks) would make 37, which is no whole
        // number of blocks, and the good text would be lost too.
        asio::steady_timer t(s.get_executor(), 50ms);
        co_await t.async_wait(asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer(good), asio::use_awaitable);
        s.close();
      },
      asio::detached);
  auto rec = std::make_shared<Recorder>();
  rec->onConnect = [](connection::Connection& conn) { conn.Write("ready"); };
  auto c = Client::NewClient("127.0.0.1:" + std::to_string(acc.local_endpoint().port()), rec,
                             {options::WithEncryptMethod(sm4)});
  testing::internal::CaptureStderr();
  ASSERT_FALSE(run(io, c->DialTCP()));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[ERROR] decrypt failed"), std::string::npos) << logged;
  EXPECT_EQ(rec->messages, std::vector<std::string>{"after the garbage"});
  EXPECT_EQ(rec->closes, std::vector<std::string>{"client close"});
}

TEST(WirelaceClient, RefusedTcpDialFails) {
  asio::io_context io;
  // Binding and then closing yields a port number that was free a moment ago, so the dial is
  // refused.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  acc.close();  // nothing listens there any more
  auto c = Client::NewClient("127.0.0.1:" + std::to_string(port), nullptr);
  auto err = run(io, c->DialTCP());
  ASSERT_TRUE(err);
  // Just the prefix is checked, since the system's wording for a refusal differs between
  // platforms.
  EXPECT_TRUE(err->contains("dial tcp 127.0.0.1:")) << err->message();
  EXPECT_FALSE(c->conn());
}

// Dials that each end: on a pool of several threads the dial's strand and the
// dialling task run on different threads, so a numeric address can be dialled
// before the task waits for the outcome. TAVREL_SOAK=1 runs 10,000 of them.
TEST(WirelaceClient, EveryDialOnAThreadPoolEnds) {
  // Setting the variable to anything, even 0, selects the long run.
  const int dials = std::getenv("TAVREL_SOAK") ? 10000 : 1000;
  constexpr int threads = 4;
  constexpr int inFlight = 8;
  asio::io_context io;
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.listen(asio::socket_base::max_listen_connections);
  const std::string udpAddr = "127.0.0.1:" + std::to_string(peer.local_endpoint().port());
  const std::string tcpAddr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());

  std::mutex m;
  std::condition_variable cv;
  int ended = 0;
  std::vector<std::string> failures;
  std::atomic<int> next{0};
  // Each worker dials one after the other; half of the dials are TCP, closed
  // by the peer at once so DialTCP returns.
  auto worker = [&]() -> asio::awaitable<void> {
    // The atomic counter gives each number to one worker. Even numbers dial UDP and odd ones TCP,
    // so 1000 dials make 500 of each. Workers stop on drawing a number past the end.
    for (int i = next++; i < dials; i = next++) {
      auto c = Client::NewClient(i % 2 ? tcpAddr : udpAddr, nullptr);
      errs::MaybeError err;
      if (i % 2) {
        err = co_await c->DialTCP();
      } else {
        err = co_await c->DialUDP();
      }
      if (!err) c->Close();
      // Locked after the last co_await of the round: a coroutine may resume on another thread, and
      // a mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(m);
      if (err) failures.push_back(err->message());
      ++ended;
      cv.notify_all();
    }
  };
  auto closer = [&]() -> asio::awaitable<void> {
    for (;;) {
      // as_tuple returns the error as a value, so a failed accept ends the loop instead of
      // throwing.
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      s.close();
    }
  };
  asio::co_spawn(io, closer(), asio::detached);
  for (int i = 0; i < inFlight; ++i) asio::co_spawn(io, worker(), asio::detached);
  // Keeps the pool threads inside io.run() even when no work is pending, which is why io.stop() is
  // needed to end them.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });

  std::unique_lock lock(m);
  // Only a cut-off for a broken build: every dial here ends within
  // milliseconds, and a lost wake-up never ends.
  const bool allEnded = cv.wait_for(lock, 120s, [&] { return ended == dials; });
  const int endedNow = ended;
  // Released before the join: a worker waiting for this mutex could not leave its handler, and its
  // thread would never finish.
  lock.unlock();
  io.stop();
  for (auto& t : pool) t.join();
  EXPECT_TRUE(allEnded) << endedNow << " of " << dials << " dials ended";
  // The streamed text is evaluated just when the check fails, so front() is not called on an empty
  // vector. The threads are joined by now, so no lock is needed.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

TEST(BytePoolTest, BoundedAndLengthChecked) {
  // Room for two buffers of 16 bytes. Get on an empty pool still hands out a full-length buffer,
  // so the limit bounds what is stored, not what is in use.
  connection::BytePool pool(2, 16);
  auto a = pool.Get();
  EXPECT_EQ(a.size(), 16u);
  pool.Put(std::vector<char>(8));  // wrong length: dropped
  EXPECT_EQ(pool.size(), 0u);
  pool.Put(std::move(a));
  pool.Put(std::vector<char>(16));
  pool.Put(std::vector<char>(16));  // full: dropped
  EXPECT_EQ(pool.size(), 2u);
  // Taking a stored buffer lowers the count from 2 to 1.
  EXPECT_EQ(pool.Get().size(), 16u);
  EXPECT_EQ(pool.size(), 1u);
}

}  // namespace
}  // namespace tavrel::client
