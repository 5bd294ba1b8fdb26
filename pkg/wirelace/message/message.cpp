/*
 * Cuts a byte stream into frames with a parser supplied by the owner. Write keeps unparsed bytes
 * in buf_ until a header parses, then writeBytes feeds the body to msg_ and counts msgLen_ down to
 * zero. While msgLen_ is above zero buf_ is empty, so new data goes straight to the body.
 */
#include "pkg/wirelace/message/message.hpp"

namespace tavrel::message {

errs::Error ErrBufferInvalidId() { return errs::Error(std::string(kErrBufferInvalidId)); }

Buffer::Buffer(Parser parserFunc, OnMessage onMessage, OnError onError, NeedMore needMore)
    : onMessage_(std::move(onMessage)),
      onError_(std::move(onError)),
      parserFunc_(std::move(parserFunc)),
      needMore_(std::move(needMore)) {}

void Buffer::fail(const errs::Error& e) {
  hasError_ = true;
  // Swapping frees the memory, which clear() need not do.
  std::string().swap(buf_);
  msg_.reset();
  msgLen_ = 0;
  if (onError_) onError_(e);
}

void Buffer::deliver(std::unique_ptr<MessageI> m) {
  if (m && onMessage_) onMessage_(std::move(m));
}

std::string_view Buffer::writeBytes(std::string_view data) {
  // With msgLen_ 4 and 10 bytes of data, 4 finish the body and 6 are returned for parsing. An
  // exact fit takes the path below.
  if (data.size() > msgLen_) {
    const auto body = data.substr(0, msgLen_);
    msgLen_ = 0;
    if (msg_ && onMessage_) {
      msg_->SetData(body);
      deliver(std::move(msg_));
    }
    msg_.reset();
    return data.substr(body.size());
  }
  msgLen_ -= static_cast<std::uint32_t>(data.size());
  if (msg_ && onMessage_) {
    msg_->SetData(data);
    if (msgLen_ == 0) deliver(std::move(msg_));
  }
  if (msgLen_ == 0) msg_.reset();
  return {};
}

void Buffer::Write(std::string_view data) {
  if (hasError_ || data.empty()) return;
  if (msgLen_ > 0) {
    data = writeBytes(data);
    if (data.empty()) return;
  }
  buf_.append(data);
  while (!hasError_) {
    auto parsed = parserFunc_ ? parserFunc_(buf_) : errs::Result<std::unique_ptr<MessageI>>(errs::Error("buffer: no parser"));
    if (!parsed) {
      const errs::Error err = parsed.error();
      if (needMore_ && !needMore_(err)) return fail(err);
      if (buf_.size() > kMaxUnparsed) return fail(errs::Error(std::string(kErrBufferUnparsed)));
      // onError_ also hears of waits for more bytes; hasError() tells those from a broken stream.
      if (onError_) onError_(err);
      return;
    }
    std::unique_ptr<MessageI> m = std::move(*parsed);
    if (!m) return fail(errs::Error("buffer: parser gave no frame"));
    // msgId_ starts at 0, so a validated stream cannot begin with id 0.
    if (OptValidateId && m->MsgId() <= msgId_) return fail(ErrBufferInvalidId());
    msgId_ = m->MsgId();
    const std::uint32_t hl = m->HeaderLength();
    // A parser that claims a header it was not given (or an empty one) would
    // make the loop read past the data or spin forever.
    if (hl == 0 || hl > buf_.size()) return fail(errs::Error(std::string(kErrBufferHeaderLength)));
    const std::uint32_t len = m->GetLength();
    if (len > 0) {
      msg_ = std::move(m);
      msgLen_ = len;
      // The returned view points into buf_, so it is copied before buf_ is replaced.
      const std::string rest(writeBytes(std::string_view(buf_).substr(hl)));
      buf_ = rest;
      if (buf_.empty()) return;
      continue;
    }
    deliver(std::move(m));
    buf_.erase(0, hl);
    if (buf_.empty()) return;
  }
}

}  // namespace tavrel::message
