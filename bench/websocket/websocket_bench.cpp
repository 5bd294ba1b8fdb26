// Requests per second and round-trip times of pipelined DllVersion requests
// over the encrypted websocket, first against the real `client`, then against
// a bare Beast echo server that does the same envelope work (Base64, AES,
// JSON in and out) and nothing else. The ratio shows what the session, the
// dispatcher, the per-request tasks, the reply queue and the logging cost.
//
//   websocket_bench [--connections N] [--requests N] [--depth N] [--client PATH]
//   websocket_bench --session OUT [--client PATH]
//
// --session drives one fixed session, a request at a time, and copies the
// client's dll.log to OUT, so that two builds' logs can be compared line by
// line (bench/websocket/compare_session_log.sh).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/channel.hpp>
#include <nlohmann/json.hpp>

#include "client-api/internal/hander/envelope.hpp"
#include "client-api/utils/aes/aes.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "pkg/base/asio.hpp"
#include "client-api/utils/test_exec.hpp"

namespace {

using namespace tavrel;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// With this token an awaited operation yields its error code as the first tuple element instead of
// throwing. The echo server uses it to end quietly when a peer leaves; the driver awaits with
// plain use_awaitable, so its failures surface as exceptions.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

struct Config {
  int connections = 8;
  int requests = 5000;  // per connection
  int depth = 16;       // requests in flight per connection
};

// All fields stay zero when a run matched no reply; main tests perSecond for that before it
// divides.
struct Figures {
  double perSecond = 0;
  double p50us = 0;
  double p99us = 0;
};

// ---- the bare echo server ---------------------------------------------------

asio::awaitable<void> echoSession(tcp::socket socket, hander::ChannelKeys keys) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  auto [aec] = co_await ws.async_accept(asTuple);
  if (aec) co_return;
  for (;;) {
    // A new buffer for each message, because async_read appends to what the buffer already holds.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asTuple);
    if (ec) co_return;
    auto opened = hander::openFrame(beast::buffers_to_string(buffer.data()), keys);
    nlohmann::json req = nlohmann::json::parse(opened.plain, nullptr, false);
    // ordered_json writes the keys in the order they are set here, where plain json would sort
    // them by name.
    nlohmann::ordered_json reply;
    reply["method"] = req.value("method", "");
    reply["data"] = {{"error", ""},
                     {"data", "v1.3.13-20240719"},
                     {"systemMsg", "changed: => tcp_pool_size: 3->10; DNS cached"},
                     {"code", 0}};
    // The driver finds the send time of a request by this id, so it has to come back unchanged.
    reply["reqId"] = req.value("reqId", "");
    auto frame = hander::sealFrame(reply.dump(), keys);
    ws.text(true);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(*frame), asTuple);
    if (wec) co_return;
  }
}

// The acceptor is held by reference and must outlive this coroutine; main keeps it until the pool
// threads have been joined.
asio::awaitable<void> echoAccept(tcp::acceptor& acceptor, hander::ChannelKeys keys) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asTuple);
    if (ec) co_return;
    // Detached, so that accepting goes on while the session runs. A session has only one operation
    // outstanding at a time and needs no strand, even on a pool of several threads.
    asio::co_spawn(acceptor.get_executor(), echoSession(std::move(socket), keys), asio::detached);
  }
}

// ---- the driver -------------------------------------------------------------

struct Connection {
  std::vector<std::string> frames;  // sealed requests, made before timing
  std::vector<double> roundTrips;   // microseconds
};

