// A receiver reads knocks from anyone: parsing and validating a datagram
// must never crash, with or without the agreed method.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/knockgate/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  // A throwaway key for fuzzing only; no deployment uses it.
  static const auto method = encrypt::NewMethodInstance("aes-256-cfb", std::string(32, 'f'), std::string(16, 'f')).first;
  static const auto sm4 = encrypt::NewMethodInstance("gm-sm4-cbc", std::string(16, 'f'), std::string(16, 'f')).first;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)knockgate::ParseKnock(in, nullptr);
  (void)knockgate::ParseKnock(in, method.get());
  (void)knockgate::ParseKnock(in, sm4.get());
  return 0;
}
