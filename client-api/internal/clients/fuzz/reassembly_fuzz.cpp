// The reassembly buffer takes bytes straight off the wire: whatever they are
// and however they are cut into chunks, it must deliver the same frames as
// when fed in one piece, keep bodies exactly as long as their headers say,
// and stay within its bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/wirelace/message/message.hpp"

namespace {

using namespace tavrel;

// Test framing: magic 0xA5, id (8 bytes), length (4 bytes); bodies of at most 64 KiB.
constexpr std::uint32_t kHeader = 13;
constexpr std::uint32_t kMaxBody = 64 * 1024;
constexpr std::string_view kShort = "short";

struct Frame final : message::MessageI {
  std::uint64_t id = 0;
  std::uint32_t len = 0;
  std::string data;
  std::uint32_t GetLength() const override { return len; }
  std::uint32_t HeaderLength() const override { return kHeader; }
  std::string Marshal() override { return {}; }
  std::uint64_t MsgId() const override { return id; }
  void SetData(std::string_view p) override { data.append(p); }
};

errs::Result<std::unique_ptr<message::MessageI>> parse(std::string_view b) {
  if (b.empty()) return errs::Error(std::string(kShort));
  if (static_cast<unsigned char>(b[0]) != 0xA5) return errs::Error("bad start");
  if (b.size() < kHeader) return errs::Error(std::string(kShort));
  auto f = std::make_unique<Frame>();
  for (int i = 1; i <= 8; ++i) f->id = (f->id << 8) | static_cast<unsigned char>(b[i]);
  for (int i = 9; i <= 12; ++i) f->len = (f->len << 8) | static_cast<unsigned char>(b[i]);
  if (f->len > kMaxBody) return errs::Error("too long");
  return std::unique_ptr<message::MessageI>(std::move(f));
}

struct Run {
  std::vector<std::pair<std::uint64_t, std::string>> frames;
  std::vector<std::string> faults;
  message::Buffer buf{parse,
                      [this](std::unique_ptr<message::MessageI> m) {
                        auto& f = static_cast<Frame&>(*m);
                        if (f.data.size() != f.len) __builtin_trap();
                        frames.emplace_back(f.id, std::move(f.data));
                      },
                      [this](const errs::Error& e) {
                        if (e.message() != kShort) faults.push_back(e.message());
                      },
                      [](const errs::Error& e) { return e.message() == kShort; }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool validate = data[0] & 1;
  std::uint32_t seed = data[0] | (data[1] << 8);
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  Run whole, cut;
  whole.buf.OptValidateId = cut.buf.OptValidateId = validate;
  whole.buf.Write(stream);
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = 1 + (seed >> 16) % 64;
    cut.buf.Write(stream.substr(at, n));
    at += n;
    if (cut.buf.buffered() > message::Buffer::kMaxUnparsed + kHeader) __builtin_trap();
  }
  if (whole.frames != cut.frames || whole.faults != cut.faults || whole.buf.hasError() != cut.buf.hasError())
    __builtin_trap();
  return 0;
}