// Reader and writer share ws, sentAt and window without a lock. The coroutine must therefore be
// spawned on a strand, as run does, since two threads serve its io_context.
asio::awaitable<void> drive(unsigned short port, Connection& conn, int depth, hander::ChannelKeys keys) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<tcp::socket> ws(ex);
  co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/dll", asio::use_awaitable);

  std::unordered_map<std::string, Clock::time_point> sentAt;
  // The channel's buffer counts the requests in flight. With a depth of 16 the first 16 sends
  // complete at once and the 17th waits until the reader has taken an element out for a reply. The
  // depth must be at least 1, or the first request would never leave.
  asio::experimental::channel<void(boost::system::error_code)> window(ex, static_cast<std::size_t>(depth));
  const std::size_t total = conn.frames.size();

  auto reader = [&]() -> asio::awaitable<void> {
    for (std::size_t got = 0; got < total; ++got) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      // Read before decrypting and parsing, so that the driver's own work on this reply is not
      // counted in its round trip.
      const auto now = Clock::now();
      auto opened = hander::openFrame(beast::buffers_to_string(buffer.data()), keys);
      const std::string id = nlohmann::json::parse(opened.plain).value("reqId", "");
      if (auto it = sentAt.find(id); it != sentAt.end()) {
        conn.roundTrips.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
        sentAt.erase(it);
      }
      // Frees one slot for the writer without waiting. It runs for each reply, also for one whose
      // id was not found.
      window.try_receive([](boost::system::error_code) {});
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < total; ++i) {
      // The slot is awaited before the time is taken, so waiting for the window does not count as
      // round trip.
      co_await window.async_send(boost::system::error_code{}, asio::use_awaitable);
      // The key must be spelled exactly like the id that run put into the frame; the address of
      // the Connection keeps the connections apart. It is stored before the write because the
      // reader may handle the reply before the writer resumes.
      sentAt["bench-" + std::to_string(reinterpret_cast<std::uintptr_t>(&conn)) + "-" + std::to_string(i)] =
          Clock::now();
      ws.text(true);
      co_await ws.async_write(asio::buffer(conn.frames[i]), asio::use_awaitable);
    }
  };
  using asio::experimental::awaitable_operators::operator&&;
  // Waits for both halves. If one throws, the other is cancelled and the exception reaches the
  // completion handler in run. Awaiting here also keeps the locals alive that both lambdas capture
  // by reference.
  co_await (reader() && writer());
  beast::error_code ignored;
  ws.next_layer().close(ignored);
}

