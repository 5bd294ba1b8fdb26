#include "client-api/main/startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "client-api/internal/hander/http.hpp"
#include "client-api/internal/hander/ws.hpp"
#include "client-api/internal/middleware/middleware.hpp"
#include "client-api/main/options.hpp"
#include "client-api/utils/aes/aes.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/glog/rotating_writer.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/certificateBuilder/certificate_builder.hpp"

#ifndef TAVREL_SDK_VERSION
#define TAVREL_SDK_VERSION "0000000000000000000000000000000000000000"
#endif

namespace tavrel::main {
namespace {

using glog::Glog;
using middleware::stderrLine;

constexpr const char* SDK_VERSION = TAVREL_SDK_VERSION;
constexpr const char* accessLogName = "access.log";
// Request handlers that wait on the controller or touch files run on a pool
// of their own: a few threads keep one slow TLS handshake or file write from
// stalling the others, and none of them holds the sockets' thread.
constexpr unsigned workThreads = 4;
constexpr std::size_t connectionThreads = 2;

// A fault of the guarded start-up steps.
struct StartupFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool validKeyPair(const std::string& certPem, const std::string& keyPem) {
  if (certPem.empty() || keyPem.empty()) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())),
                                                     BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                    BIO_free);
  if (!certBio || !keyBio) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

const char* signalDescription(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

// Everything the engine needs lives as long as the process.
struct Service {
  // The connections (HTTP, websocket reads and writes, requests answered
  // from memory), taken in turn, each io_context on one thread of its own: a
  // hand-off between the stages of a request then stays on its thread
  // instead of waking another one for each step, which cost several times
  // the request's own work, while sessions still spread over the cores. The
  // first one also accepts (and takes the signals), so that accepting keeps
  // pace with serving: a listener of its own would take new connections
  // faster than they are read and, near the descriptor limit, close them as
  // connections still waiting for their request.
  asio::io_context ioc{1};
  std::array<asio::io_context, connectionThreads - 1> connections{{asio::io_context{1}}};
  // Request tasks that may block or wait (see Context::pool()).
  asio::io_context work;
  asio::signal_set signals{ioc};
  std::unique_ptr<middleware::Engine> engine;
};

// Start-up steps under the guard; throws StartupFault (or any fault).
void startGuarded(Service& service) {
  auto cert = certificateBuilder::CreateCert({"localhost"});
  if (!cert) {
    Glog.Error("{}", cert.error().message());
    throw StartupFault("证书创建失败" + cert.error().message());
  }
  // The pair is only checked: the control channel, not this service, presents it.
  if (!validKeyPair(certificateBuilder::certPEMBytes(), certificateBuilder::keyPEMBytes()))
    throw StartupFault("创建证书失败");
  Glog.Info("证书创建成功");
  Glog.Debug("begin");
  Glog.Info("SDK VERSION:{}", SDK_VERSION);

  service.signals.add(SIGINT);
  service.signals.add(SIGTERM);
  service.signals.async_wait([](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    Glog.Info("捕获到中断信号[{}]，安全退出...", signalDescription(signo));
    glog::flush();
    std::_Exit(0);
  });

  const int accessLog = ::open(accessLogName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (accessLog < 0) throw StartupFault(fmt::format("open {}: {}", accessLogName, std::strerror(errno)));
  ::close(accessLog);
  // Any local process can add lines to it, so it is bounded the way dll.log is.
  auto accessLogWriter = std::make_shared<glog::RotatingWriter>(glog::RotateOptions{.file = accessLogName});

  service.engine = std::make_unique<middleware::Engine>(std::move(accessLogWriter));
  auto& engine = *service.engine;
  engine.setWorkExecutor(service.work.get_executor());
  std::vector<asio::any_io_executor> connections{service.ioc.get_executor()};
  for (auto& ioc : service.connections) connections.push_back(ioc.get_executor());
  engine.setConnectionExecutors(std::move(connections));
  engine.Use(middleware::LoopbackHost);
  engine.Use(middleware::Cors);
  engine.Use(middleware::LoggerMiddleware);
  engine.GET("/ping", [](middleware::Context& c) -> asio::awaitable<void> {
    Glog.Debug("pong");
    c.response().set(beast::http::field::content_type, "text/plain; charset=utf-8");
    c.response().body() = "pong";
    co_return;
  });
  engine.GET("/ticker", hander::GetClientTicker);
  engine.GET("/dll", hander::WssHandler);
}

}  // namespace

int run(int argc, const char* const* argv) {
#ifdef __GLIBC__
  // Buffers of a large message go back to the system as soon as they are
  // freed, so a peer that sent one leaves the process near its idle size. A
  // fixed threshold also keeps glibc from raising it after such a free,
  // which would keep later large buffers in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // The parse of a large message makes millions of small blocks. Freed in a
  // thread's own arena, they stay resident at the top of its heap even after
  // malloc_trim; in the one main arena the trim after such a message gives
  // them all back. A handful of service threads do not contend for it.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  auto parsed = parseOptions(argc, argv);
  if (auto* refused = std::get_if<OptionError>(&parsed)) {
    std::fputs(refused->text.c_str(), stderr);
    return refused->status;
  }
  auto port = std::get<Options>(parsed).port;

  const auto settingsPath = deployment::defaultPath(argc > 0 ? argv[0] : "client");
  auto settings = deployment::load(settingsPath);
  if (!settings) {
    std::fprintf(stderr, "client: %s\n", settings.error().message().c_str());
    return 1;
  }
  aes::setIVDefaultValue(settings->aesDefaultIv);
  certificateBuilder::setCaPEMBytes(settings->caPem);
  deployment::setCurrent(std::move(*settings));

  if (auto e = glog::init(".")) {
    std::fprintf(stderr, "client: %s\n", e->message().c_str());
    return 1;
  }

  static Service service;  // lives until the process ends; never torn down
  try {
    startGuarded(service);
  } catch (const std::exception& fault) {
    Glog.Error("[recover main]: {}", fault.what());
    return 0;
  }

  if (port < 1) port = defaultPort;
  Glog.Info("local service listening on 127.0.0.1:{}", port);
  if (auto e = service.engine->Listen(service.ioc, fmt::format("127.0.0.1:{}", port))) {
    stderrLine(e->message());
    glog::flush();
    std::_Exit(1);
  }

  const auto runGuarded = [](asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& fault) {
        stderrLine(std::string("io: ") + fault.what());
      }
    }
  };
  // These wait for connections and tasks while none is open.
  auto keepWorking = asio::make_work_guard(service.work);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepServing;
  std::vector<std::thread> threads;
  for (auto& ioc : service.connections) {
    keepServing.push_back(asio::make_work_guard(ioc));
    threads.emplace_back([&] { runGuarded(ioc); });
  }
  for (unsigned i = 0; i < workThreads; ++i) threads.emplace_back([&] { runGuarded(service.work); });
  runGuarded(service.ioc);
  // Nothing is accepted any more: the other connections and what the pool
  // still holds (timers of a session) end with the process.
  keepServing.clear();
  keepWorking.reset();
  for (auto& ioc : service.connections) ioc.stop();
  service.work.stop();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace tavrel::main
