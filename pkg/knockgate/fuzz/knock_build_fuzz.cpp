// The sidecar builds its knock from what the host and the settings say: the
// device serial, host name and OS texts, the addresses, the port, anything a
// deployment or a local user can make odd. Building must never crash, the
// packet's size stays within what its body's JSON text needs, and the
// receiver's own reader takes the packet back: the same JSON text, the same
// record (as the text reads), the same time and nonce as sent, or exactly the
// check a missing device id or address fails.
//
// Input (FuzzedDataProvider): the method (none, aes-256-cfb, gm-sm4-cbc,
// raw), then each field of the body; an address is 0, 4 or 16 raw bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/knockgate/fuzz/fuzz_methods.hpp"
#include "pkg/knockgate/packet.hpp"

namespace {

using namespace tavrel;

using knockgate::fuzz::methodFor;

knockgate::IP address(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 1: return knockgate::IP::FromBytes(in.ConsumeBytesAsString(4));
    case 2: return knockgate::IP::FromBytes(in.ConsumeBytesAsString(16));
    default: return {};
  }
}

bool validUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto* method = methodFor(in.ConsumeIntegral<std::uint8_t>());
  knockgate::Body body;
  body.ClientDeviceId = in.ConsumeRandomLengthString(256);
  body.ClientPublicIP = address(in);
  body.ServerPublicIP = address(in);
  body.Name = in.ConsumeRandomLengthString(256);
  body.Os = in.ConsumeRandomLengthString(256);
  body.Version = in.ConsumeRandomLengthString(64);
  body.Sn = in.ConsumeRandomLengthString(256);
  body.Port = in.ConsumeIntegral<std::int32_t>();
  body.Info = in.ConsumeRandomLengthString(256);
  body.HwInfo = in.ConsumeRemainingBytesAsString();

  auto packet = knockgate::NewPacket(body, method);
  if (!packet) return 0;
  const std::string json = knockgate::detail::bodyJSON(body);
  // Header, digest, time and nonce, the JSON text, and at most one block of padding.
  if (packet->size() > knockgate::kHeaderLen + knockgate::kDigestLen + knockgate::kTimeNonceLen + json.size() + 16)
    __builtin_trap();
  std::string wire = *packet;
  if (method) {
    auto outer = method->Encrypt(*packet);
    if (!outer) __builtin_trap();
    wire = std::move(*outer);
  }

  // A day either way: the time check holds for a packet made just now.
  auto k = knockgate::ParseKnock(wire, method, knockgate::KnockCheck{std::chrono::seconds(86400)});
  if (!k) {
    const std::string& why = k.error().message();
    const bool expected = (body.ClientDeviceId.empty() && why == knockgate::ErrDeviceId) ||
                          (body.ClientPublicIP.empty() && why == knockgate::ErrClientIPEmpty) ||
                          (body.ServerPublicIP.empty() && why == knockgate::ErrServerIPEmpty);
    // A device id that the JSON text cannot carry reads back empty, and so on:
    // whatever else fails, the reader reads the text the sender wrote.
    auto asRead = knockgate::detail::bodyFromJSON(json);
    const bool readsEmpty = asRead && ((asRead->ClientDeviceId.empty() && why == knockgate::ErrDeviceId) ||
                                       (asRead->ClientPublicIP.empty() && why == knockgate::ErrClientIPEmpty) ||
                                       (asRead->ServerPublicIP.empty() && why == knockgate::ErrServerIPEmpty));
    if (!expected && !readsEmpty) __builtin_trap();
    return 0;
  }
  if (k->json != json || k->methodId != (method ? method->Method() : 0)) __builtin_trap();
  auto again = knockgate::detail::bodyFromJSON(json);
  if (!again || !(*again == k->body)) __builtin_trap();
  // Texts that are valid UTF-8 arrive unchanged.
  for (auto [sent, got] : {std::pair{&body.ClientDeviceId, &k->body.ClientDeviceId}, std::pair{&body.Name, &k->body.Name},
                           std::pair{&body.Os, &k->body.Os}, std::pair{&body.Sn, &k->body.Sn},
                           std::pair{&body.Info, &k->body.Info}, std::pair{&body.HwInfo, &k->body.HwInfo}})
    if (validUtf8(*sent) && *sent != *got) __builtin_trap();
  if (body.Port != k->body.Port || body.ClientPublicIP.String() != k->body.ClientPublicIP.String() ||
      body.ServerPublicIP.String() != k->body.ServerPublicIP.String())
    __builtin_trap();
  return 0;
}
