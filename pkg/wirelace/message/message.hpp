#pragma once
// Reassembly of a byte stream into framed messages. The frame format is not
// fixed here: the Buffer's owner supplies the header parser, so the same
// algorithm serves any framing (the control channel binds it to its own
// 14-byte header).
//
// Contract:
// - Write copies nothing it keeps by reference: the caller may reuse its
//   read buffer at once.
// - Bodies are collected piece by piece as they arrive (SetData once per
//   piece); nothing is allocated up front from a length read off the wire.
//   The parser is where a frame format bounds its body length.
// - A parser error that `needMore` says is a header cut short waits for the
//   next Write (bounded: more than kMaxUnparsed waiting bytes is a fault).
//   Any other parser error, and an id that does not increase under
//   OptValidateId, breaks the stream for good: onError hears it, the held
//   bytes are released and later Writes are ignored (hasError).
// - Every complete frame is delivered once, in stream order, on the
//   caller's thread. No lock: one reader owns a Buffer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/errors.hpp"

namespace tavrel::message {

class MessageI {
 public:
  virtual ~MessageI() = default;
  virtual std::uint32_t GetLength() const = 0;
  virtual std::uint32_t HeaderLength() const = 0;
  virtual std::string Marshal() = 0;
  virtual std::uint64_t MsgId() const = 0;
  // Adds one received piece of the body to what the frame already holds.
  virtual void SetData(std::string_view piece) = 0;
};

inline constexpr std::string_view kErrBufferInvalidId = "buffer: invalid id";
inline constexpr std::string_view kErrBufferUnparsed = "buffer: no header within the unparsed bytes";
inline constexpr std::string_view kErrBufferHeaderLength = "buffer: header length out of range";
errs::Error ErrBufferInvalidId();

class Buffer {
 public:
  using Parser = std::function<errs::Result<std::unique_ptr<MessageI>>(std::string_view)>;
  using OnMessage = std::function<void(std::unique_ptr<MessageI>)>;
  using OnError = std::function<void(const errs::Error&)>;
  // True when the parser's error only means "the header is not complete yet".
  using NeedMore = std::function<bool(const errs::Error&)>;

  static constexpr std::size_t kMaxUnparsed = 64 * 1024;

  // Without `needMore` every parser error counts as an incomplete header
  // (still bounded by kMaxUnparsed).
  Buffer(Parser parserFunc, OnMessage onMessage, OnError onError = {}, NeedMore needMore = {});

  // Require strictly increasing frame ids.
  bool OptValidateId = false;

  void Write(std::string_view data);

  bool hasError() const noexcept { return hasError_; }
  // Unparsed bytes held (tests and limits).
  std::size_t buffered() const noexcept { return buf_.size(); }

 private:
  std::string_view writeBytes(std::string_view data);
  void deliver(std::unique_ptr<MessageI> m);
  void fail(const errs::Error& e);

  std::string buf_;
  std::uint64_t msgId_ = 0;
  std::uint32_t msgLen_ = 0;
  std::unique_ptr<MessageI> msg_;
  OnMessage onMessage_;
  OnError onError_;
  Parser parserFunc_;
  NeedMore needMore_;
  bool hasError_ = false;
};

}  // namespace tavrel::message
