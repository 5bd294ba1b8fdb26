/*
 * Exercises Buffer with a small test frame format, checking that frames arrive whole and in order
 * however the stream is cut, and that broken input stops it for good. frame() builds the bytes,
 * parse() reads the header back, and Harness records delivered frames and reported errors. The
 * later tests build their own Buffer where they need an odd parser or leave out a callback.
 */
#include "pkg/wirelace/message/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::message {
namespace {

// A small frame format for the tests: magic 0xA5, id (8 bytes), body length
// (4 bytes), big-endian; bodies up to 1 KiB.
constexpr std::uint32_t kHeader = 13;
constexpr std::uint32_t kMaxBody = 1024;
constexpr std::string_view kShort = "test: header incomplete";

struct Frame final : MessageI {
  std::uint64_t id = 0;
  std::uint32_t len = 0;
  std::string data;
  // Counts SetData calls, so a test can see how a body was split on arrival.
  int pieces = 0;
  std::uint32_t headerLen = kHeader;
  std::uint32_t GetLength() const override { return len; }
  std::uint32_t HeaderLength() const override { return headerLen; }
  std::string Marshal() override { return {}; }
  std::uint64_t MsgId() const override { return id; }
  void SetData(std::string_view piece) override {
    data.append(piece);
    ++pieces;
  }
};

// Unless claimed is UINT32_MAX, it goes into the header in place of the real body size, so a test
// can announce a length that the body does not have.
std::string frame(std::uint64_t id, std::string_view body, std::uint32_t claimed = UINT32_MAX) {
  const std::uint32_t len = claimed == UINT32_MAX ? static_cast<std::uint32_t>(body.size()) : claimed;
  std::string f(1, '\xA5');
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(id >> (8 * i)));
  for (int i = 3; i >= 0; --i) f.push_back(static_cast<char>(len >> (8 * i)));
  return f + std::string(body);
}

errs::Result<std::unique_ptr<MessageI>> parse(std::string_view b) {
  if (b.size() < 1) return errs::Error(std::string(kShort));
  // Checked before the header size, so a wrong first byte is a fault at once instead of a wait for
  // 13 bytes.
  if (static_cast<unsigned char>(b[0]) != 0xA5) return errs::Error("test: bad start");
  if (b.size() < kHeader) return errs::Error(std::string(kShort));
  auto f = std::make_unique<Frame>();
  for (int i = 1; i <= 8; ++i) f->id = (f->id << 8) | static_cast<unsigned char>(b[i]);
  for (int i = 9; i <= 12; ++i) f->len = (f->len << 8) | static_cast<unsigned char>(b[i]);
  // This message differs from kShort, so the harness's NeedMore returns false and the Buffer gives
  // up.
  if (f->len > kMaxBody) return errs::Error("test: too long");
  return std::unique_ptr<MessageI>(std::move(f));
}

struct Got {
  std::uint64_t id;
  std::string data;
  int pieces;
};

// The callbacks capture this, so a Harness must stay where it was built. The cast to Frame holds
// because parse creates no other type.
struct Harness {
  std::vector<Got> got;
  std::vector<std::string> errors;
  Buffer buf{parse,
             [this](std::unique_ptr<MessageI> m) {
               auto& f = static_cast<Frame&>(*m);
               got.push_back({f.id, f.data, f.pieces});
             },
             [this](const errs::Error& e) { errors.push_back(e.message()); },
             [](const errs::Error& e) { return e.message() == kShort; }};
  // The Buffer reports each wait for a longer header through the same callback, so those entries
  // are left out to keep just the real faults.
  std::vector<std::string> faults() const {
    std::vector<std::string> out;
    for (const auto& e : errors)
      if (e != kShort) out.push_back(e);
    return out;
  }
};

std::vector<std::pair<std::uint64_t, std::string>> ids(const std::vector<Got>& g) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& x : g) out.emplace_back(x.id, x.data);
  return out;
}

// Empty bodies sit both in the middle and at the end, because frames without a body take a
// separate path in Write. The whole stream is 5 * 13 header bytes plus 311 body bytes, 376 in all.
const std::vector<std::pair<std::uint64_t, std::string>> kFrames = {
    {1, "first body"}, {2, ""}, {3, std::string(300, 'x')}, {4, "y"}, {5, ""}};

std::string stream() {
  std::string s;
  for (const auto& [id, body] : kFrames) s += frame(id, body);
  return s;
}

TEST(ReassemblyBuffer, EverySplitPointDeliversEachFrameOnce) {
  const std::string s = stream();
  // Both ends are included, so one of the two writes is empty at i = 0 and at i = s.size(), which
  // must change nothing.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    Harness h;
    h.buf.Write(std::string_view(s).substr(0, i));
    h.buf.Write(std::string_view(s).substr(i));
    EXPECT_EQ(ids(h.got), kFrames) << "split at " << i;
    EXPECT_TRUE(h.faults().empty());
    EXPECT_EQ(h.buf.buffered(), 0u);
  }
}

TEST(ReassemblyBuffer, ByteByByteAndTwoSplitPoints) {
  const std::string s = stream();
  Harness one;
  for (char c : s) one.buf.Write(std::string_view(&c, 1));
  EXPECT_EQ(ids(one.got), kFrames);
  // Cuts the stream into three writes. The steps of 7 and 5 keep the number of pairs down while
  // still landing inside headers and bodies.
  for (std::size_t i = 0; i < s.size(); i += 7)
    for (std::size_t j = i; j <= s.size(); j += 5) {
      Harness h;
      std::string chunk = s.substr(0, i);
      h.buf.Write(chunk);
      chunk.assign(s, i, j - i);
      h.buf.Write(chunk);
      chunk.assign(10, '\0');  // the caller reuses its buffer: nothing may point into it
      h.buf.Write(std::string_view(s).substr(j));
      ASSERT_EQ(ids(h.got), kFrames) << i << "," << j;
    }
}

