#pragma once
// The control channel's frame and its reassembly.
//
// Frame on the wire (big-endian): version (1 byte, always 1), message id
// (8 bytes), type (1 byte), body length (4 bytes, at most 2 MiB), JSON body.
// The sidecar and the test controller both frame and reassemble through this
// one unit, so the two ends can never disagree on the format.
//
// Ownership: a Buffer copies what it is given, so callers may reuse their read
// buffer at once. Sizes: a header announcing more than kMaxBodyLength is
// refused before anything is collected for the body, and once a stream has
// shown a corrupt header the Buffer drops everything after it, so a peer that
// sends garbage can never make it grow.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/errors.hpp"
#include "pkg/wirelace/message/message.hpp"

namespace tavrel::clients {

inline constexpr std::uint32_t kHeaderLength = 14;
inline constexpr std::uint32_t kMaxBodyLength = 0x200000;  // 2 MiB, accepted; one more is refused

// Frame types.
inline constexpr std::uint8_t kTypeLogin = 0;
inline constexpr std::uint8_t kTypeLoginReply = 1;
inline constexpr std::uint8_t kTypePing = 3;  // access check and ping
inline constexpr std::uint8_t kTypeLogout = 7;
inline constexpr std::uint8_t kTypeMethod = 255;

// Texts of the package's error values (the trailing blank of IsNil is part of it).
using ::tavrel::message::kErrBufferInvalidId;
inline constexpr std::string_view kErrBufferInvalidIsNil = "buffer: invalid is nil ";
inline constexpr std::string_view kErrBufferInvalidStart = "buffer: invalid start byte";
inline constexpr std::string_view kErrBufferInvalidHeader = "buffer: invalid header";
inline constexpr std::string_view kErrBufferDataTooLong = "buffer: data too long bytes";

using ::tavrel::message::ErrBufferInvalidId;
errs::Error ErrBufferInvalidIsNil();
errs::Error ErrBufferInvalidStart();
errs::Error ErrBufferInvalidHeader();
errs::Error ErrBufferDataTooLong();

// One frame as the reassembly sees it.
using MessageI = ::tavrel::message::MessageI;

namespace detail {

// One control frame.
struct message final : MessageI {
  std::uint8_t Version = 0;
  std::uint64_t Id = 0;
  std::uint8_t Type = 0;
  std::uint32_t Length = 0;  // from the header; Marshal writes Data's size
  std::string Data;

  std::uint32_t GetLength() const override { return Length; }
  std::uint32_t HeaderLength() const override { return kHeaderLength; }
  // The frame's bytes. Gives a version of 0 the value 1 and an id of 0 the next
  // process-wide message id, so a frame sent again keeps its id.
  std::string Marshal() override;
  std::uint64_t MsgId() const override { return Id; }
  void SetData(std::string_view piece) override { Data.append(piece); }
};

// The next process-wide message id (1 for the first frame of the process).
std::uint64_t nextMessageId() noexcept;

// Reads the header at the front of `bytes` (consumes nothing). Fails with the
// package's errors: no bytes, first byte not 1, fewer than 14 bytes, length
// above 2 MiB — in that order.
errs::Result<std::unique_ptr<message>> checkHeader(std::string_view bytes);

}  // namespace detail

// The JSON text of a frame body: keys in byte order, compact, and "<", ">",
// "&" written as \u003c, \u003e, \u0026. Invalid UTF-8 in texts becomes
// U+FFFD rather than failing the frame.
std::string encodeBody(const nlohmann::json& body);

// A frame of `type` carrying `body` as its JSON text (id assigned when marshalled).
detail::message newFrame(std::uint8_t type, const nlohmann::json& body);

// Reassembly of one byte stream into frames: wirelace's generic Buffer,
// bound to the control frame's header by newControlBuffer. Errors of an
// incomplete header (no bytes, fewer than 14) wait for the next chunk; a bad
// start byte or an oversize length breaks the stream for good (its bytes are
// released and later chunks ignored), so nothing beyond a fault is ever
// delivered or kept.
using Buffer = ::tavrel::message::Buffer;

// A Buffer bound to the control frame's header parser, delivering control frames.
Buffer newControlBuffer(std::function<void(detail::message)> onFrame,
                        Buffer::OnError onError = {});

}  // namespace tavrel::clients
