// Every websocket frame is read as Base64 → AES-192-CBC → JSON → request
// envelope, from any local process. Byte 0 of the input chooses what the
// rest is:
//   bit 0 clear: a frame as received;
//   bit 0 set:   an envelope's plain text, which the harness seals first so
//                that fuzzing reaches the JSON and the record behind the
//                cipher.
// For any input: nothing crashes; sealing then opening gives the text back;
// and the reply to whatever method and reqId were read is a frame that opens
// to valid JSON carrying that same method and reqId. A text that does not
// parse as a whole has its method and reqId read by the tolerant scan, each
// within its bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "client-api/internal/hander/dto.hpp"
#include "client-api/internal/hander/envelope.hpp"
#include "client-api/internal/hander/envelope_ids.hpp"

namespace {

using namespace tavrel::hander;

// Throwaway key and IV for fuzzing only; no deployment uses them.
const ChannelKeys keys{std::string(24, 'k'), std::string(16, 'v')};

void answer(const WssReqMsg& req) {
  Resp resp;
  resp.Data = "Not Supported";
  resp.Code = 5594;
  const WssRespMsg reply{req.Method, std::move(resp), req.ReqId};
  const std::string json = encodeReply(reply);
  auto frame = sealFrame(json, keys);
  if (!frame) __builtin_trap();
  auto opened = openFrame(*frame, keys);
  if (!opened.ok() || opened.plain != json) __builtin_trap();
  // The reply is valid UTF-8 JSON (strict parser) and carries what the
  // request carried, so the user interface can match it.
  const auto back = nlohmann::json::parse(opened.plain, nullptr, /*allow_exceptions=*/false);
  if (back.is_discarded() || back["method"] != req.Method || back["reqId"] != req.ReqId) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string plain;
  if (data[0] & 1) {
    auto frame = sealFrame(rest, keys);
    if (!frame) __builtin_trap();
    auto opened = openFrame(*frame, keys);
    if (!opened.ok() || opened.plain != rest) __builtin_trap();
    plain = std::move(opened.plain);
  } else {
    auto opened = openFrame(rest, keys);
    if (opened.base64Failure && opened.decryptFailure) __builtin_trap();  // one stage refuses, never both
    if (!opened.ok()) return 0;
    plain = std::move(opened.plain);
  }
  WssReqMsg req;
  (void)decodeInto(plain, req);
  answer(req);
  if (!detail::parse(plain)) {
    const auto ids = scanEnvelopeIds(plain);
    if (ids.method.size() > kMaxEnvelopeIdBytes || ids.reqId.size() > kMaxEnvelopeIdBytes) __builtin_trap();
    answer(WssReqMsg{ids.reqId, ids.method, ""});
  }
  return 0;
}
