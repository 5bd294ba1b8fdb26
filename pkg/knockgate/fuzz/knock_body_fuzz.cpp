// The knock body reader takes the JSON text of a knock from anyone: it must
// never crash, and what it accepts must write back to a text it reads the
// same way again (addresses in their canonical text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/knockgate/pdu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::knockgate;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto ip = IP::Parse(in)) {
    // An address reads back from its own text (an IPv4-mapped IPv6 address
    // as its IPv4 form).
    auto back = IP::Parse(ip->String());
    if (!back || back->String() != ip->String()) __builtin_trap();
  }
  (void)IP::FromBytes(in).String();

  auto body = detail::bodyFromJSON(in);
  if (!body) return 0;
  const std::string once = detail::bodyJSON(*body);
  auto again = detail::bodyFromJSON(once);
  if (!again) __builtin_trap();
  if (detail::bodyJSON(*again) != once) __builtin_trap();
  return 0;
}
