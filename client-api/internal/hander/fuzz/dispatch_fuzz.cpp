// The page's requests reach every branch through dispatch(), and what a
// branch hands on to the page comes from the controller's replies. Here a
// request names a method of the real table with a fuzzed body, and every
// frame the branch writes to the controller is answered by a stand-in peer
// with fuzzed bytes (read through the real frame reader, login and method
// replies alike). Nothing reaches the network: the methods that resolve
// names, knock or probe addresses (ServerAuth, ServerSYNC, GatewayPing) are
// left out; the deployment names no public-address service, so the access
// log report asks none; the saved list lives in a scratch file. UserLogout
// is left out too: it ends the process by design.
//
// Input, as FuzzedDataProvider reads it: the method (an integer, from the
// end), the body text, then one answer per frame written: a flag byte (bit 0:
// a well-formed reply frame of the type the request expects around the next
// text, bit 1: a ping frame before it; bit 0 clear: the next text as raw
// bytes).
// For any input: nothing crashes, the branch ends, and its reply, with the
// code setCode gives, encodes to JSON that a strict parser reads back with the
// request's method and reqId.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client-api/internal/clients/control_conn.hpp"
#include "client-api/internal/hander/dispatcher.hpp"
#include "client-api/internal/model/servers.hpp"
#include "client-api/utils/deployment/deployment.hpp"
#include "client-api/utils/glog/glog.hpp"

namespace {

using namespace tavrel;

FuzzedDataProvider* input = nullptr;  // the current input, for the peer

std::string frame(std::uint8_t type, std::uint64_t id, std::string_view data) {
  std::string f(1, '\x01');
  for (int i = 7; i >= 0; --i) f += static_cast<char>(id >> (8 * i));
  f += static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(data.size());
  for (int i = 3; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
  f += data;
  return f;
}

// Answers a written frame: its type byte is at offset 9 of the wire form.
std::string answer(std::string_view sent) {
  if (!input || input->remaining_bytes() == 0) return {};
  const auto flags = input->ConsumeIntegral<std::uint8_t>();
  std::string text = input->ConsumeRandomLengthString(1 << 16);
  if (!(flags & 1)) return text;
  const std::uint8_t sentType = sent.size() > 9 ? static_cast<std::uint8_t>(sent[9]) : 0;
  const std::uint8_t type = sentType == clients::kTypeLogin ? clients::kTypeLoginReply : clients::kTypeMethod;
  std::string out;
  if (flags & 2) out += frame(clients::kTypePing, 1, "{}");  // a ping first, which the reader skips
  out += frame(type, 7, text);
  return out;
}

std::string scratchDir() {
  const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  return base + "/tavrel-fuzz-dispatch-" + std::to_string(::getpid());
}

struct Setup {
  std::string dir = scratchDir();
  std::vector<std::string_view> methods;
  Setup() {
    std::filesystem::create_directories(dir);
    glog::setLevel(glog::Level::Panic);
    // Some branches print their failures on standard output as well; libFuzzer
    // reports on standard error, and a CI log of those lines helps nobody.
    if (!std::freopen("/dev/null", "w", stdout)) std::perror("/dev/null");
    // Throwaway settings for fuzzing only; no deployment uses them. No
    // public-address service: nothing may leave this machine.
    deployment::Settings s;
    s.channelKey = std::string(24, 'k');
    s.channelIv = std::string(16, 'v');
    s.knockKey = std::string(32, 'f');
    s.aesDefaultIv = std::string(16, 'w');
    deployment::setCurrent(s);
    clients::detail::setStubPeerForTest(answer);
    const std::set<std::string_view> leftOut{"ServerAuth", "ServerSYNC", "GatewayPing", "UserLogout"};
    for (const auto& route : hander::methodTable())
      if (!leftOut.contains(route.method)) methods.push_back(route.method);
  }
  ~Setup() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};
Setup setup;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  FuzzedDataProvider in(data, size);
  input = &in;
  // Every input starts from an empty saved list in memory and on disk.
  const auto file = std::filesystem::path(setup.dir) / "servers";
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  model::detail::resetServersForTest(file);

  hander::WssReqMsg req;
  req.Method = std::string(setup.methods[in.ConsumeIntegral<std::uint8_t>() % setup.methods.size()]);
  req.ReqId = "fuzz-1";
  req.Body = in.ConsumeRandomLengthString(1 << 16);

  asio::io_context ioc;
  hander::Resp resp;
  bool finished = false;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> {
        co_await hander::dispatch(req, resp);
        finished = true;
      },
      asio::detached);
  ioc.run();
  input = nullptr;
  if (!finished) __builtin_trap();  // a branch that never ends leaves the page waiting

  hander::setCode(resp);
  const std::string json = hander::encodeReply(hander::WssRespMsg{req.Method, resp, req.ReqId});
  const auto back = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (back.is_discarded() || back["method"] != req.Method || back["reqId"] != req.ReqId) __builtin_trap();
  return 0;
}
