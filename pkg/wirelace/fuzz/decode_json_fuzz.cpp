// Controller replies are untrusted: decoding, the converters and re-encoding
// must never crash, and re-encoding must be stable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/wirelace/utils/maps/maps.hpp"

namespace {

using namespace tavrel;

void touch(const types::Any& v) {
  (void)types::Int(v);
  (void)types::Int8(v);
  (void)types::Int32(v);
  (void)types::Int64(v);
  (void)types::Bool(v);
  (void)types::String(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  touch(types::Any(in));
  touch(types::Any(types::ByteString{std::string(in)}));

  auto m = maps::DecodeJSON(in);
  if (!m || m->IsNull()) return 0;
  for (const auto& [key, value] : *m->entries()) {
    touch(value);
    (void)m->GetMap(key).Len();
    for (const auto& e : m->GetSlice(key)) touch(e);
  }
  // Encoding a decoded map and decoding it again gives the same text from
  // the second round on (the first may normalise, e.g. -0 read back as 0).
  const std::string once = m->AsJSON();
  if (once.empty()) __builtin_trap();  // every decoded value has a JSON form
  auto again = maps::DecodeJSON(once);
  if (!again) __builtin_trap();
  const std::string twice = again->AsJSON();
  auto third = maps::DecodeJSON(twice);
  if (!third || third->AsJSON() != twice) __builtin_trap();
  return 0;
}
