/*
 * Checks the frame format against fixed bytes and the reassembly against awkward chunking. The
 * first group calls Marshal, checkHeader and encodeBody directly. The second feeds streams to a
 * Buffer through Collected, which records delivered frames and reported errors, and covers split,
 * corrupt, oversize and repeated-id input. The golden frames were made outside this code, so a
 * mistake shared by the writer and the parser would still show up.
 */
#include "client-api/internal/clients/control_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tavrel::clients {
namespace {

// Turns each pair of hex digits into one byte, so "ff" gives 0xff. A last odd digit is ignored,
// and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Made with /usr/bin/python3:
//   body = b'{"a":"\\u003cx\\u003e\\u0026","method":"gateway.list","n":1}'
//   struct.pack('>BQBI', 1, 0x0102030405060708, 255, len(body)) + body
const std::string kGoldenMethodFrame = unhex(
    "010102030405060708ff000000397b2261223a225c7530303363785c75303033655c7530303236222c226d6574686f64223a22"
    "676174657761792e6c697374222c226e223a317d");
// struct.pack('>BQBI', 1, 7, 3, 0): an empty ping with id 7.
const std::string kGoldenEmptyPing = unhex("0100000000000000070300000000");

// Marshal fills in version 1. Pass a nonzero id: 0 would be replaced by the next process-wide id
// and make the bytes depend on earlier tests.
std::string frameBytes(std::uint64_t id, std::uint8_t type, std::string body) {
  detail::message m;
  m.Id = id;
  m.Type = type;
  m.Data = std::move(body);
  return m.Marshal();
}

// Records what a Buffer reports. The callbacks capture `this`, so an object must stay where it was
// created and not be copied or moved. The buffer is declared last so that both vectors exist
// before it and outlive it.
struct Collected {
  std::vector<detail::message> frames;
  std::vector<std::string> errors;
  Buffer buffer = newControlBuffer([this](detail::message m) { frames.push_back(std::move(m)); },
                                   [this](const errs::Error& e) { errors.push_back(e.message()); });
};

TEST(ControlFrame, MarshalMatchesGoldenBytes) {
  // The keys are given out of order on purpose; the golden bytes have them sorted as a, method, n.
  auto m = newFrame(kTypeMethod, {{"n", 1}, {"method", "gateway.list"}, {"a", "<x>&"}});
  // Set before Marshal, which assigns an id only when it finds 0.
  m.Id = 0x0102030405060708;
  EXPECT_EQ(m.Marshal(), kGoldenMethodFrame);
  EXPECT_EQ(frameBytes(7, kTypePing, ""), kGoldenEmptyPing);
}

TEST(ControlFrame, MarshalAssignsVersionAndFreshIdsOnce) {
  detail::message a, b;
  auto first = a.Marshal();
  auto second = b.Marshal();
  EXPECT_EQ(first[0], 1);
  // Only the order is compared, since other tests in the same process may already have advanced
  // the counter.
  EXPECT_GT(b.Id, a.Id);
  auto again = a.Marshal();  // a frame sent again keeps its id
  EXPECT_EQ(again, first);
}

TEST(ControlFrame, IdsFromManyThreadsAreDistinct) {
  // Sized before the threads start, so the references they hold stay valid. Each thread appends
  // only to its own vector, which needs no lock.
  std::vector<std::vector<std::uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&s] {
      for (int i = 0; i < 1000; ++i) s.push_back(detail::nextMessageId());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  // A set drops duplicates, so 4 threads times 1000 ids give 4000 entries only if no id was handed
  // out twice.
  EXPECT_EQ(all.size(), 4000u);
}

TEST(ControlFrame, CheckHeaderReadsTheGoldenHeader) {
  auto m = detail::checkHeader(kGoldenMethodFrame);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->Version, 1);
  EXPECT_EQ((*m)->Id, 0x0102030405060708u);
  EXPECT_EQ((*m)->Type, 255);
  // 0x39 is 57, the size of the golden JSON body. Data stays empty because checkHeader reads the
  // header alone, even when the body follows it.
  EXPECT_EQ((*m)->Length, 0x39u);
  EXPECT_TRUE((*m)->Data.empty());
}