TEST(ReassemblyBuffer, BodyInThreePiecesCallsSetDataPerPiece) {
  Harness h;
  const std::string f = frame(9, "abcdefghij");
  h.buf.Write(f.substr(0, 15));  // header and 2 body bytes
  // The frame is 13 + 10 bytes long. The first write leaves 8 body bytes due, this one brings 5,
  // and the last 3 complete the frame.
  h.buf.Write(f.substr(15, 5));
  EXPECT_TRUE(h.got.empty());
  h.buf.Write(f.substr(20));
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(h.got[0].data, "abcdefghij");
  EXPECT_EQ(h.got[0].pieces, 3);
}

TEST(ReassemblyBuffer, EmptyFrameBetweenTwoIsDeliveredInPlace) {
  Harness h;
  h.buf.Write(frame(1, "a") + frame(2, "") + frame(3, "c"));
  EXPECT_EQ(ids(h.got), (std::vector<std::pair<std::uint64_t, std::string>>{{1, "a"}, {2, ""}, {3, "c"}}));
}

TEST(ReassemblyBuffer, ValidatedIdsMustIncrease) {
  {
    Harness h;
    h.buf.OptValidateId = true;
    // Id 0 is not above the starting value of 0, so the first frame already fails, and the valid
    // frame 1 behind it in the same write is lost too.
    h.buf.Write(frame(0, "zero") + frame(1, "one"));
    EXPECT_TRUE(h.got.empty());
    EXPECT_EQ(h.faults(), std::vector<std::string>{"buffer: invalid id"});
  }
  {
    Harness h;
    h.buf.OptValidateId = true;
    // The second 5 breaks the stream, so neither 6 in this write nor 7 in the next gets through,
    // although both ids are higher.
    h.buf.Write(frame(5, "a") + frame(5, "again") + frame(6, "later"));
    h.buf.Write(frame(7, "after"));
    EXPECT_EQ(ids(h.got), (std::vector<std::pair<std::uint64_t, std::string>>{{5, "a"}}));
    EXPECT_EQ(h.faults(), std::vector<std::string>{"buffer: invalid id"});
    EXPECT_TRUE(h.buf.hasError());
  }
  Harness off;  // without validation repeated ids pass
  off.buf.Write(frame(5, "a") + frame(5, "b"));
  EXPECT_EQ(off.got.size(), 2u);
}

TEST(ReassemblyBuffer, OversizeOrBadHeaderBreaksTheStream) {
  const struct {
    std::string name, bytes, fault;
  } rows[] = {
      {"oversize", frame(1, "", 0xFFFFFFF0u), "test: too long"},
      {"bad start", "\x01garbage-garbage", "test: bad start"},
  };
  for (const auto& r : rows) {
    Harness h;
    h.buf.Write(frame(1, "ok"));
    h.buf.Write(r.bytes);
    // A well-formed frame after the fault shows that the Buffer does not recover.
    h.buf.Write(frame(2, "never"));
    EXPECT_EQ(ids(h.got), (std::vector<std::pair<std::uint64_t, std::string>>{{1, "ok"}})) << r.name;
    EXPECT_EQ(h.faults(), std::vector<std::string>{r.fault}) << r.name;
    EXPECT_TRUE(h.buf.hasError());
    EXPECT_EQ(h.buf.buffered(), 0u);
  }
}

TEST(ReassemblyBuffer, UnparsedBytesAreBoundedWithoutNeedMore) {
  std::vector<std::string> errors;
  // A parser that never finds a header, and no way to tell "incomplete".
  Buffer b([](std::string_view) -> errs::Result<std::unique_ptr<MessageI>> { return errs::Error("nope"); },
           [](std::unique_ptr<MessageI>) {}, [&](const errs::Error& e) { errors.push_back(e.message()); });
  const std::string chunk(4096, 'g');
  // Sixteen chunks make exactly 65536 bytes, which is still allowed. The 17th brings the total to
  // 69632 and breaks the stream, and the remaining writes are ignored, so the limit error stays
  // last.
  for (int i = 0; i < 100; ++i) b.Write(chunk);
  EXPECT_TRUE(b.hasError());
  EXPECT_EQ(b.buffered(), 0u);
  EXPECT_EQ(errors.back(), kErrBufferUnparsed);
}

TEST(ReassemblyBuffer, ParserClaimingNoHeaderCannotSpin) {
  std::vector<std::string> errors;
  Buffer b(
      [](std::string_view) -> errs::Result<std::unique_ptr<MessageI>> {
        auto f = std::make_unique<Frame>();
        // With a header length and a body length of 0, nothing would ever be removed from the held
        // bytes, and the loop would parse the same "abc" forever.
        f->headerLen = 0;
        return std::unique_ptr<MessageI>(std::move(f));
      },
      [](std::unique_ptr<MessageI>) {}, [&](const errs::Error& e) { errors.push_back(e.message()); });
  b.Write("abc");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], kErrBufferHeaderLength);
}

TEST(ReassemblyBuffer, WithoutOnMessageBodiesAreConsumed) {
  Buffer b(parse, nullptr);
  // The second header is found only if the 3 body bytes of the first frame are counted off, even
  // though no one receives them.
  b.Write(frame(1, "abc") + frame(2, "de"));
  EXPECT_EQ(b.buffered(), 0u);
  EXPECT_FALSE(b.hasError());
}

}  // namespace
}  // namespace tavrel::message
