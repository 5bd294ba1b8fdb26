// The controller's answer is read by feeding the bytes of the connection to
// the control buffer and taking the first frame that is not a ping; its body
// is then read as a loose map. For any bytes: every frame delivered is
// exactly the piece of the stream it came from (marshalling it gives those
// bytes back), and the body of the answer reads without a crash. And any
// JSON value written as a frame body reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client-api/internal/clients/control_frame.hpp"
#include "pkg/wirelace/utils/maps/maps.hpp"

namespace {

using namespace tavrel;

void readAnswer(const clients::detail::message& m) {
  auto body = maps::DecodeJSON(m.Data);
  if (!body) return;
  // What the request layer reads from an answer.
  (void)body->GetString("error");
  (void)body->GetInt("code");
  (void)body->GetBool("online");
  auto data = body->GetMap("data");
  for (const auto& e : data.GetSlice("list")) (void)types::String(e);
  (void)data.AsJSON();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);

  std::vector<clients::detail::message> frames;
  auto buffer = clients::newControlBuffer([&](clients::detail::message m) { frames.push_back(std::move(m)); });
  buffer.Write(stream);

  std::size_t at = 0;
  bool answered = false;
  for (auto& m : frames) {
    const bool idWasZero = m.Id == 0;
    std::string bytes = m.Marshal();  // gives an id of 0 a fresh one
    if (idWasZero) bytes.replace(1, 8, std::string(8, '\0'));
    if (stream.substr(at, bytes.size()) != bytes) __builtin_trap();
    at += bytes.size();
    if (!answered && m.Type != clients::kTypePing) {
      answered = true;
      readAnswer(m);
    }
  }

  // Any JSON value as a frame body.
  const auto value = nlohmann::json::parse(stream, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  auto frame = clients::newFrame(clients::kTypeMethod, value);
  const std::string wire = frame.Marshal();
  std::vector<clients::detail::message> back;
  auto reader = clients::newControlBuffer([&](clients::detail::message m) { back.push_back(std::move(m)); });
  reader.Write(wire);
  if (frame.Data.size() > clients::kMaxBodyLength) return 0;  // refused by the reader, as a peer would
  if (back.size() != 1 || back[0].Data != frame.Data || back[0].Id != frame.Id) __builtin_trap();
  if (nlohmann::json::parse(back[0].Data, nullptr, false) != value) __builtin_trap();
  return 0;
}