TEST(ControlFrame, CheckHeaderErrorsInOrder) {
  // Length fields made with struct.pack('>I', 0x200000) and ('>I', 0x200001).
  const struct {
    std::string bytes;
    std::string_view error;
  } cases[] = {
      {"", kErrBufferInvalidIsNil},
      {std::string("\x02", 1), kErrBufferInvalidStart},
      {unhex("02000000000000000103ffffffff"), kErrBufferInvalidStart},  // version checked before length
      {unhex("01000000000000000103"), kErrBufferInvalidHeader},
      {unhex("0100000000000000010300200001"), kErrBufferDataTooLong},
      {unhex("01000000000000000103ffffffff"), kErrBufferDataTooLong},
  };
  // The single byte 2 is both too short and a wrong version; it must give the start error, since
  // the header error would make a Buffer wait for more.
  for (const auto& c : cases) {
    auto m = detail::checkHeader(c.bytes);
    ASSERT_FALSE(m.ok()) << c.error;
    EXPECT_EQ(m.error().message(), c.error);
  }
  // The exact limit passes, and no body bytes need to be present for the header to be accepted.
  auto atLimit = detail::checkHeader(unhex("0100000000000000010300200000"));
  ASSERT_TRUE(atLimit.ok());
  EXPECT_EQ((*atLimit)->Length, kMaxBodyLength);
}

TEST(ControlFrame, EncodeBodyEscapesLikeTheControllerExpects) {
  // Byte order puts "A" (0x41) before "b" (0x62) and "z" (0x7a).
  EXPECT_EQ(encodeBody({{"z", "a<b>&c"}, {"A", 1}, {"b", true}}), R"({"A":1,"b":true,"z":"a\u003cb\u003e\u0026c"})");
  // 0xff can't occur in valid UTF-8; it comes out as the three bytes ef bf bd, the encoding of
  // U+FFFD.
  EXPECT_EQ(encodeBody({{"t", std::string("\xff", 1)}}), "{\"t\":\"\xef\xbf\xbd\"}");
}

// Three frames glued (one with an empty body between two with bodies), fed
// split at every byte boundary: each split delivers the same three frames once.
TEST(ControlBuffer, EverySplitDeliversEachFrameOnce) {
  std::string stream = kGoldenMethodFrame + kGoldenEmptyPing + frameBytes(9, kTypeLoginReply, R"({"code":0})");
  // The stream is 71 + 14 + 24 = 109 bytes, which gives 110 cuts. The first and the last cut make
  // one of the two writes empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    Collected c;
    c.buffer.Write(std::string_view(stream).substr(0, cut));
    c.buffer.Write(std::string_view(stream).substr(cut));
    ASSERT_EQ(c.frames.size(), 3u) << "cut at " << cut;
    EXPECT_EQ(c.frames[0].Id, 0x0102030405060708u);
    EXPECT_EQ(c.frames[0].Data, kGoldenMethodFrame.substr(kHeaderLength));
    EXPECT_EQ(c.frames[1].Type, kTypePing);
    EXPECT_TRUE(c.frames[1].Data.empty());
    EXPECT_EQ(c.frames[2].Data, R"({"code":0})");
    EXPECT_EQ(c.buffer.buffered(), 0u);
  }
}

TEST(ControlBuffer, ByteByByteDeliversOnlyWhenTheLastByteArrives) {
  Collected c;
  for (std::size_t i = 0; i < kGoldenMethodFrame.size(); ++i) {
    // Runs before byte i is written, so the last round still expects no frame with 70 of the 71
    // bytes delivered.
    EXPECT_TRUE(c.frames.empty()) << "delivered early at byte " << i;
    c.buffer.Write(kGoldenMethodFrame.substr(i, 1));
  }
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0].Data, kGoldenMethodFrame.substr(kHeaderLength));
}

TEST(ControlBuffer, CopiesTheCallersBytes) {
  Collected c;
  // 20 bytes cover the 14-byte header and the first 6 of the body, so the overwrite below would
  // spoil a body that was only referenced.
  std::string chunk = kGoldenMethodFrame.substr(0, 20);
  c.buffer.Write(chunk);
  chunk.assign(chunk.size(), 'x');  // the reader reuses its buffer
  c.buffer.Write(kGoldenMethodFrame.substr(20));
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0].Data, kGoldenMethodFrame.substr(kHeaderLength));
}

