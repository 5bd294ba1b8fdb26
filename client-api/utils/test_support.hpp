#pragma once
// Helpers for the sidecar's tests: run a coroutine to its end, and find a
// loopback address of our own for a fixed port so that test runs side by side
// do not meet.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client-api/utils/test_exec.hpp"
#include "pkg/base/asio.hpp"

namespace tavrel::testsupport {

// Runs `a` on a fresh io_context until it completes; rethrows its fault.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr fault;
  auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { fault = e; });
  io.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

// Runs `a` on a fresh io_context served by `threads` threads until it and
// every task it started have completed; rethrows its fault. Work that is not
// safe on a multi-threaded pool shows here (and under the sanitizers).
template <class T>
T runOnPool(int threads, asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr fault;
  auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { fault = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

// What `read()` returns once it holds `text`, or as it is after 30 s: a
// program's log lines reach its file from its log thread, a little after
// they were logged.
template <class Read>
std::string readUntilHolds(Read read, const std::string& text) {
  std::string now = read();
  for (int i = 0; i < 3000 && now.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = read();
  }
  return now;
}

// Opens `socket` bound to 127.0.0.<x>:<port> for the first x from `first` on
// that is free, and returns the address text.
template <class Socket, class Protocol>
std::string bindLoopback(Socket& socket, Protocol protocol, unsigned short port, int first) {
  for (int x = first; x < first + 40 && x < 255; ++x) {
    const auto ip = asio::ip::make_address_v4("127.0.0." + std::to_string(x));
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(protocol, ec);
    if (ec) continue;
    socket.bind({ip, port}, ec);
    if (!ec) return ip.to_string();
  }
  throw std::runtime_error("no free loopback address for port " + std::to_string(port));
}

// A TCP port on 127.0.0.1 for a server that a test starts itself (a program
// that takes its port as an option). Asking the kernel for a free port and
// closing it again lets another test, or an outgoing connection, take it
// before the server binds; so the port comes from below the kernel's own
// range (32768 on) and is held by a lock file for the rest of this process,
// which every test process running side by side respects.
inline unsigned short reservePort() {
  static std::mutex m;
  static std::vector<int> held;  // the lock files, open until the process ends
  std::lock_guard lock(m);
  const std::string dir = "/tmp/tavrel-test-ports";
  ::mkdir(dir.c_str(), 0777);
  const unsigned start = 20000 + static_cast<unsigned>(::getpid()) % 10000;
  for (unsigned i = 0; i < 10000; ++i) {
    const auto port = static_cast<unsigned short>(20000 + (start - 20000 + i) % 10000);
    if (port == 23456) continue;  // the program's default port
    const int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) {  // something outside the tests uses it
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    return port;
  }
  throw std::runtime_error("no free port to reserve");
}

}  // namespace tavrel::testsupport
