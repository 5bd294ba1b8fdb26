// The reassembly of the control channel takes bytes straight off the wire:
// whatever they are and however the reads cut them, it must deliver the same
// frames as when fed in one piece, keep every body exactly as long as its
// header says (never above 2 MiB), stay within its bounds, and deliver
// nothing after a fault.
//
// Input: byte 0 bit 0 switches id validation on; bytes 0-1 seed the chunk
// sizes (1 to 64 bytes); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "client-api/internal/clients/control_frame.hpp"

namespace {

using namespace tavrel;

struct Run {
  std::vector<std::tuple<std::uint64_t, std::uint8_t, std::string>> frames;
  std::vector<std::string> faults;
  bool deliveredAfterFault = false;
  clients::Buffer buf = clients::newControlBuffer(
      [this](clients::detail::message m) {
        if (m.Data.size() != m.Length || m.Length > clients::kMaxBodyLength || m.Version != 1) __builtin_trap();
        if (!faults.empty()) deliveredAfterFault = true;
        frames.emplace_back(m.Id, m.Type, std::move(m.Data));
      },
      [this](const errs::Error& e) {
        // A header cut short is reported too, and waits for the next read.
        if (e.message() == clients::kErrBufferInvalidIsNil || e.message() == clients::kErrBufferInvalidHeader) return;
        faults.push_back(e.message());
      });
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
    if (cut.buf.buffered() > message::Buffer::kMaxUnparsed + clients::kHeaderLength) __builtin_trap();
  }
  if (whole.frames != cut.frames || whole.faults != cut.faults || whole.buf.hasError() != cut.buf.hasError())
    __builtin_trap();
  if (whole.deliveredAfterFault || cut.deliveredAfterFault) __builtin_trap();
  // A stream that broke holds nothing more.
  if (whole.buf.hasError() && whole.buf.buffered() != 0) __builtin_trap();
  return 0;
}