TEST(ControlBuffer, CorruptHeadersStopTheStreamAndReleaseItsBytes) {
  const struct {
    std::string header;
    std::string_view error;
  } cases[] = {
      {unhex("0100000000000000010300200001"), kErrBufferDataTooLong},  // 2 MiB + 1
      {unhex("01000000000000000103ffffffff"), kErrBufferDataTooLong},
      {unhex("0200000000000000010300000002"), kErrBufferInvalidStart},
  };
  for (const auto& bad : cases) {
    Collected c;
    // The good ping shares a chunk with the bad header, which shows that frames ahead of a fault
    // are still delivered.
    c.buffer.Write(kGoldenEmptyPing + bad.header);
    ASSERT_EQ(c.frames.size(), 1u);
    ASSERT_FALSE(c.errors.empty());
    // The last error is compared, because the handler is also told about headers that are merely
    // incomplete.
    EXPECT_EQ(c.errors.back(), bad.error);
    // Whatever follows is neither delivered nor kept.
    for (int i = 0; i < 100; ++i) c.buffer.Write(std::string(4096, 'x') + kGoldenEmptyPing);
    EXPECT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.buffer.buffered(), 0u);
    EXPECT_TRUE(c.buffer.hasError());
  }
}

TEST(ControlBuffer, LargestBodyIsAccepted) {
  std::string body(kMaxBodyLength, 'b');
  Collected c;
  // Header and body arrive in a single write of 2097152 + 14 bytes.
  c.buffer.Write(frameBytes(1, kTypeMethod, body));
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0].Data.size(), kMaxBodyLength);
}

TEST(ControlBuffer, BodyIsCollectedOnlyAsItArrives) {
  // A header that announces 2 MiB followed by 10 bytes: nothing is delivered
  // and no unparsed bytes stay behind; the rest of the body completes it.
  Collected c;
  c.buffer.Write(unhex("0100000000000000010300200000") + "0123456789");
  EXPECT_TRUE(c.frames.empty());
  EXPECT_EQ(c.buffer.buffered(), 0u);
  // The 10 bytes already sent plus these 2097142 make exactly the announced 2097152.
  c.buffer.Write(std::string(kMaxBodyLength - 10, 'x'));
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0].Data.size(), kMaxBodyLength);
}

TEST(ControlBuffer, IdValidation) {
  {  // off (the control channel): any id is accepted
    Collected c;
    // Covers both a repeated id (5, 5) and one that goes backwards (5, 1).
    c.buffer.Write(frameBytes(5, kTypeMethod, "{}") + frameBytes(5, kTypeMethod, "{}") + frameBytes(1, kTypeMethod, "{}"));
    EXPECT_EQ(c.frames.size(), 3u);
  }
  {  // on: an id equal to the previous one stops the stream
    Collected c;
    // Switched on before the first write, so that every frame of the stream is checked.
    c.buffer.OptValidateId = true;
    // The second 5 breaks the stream, so the frame with id 6 is dropped as well, although its own
    // id differs, and one frame remains.
    c.buffer.Write(frameBytes(5, kTypeMethod, "{}") + frameBytes(5, kTypeMethod, "{}") + frameBytes(6, kTypeMethod, "{}"));
    EXPECT_EQ(c.frames.size(), 1u);
    ASSERT_FALSE(c.errors.empty());
    EXPECT_EQ(c.errors.back(), kErrBufferInvalidId);
  }
}

TEST(ControlBuffer, ShortInputOnlyReportsThatMoreIsNeeded) {
  Collected c;
  c.buffer.Write(kGoldenEmptyPing.substr(0, 5));
  EXPECT_FALSE(c.buffer.hasError());
  // An incomplete header reaches the error handler once for this write, yet hasError stays false
  // and the stream can go on.
  EXPECT_THAT(c.errors, ::testing::ElementsAre(std::string(kErrBufferInvalidHeader)));
  // The other 9 bytes complete the header; with a length of 0 the frame is delivered without
  // waiting for a body.
  c.buffer.Write(kGoldenEmptyPing.substr(5));
  EXPECT_EQ(c.frames.size(), 1u);
}

}  // namespace
}  // namespace tavrel::clients
