/*
 * Builds and parses the control channel's frames and binds the header parser to a generic stream
 * Buffer. Outgoing data goes from JSON through encodeBody into newFrame, and Marshal then puts the
 * 14-byte header in front of it. Incoming bytes pass through checkHeader, whose errors
 * needsMoreBytes sorts into "wait for the next chunk" and "broken stream". Messages without an id
 * draw one from a counter shared by the whole process.
 */
#include "client-api/internal/clients/control_frame.hpp"

#include <atomic>

namespace tavrel::clients {

errs::Error ErrBufferInvalidIsNil() { return errs::Error(std::string(kErrBufferInvalidIsNil)); }
errs::Error ErrBufferInvalidStart() { return errs::Error(std::string(kErrBufferInvalidStart)); }
errs::Error ErrBufferInvalidHeader() { return errs::Error(std::string(kErrBufferInvalidHeader)); }
errs::Error ErrBufferDataTooLong() { return errs::Error(std::string(kErrBufferDataTooLong)); }

namespace {

// Holds the last id handed out. Ids start at 1, which keeps 0 free as Marshal's mark for "not
// assigned yet".
std::atomic<std::uint64_t> messageId{0};

void putBigEndian(std::string& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must have checked that at + width lies inside `in`. The cast to unsigned char
// matters: a byte such as 0xff could otherwise sign-extend and overwrite the higher bits of v.
std::uint64_t getBigEndian(std::string_view in, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// Whether the parser only lacked bytes, which the next chunk may bring.
bool needsMoreBytes(const errs::Error& e) {
  // Errors are told apart by their text, so these two strings must stay different from those of
  // the fatal errors.
  return e.message() == kErrBufferInvalidIsNil || e.message() == kErrBufferInvalidHeader;
}

}  // namespace

namespace detail {

// Relaxed order is enough, because only the uniqueness of the number matters and no other data is
// published through it.
std::uint64_t nextMessageId() noexcept { return messageId.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string message::Marshal() {
  if (Version == 0) Version = 1;
  if (Id == 0) Id = nextMessageId();
  std::string out;
  out.reserve(kHeaderLength + Data.size());
  out.push_back(static_cast<char>(Version));
  putBigEndian(out, Id, 8);
  out.push_back(static_cast<char>(Type));
  putBigEndian(out, static_cast<std::uint32_t>(Data.size()), 4);
  out.append(Data);
  return out;
}

errs::Result<std::unique_ptr<message>> checkHeader(std::string_view bytes) {
  if (bytes.empty()) return ErrBufferInvalidIsNil();
  // Checked before the size, so a wrong first byte fails at once instead of waiting for 14 bytes.
  if (static_cast<unsigned char>(bytes[0]) != 1) return ErrBufferInvalidStart();
  if (bytes.size() < kHeaderLength) return ErrBufferInvalidHeader();
  // The length starts at offset 10, after version (1), id (8) and type (1).
  auto length = static_cast<std::uint32_t>(getBigEndian(bytes, 10, 4));
  if (length > kMaxBodyLength) return ErrBufferDataTooLong();
  auto m = std::make_unique<message>();
  m->Version = 1;
  m->Id = getBigEndian(bytes, 1, 8);
  m->Type = static_cast<std::uint8_t>(bytes[9]);
  m->Length = length;
  return m;
}

}  // namespace detail

std::string encodeBody(const nlohmann::json& body) {
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // In compact JSON these three characters can only occur inside strings, so
  // replacing them in the text escapes exactly the string contents.
  std::string out;
  // A lower bound only: each escaped character grows from one byte to six.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

detail::message newFrame(std::uint8_t type, const nlohmann::json& body) {
  detail::message m;
  m.Type = type;
  m.Data = encodeBody(body);
  m.Length = static_cast<std::uint32_t>(m.Data.size());
  return m;
}

Buffer newControlBuffer(std::function<void(detail::message)> onFrame, Buffer::OnError onError) {
  Buffer::Parser parser = [](std::string_view bytes) -> errs::Result<std::unique_ptr<MessageI>> {
    auto m = detail::checkHeader(bytes);
    if (!m.ok()) return m.error();
    return std::unique_ptr<MessageI>(std::move(m.value()));
  };
  Buffer::OnMessage deliver;
  // An empty onFrame leaves deliver empty too; wrapped in the lambda, it would throw
  // std::bad_function_call on the first frame.
  if (onFrame) {
    deliver = [onFrame = std::move(onFrame)](std::unique_ptr<MessageI> m) {
      // The parser above makes only control frames.
      onFrame(std::move(static_cast<detail::message&>(*m)));
    };
  }
  return Buffer(std::move(parser), std::move(deliver), std::move(onError), needsMoreBytes);
}

}  // namespace tavrel::clients