Figures run(unsigned short port, const Config& cfg, const hander::ChannelKeys& keys) {
  // Sized once and not resized afterwards: the drivers hold references to the elements, and the
  // request ids contain their addresses.
  std::vector<Connection> conns(static_cast<std::size_t>(cfg.connections));
  for (auto& c : conns)
    for (int i = 0; i < cfg.requests; ++i) {
      const std::string id = "bench-" + std::to_string(reinterpret_cast<std::uintptr_t>(&c)) + "-" + std::to_string(i);
      const std::string plain = nlohmann::json{{"method", "DllVersion"}, {"reqId", id}, {"body", "{}"}}.dump();
      c.frames.push_back(*hander::sealFrame(plain, keys));
    }
  asio::io_context io;
  for (auto& c : conns)
    asio::co_spawn(asio::make_strand(io), drive(port, c, cfg.depth, keys), [](std::exception_ptr e) {
      // A failed connection is reported and the others carry on; the round trips it had already
      // recorded still count in the figures.
      if (e) try { std::rethrow_exception(e); } catch (const std::exception& x) { std::fprintf(stderr, "driver: %s\n", x.what()); }
    });
  // Connecting and the websocket handshakes fall inside the measured time, so very small request
  // counts lower the throughput figure.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  // io.run() returns once no driver has work left, so joining the threads marks the end of the
  // run.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& c : conns) all.insert(all.end(), c.roundTrips.begin(), c.roundTrips.end());
  std::sort(all.begin(), all.end());
  Figures f;
  if (all.empty()) return f;
  f.perSecond = static_cast<double>(all.size()) / seconds;
  // Both are picked by index from the sorted samples. For 8 connections x 5000 requests, 40000
  // samples, p50 is element 20000 and p99 is element 39600.
  f.p50us = all[all.size() / 2];
  f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// ---- the scripted session ---------------------------------------------------

std::string readWhole(const fs::path& p) {
  // A file that cannot be opened reads as an empty string. The log polling and processCost both
  // build on that. Reading to the end of the stream also suits /proc files, which report no size.
  std::ifstream in(p, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Sends each request alone and waits for its reply and for its "Reply:" line
// in the log, so that the log's order does not depend on thread timing.
bool scriptedSession(unsigned short port, const hander::ChannelKeys& keys, const fs::path& logFile) {
  struct Step {
    std::string method;
    std::string body;
    bool sealed = true;
  };
  // The list mixes plain calls, a repeated ServerList around an addition, bad arguments, an
  // unknown method and one frame that is sent unsealed.
  const std::vector<Step> steps = {
      {"DllVersion", "{}"},
      {"ServerList", "{}"},
      {"ServerAdd", R"({"ip":"127.0.0.1","port":"65000","desc":"bench"})"},
      {"ServerList", "{}"},
      {"ServerAdd", R"({"ip":"","port":"x"})"},
      {"NoSuchMethod", "{}"},
      {"UNKNOWN", "not base64 at all", false},
      {"CertificateInfo", "{}"},
      {"DllVersion", "{}"},
  };
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/dll");
  // Waits until the log holds `text`: the next step starts only once this
  // one has been logged, whatever the threads' timing.
  const auto waitLogged = [&](const std::string& text) {
    // Gives up after 3000 pauses of 2 ms, at least 6 seconds. The whole log is read again each
    // time.
    for (int i = 0; i < 3000; ++i) {
      if (readWhole(logFile).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fprintf(stderr, "no \"%s\" in the log\n", text.c_str());
    return false;
  };
  int n = 0;
  for (const auto& step : steps) {
    // The number makes each id unique, which waitLogged needs as it searches the whole log: the
    // two DllVersion steps are told apart as session-0 and session-8.
    const std::string id = "session-" + std::to_string(n++);
    const std::string plain = nlohmann::json{{"method", step.method}, {"reqId", id}, {"body", step.body}}.dump();
    ws.text(true);
    ws.write(asio::buffer(step.sealed ? *hander::sealFrame(plain, keys) : step.body));
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto opened = hander::openFrame(beast::buffers_to_string(buffer.data()), keys);
    const auto reply = nlohmann::json::parse(opened.plain, nullptr, false);
    std::printf("%-16s -> %s\n", step.method.c_str(), reply.is_discarded() ? "?" : reply.value("method", "").c_str());
    // An unsealed frame carries no id or method that could be read, so its line is awaited as
    // "Reply: ReqId[] Method[UNKNOWN]".
    const std::string replied = "Reply: ReqId[" + (step.sealed ? id : std::string()) + "] Method[" +
                                (step.sealed ? step.method : std::string("UNKNOWN")) + "]";
    if (!waitLogged(replied)) return false;
  }
  ws.close(websocket::close_code::normal);
  // The closing of the connection is logged too; both lines must be there before the caller ends
  // the client and copies the log.
  return waitLogged("receive ws close signal") && waitLogged("Response: GET /dll");
}

unsigned short freePort() {
  asio::io_context io;
  // Port 0 lets the system pick an unused port. The acceptor closes on return, so that the client
  // can bind that port itself.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool waitListening(unsigned short port, pid_t pid) {
  // Tries to connect up to 3000 times with 10 ms between attempts, about 30 seconds.
  for (int i = 0; i < 3000; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    // Stops waiting early when the child has already ended, for example because execl failed.
    // WNOHANG makes this a mere look, and a child found ended is reaped by it.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// CPU time and context switches of every thread of a process so far, from
// /proc: what the client spends per request, whatever else the machine does.
struct ProcessCost {
  double cpuSeconds = 0;
  long long switches = 0;
};

ProcessCost processCost(pid_t pid) {
  ProcessCost cost;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // With an error code, a process that is gone gives an empty listing and zero cost instead of an
  // exception.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // The name (field 2) may hold spaces: skip past its closing parenthesis.
    // A thread that ended since the listing has no text left to read.
    const std::string stat = readWhole(task.path() / "stat");
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) continue;
    std::istringstream rest(stat.substr(nameEnd + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    // Splitting starts at field 3, so index 11 is field 14 (utime) and index 12 is field 15
    // (stime). At 100 ticks per second, 250 and 50 add 3.0 seconds.
    if (fields.size() > 12) cost.cpuSeconds += (std::stod(fields[11]) + std::stod(fields[12])) / tick;  // utime, stime
    std::istringstream status(readWhole(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        cost.switches += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return cost;
}

void print(const char* name, const Figures& f) {
  std::printf("%-12s %10.0f req/s   p50 %8.1f us   p99 %8.1f us\n", name, f.perSecond, f.p50us, f.p99us);
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  std::string clientBinary = TAVREL_CLIENT_BINARY;
  std::string sessionOut;
  // Options are read in pairs of name and value. A last argument without a value is ignored, and
  // so is an unknown name together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--connections") cfg.connections = v;
    else if (k == "--requests") cfg.requests = v;
    else if (k == "--depth") cfg.depth = v;
    else if (k == "--client") clientBinary = argv[i + 1];
    else if (k == "--session") sessionOut = argv[i + 1];
  }
  const char* env = std::getenv("TAVREL_DEPLOYMENT");
  // A variable that is set but empty counts as unset.
  const std::string deploymentPath = env && *env ? env : TAVREL_DEFAULT_DEPLOYMENT;
  auto settings = deployment::load(deploymentPath);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().message().c_str());
    return 1;
  }
  // The child is given the same deployment path below, so both ends of the channel use the same
  // keys.
  const hander::ChannelKeys keys{settings->channelKey, settings->channelIv};

  // The real client, in a scratch directory so its logs stay out of the way.
  const fs::path dir = fs::temp_directory_path() / ("websocket-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const unsigned short clientPort = freePort();
  // Forked before this process starts any thread, so the child can still change its environment
  // and directory before execl.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The client writes dll.log into its working directory, where the scripted session looks for
    // it. _exit leaves out the exit handlers and stdio buffers inherited from the parent.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::setenv("TAVREL_DEPLOYMENT", deploymentPath.c_str(), 1);
    const std::string port = std::to_string(clientPort);
    testsupport::closeInheritedDescriptorsOnExec();
    ::execl(clientBinary.c_str(), clientBinary.c_str(), "-port", port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!waitListening(clientPort, pid)) {
    std::fprintf(stderr, "client did not start\n");
    return 1;
  }

  if (!sessionOut.empty()) {
    const bool ok = scriptedSession(clientPort, keys, dir / "dll.log");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Copied only after waitpid, when the client has ended and adds no more lines.
    if (ok) fs::copy_file(dir / "dll.log", sessionOut, fs::copy_options::overwrite_existing);
    fs::remove_all(dir);
    return ok ? 0 : 1;
  }

  // The bare echo server on a pool of the same size as the client's.
  asio::io_context echoIo;
  // The acceptor listens from construction on, so connections queue even before a pool thread
  // runs.
  tcp::acceptor acceptor(echoIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short echoPort = acceptor.local_endpoint().port();
  asio::co_spawn(echoIo, echoAccept(acceptor, keys), asio::detached);
  auto guard = asio::make_work_guard(echoIo);
  std::vector<std::thread> echoThreads;
  for (int i = 0; i < 4; ++i) echoThreads.emplace_back([&] { echoIo.run(); });

  std::printf("%d connections x %d DllVersion requests, %d in flight per connection\n", cfg.connections, cfg.requests,
              cfg.depth);
  // Taken after the start-up, so that the difference covers the run and not the loading of the
  // client.
  const ProcessCost before = processCost(pid);
  const Figures client = run(clientPort, cfg, keys);
  const ProcessCost after = processCost(pid);
  const Figures echo = run(echoPort, cfg, keys);
  print("client", client);
  print("bare echo", echo);
  if (echo.perSecond > 0)
    std::printf("client/echo  throughput %.2f   p50 %.2fx   p99 %.2fx\n", client.perSecond / echo.perSecond,
                client.p50us / echo.p50us, client.p99us / echo.p99us);
  // Divides by the requests asked for, not by the replies counted: 2 seconds of CPU over 8 x 5000
  // requests print as 50.0 us/request.
  const double requests = static_cast<double>(cfg.connections) * cfg.requests;
  std::printf("client cost  cpu %.1f us/request   %.2f context switches/request\n",
              (after.cpuSeconds - before.cpuSeconds) * 1e6 / requests,
              static_cast<double>(after.switches - before.switches) / requests);

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The accept loop is still pending, so dropping the guard alone would not end the pool; stop()
  // makes run() return. The threads are joined before the acceptor and the io_context they use are
  // destroyed.
  guard.reset();
  echoIo.stop();
  for (auto& t : echoThreads) t.join();
  fs::remove_all(dir);
  return 0;
}
