#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "pkg/base/ascii.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/exec_descriptors.hpp"
#include "pkg/base/json_depth.hpp"
#include "pkg/base/socket_table.hpp"
#include "pkg/base/utf8.hpp"

using namespace std::chrono_literals;

namespace tavrel::base {
namespace {

TEST(Duration, RendersLikeUsersSeeIt) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {850us, "850\u00b5s"},  {1500ns, "1.5\u00b5s"},
      {12500us, "12.5ms"},  {1ms, "1ms"},           {1200ms, "1.2s"},       {6s, "6s"},
      {90s, "1m30s"},       {3723s, "1h2m3s"},      {-1500ms, "-1.5s"},     {1h, "1h0m0s"},
      {1000000001ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

TEST(Errors, WrapPrefixesContextAndKeepsCause) {
  const errs::Error cause("dial tcp 127.0.0.1:1: connect: connection refused");
  const auto wrapped = errs::wrap("control pool dial", cause);
  EXPECT_EQ(wrapped.message(), "control pool dial: dial tcp 127.0.0.1:1: connect: connection refused");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), cause.message());
  EXPECT_TRUE(wrapped.contains("connection refused"));
  const auto twice = errs::wrap("send custom message", wrapped);
  EXPECT_EQ(twice.message(), "send custom message: " + wrapped.message());
}

TEST(Errors, ResultHoldsValueOrError) {
  errs::Result<int> good(7);
  errs::Result<int> bad(errs::Error("nope"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

TEST(Clock, TestClockPinsTimeAndShrinksWaits) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1111111109));
  TestClock test(start, 100);
  {
    ScopedClock scoped(test);
    EXPECT_LT(clock().now() - start, 5s);
    EXPECT_EQ(clock().waitFor(15s), 150ms);
  }
  EXPECT_EQ(clock().waitFor(15s), 15s);
}

// Expected texts made with Python 3: bytes.decode("utf-8", "replace").encode(),
// which replaces maximal ill-formed subsequences as the Unicode standard
// recommends.
TEST(Utf8, BrokenSequencesBecomeOneReplacementEach) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xe4\xb8\xad\xe6\x96\x87\xffok", "\xe4\xb8\xad\xe6\x96\x87\xef\xbf\xbdok"},
      // "微软雅黑" in GBK: one pair happens to be UTF-8.
      {"\xce\xa2\xc8\xed\xd1\xc5\xba\xda", "\xce\xa2\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xc5\xba\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                          // overlong
      {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},           // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},           // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xe4\xb8", "\xef\xbf\xbd"},                                        // cut short at the end
      {"\xe4\xb8" "A", "\xef\xbf\xbd" "A"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf5\xff", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a\xc3\xa9\xc3", "a\xc3\xa9\xef\xbf\xbd"},
      {std::string_view("nul\0byte", 8), std::string_view("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toValidUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(isValidUtf8(toValidUtf8(c.in))) << c.in;
    const Utf8Text text(c.in);
    EXPECT_EQ(text.view(), c.out);
    EXPECT_EQ(text.mended(), c.in != c.out);
  }
}

TEST(JsonDepth, CountsOnlyStructuralBrackets) {
  const std::string deep = std::string(3, '[') + std::string(3, ']');
  const struct {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"{}", 1, true},
      {"[]", 0, false},
      {deep, 3, true},
      {deep, 2, false},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"(["[[[[", "{{{{"])", 1, true},           // brackets inside strings
      {R"(["\"[[[[", "\\", "{{"])", 1, true},   // escaped quote and backslash stay inside
      {R"(["\\"[[)", 2, false},                  // the string ends after an escaped backslash
      // A closer with nothing open closes nothing: it lends the text no
      // depth. Counting below zero would pass each of the refused ones.
      {"]]]]][[", 2, true},
      {"]]][[[", 2, false},
      {"}]{[", 1, false},
      {"[]][", 1, true},
      {std::string(kMaxJsonDepth, '}') + std::string(kMaxJsonDepth + 1, '{'), kMaxJsonDepth, false},
      {std::string(4u << 20, '['), kMaxJsonDepth, false},
      {std::string(kMaxJsonDepth, '['), kMaxJsonDepth, true},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDepthWithin(c.text, c.limit), c.within) << c.text.substr(0, 40) << " / " << c.limit;
}

// Texts as /proc/net/tcp and tcp6 print these ends on a little-endian machine.
TEST(SocketTable, EndsAsTheKernelPrintsThem) {
  const struct {
    std::string_view address;
    std::uint16_t port;
    std::string text;
  } cases[] = {
      {std::string_view("\x7f\x00\x00\x01", 4), 30001, "0100007F:7531"},
      {std::string_view("\xc0\x00\x02\x0a", 4), 80, "0A0200C0:0050"},
      {std::string_view("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\x01", 16), 30001, "0000000000000000FFFF00000100007F:7531"},
      {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16), 65535, "00000000000000000000000001000000:FFFF"},
      {std::string_view("\x7f\0\0", 3), 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::socketTableEnd(c.address, c.port), c.text) << c.text;
}

TEST(SocketTable, RowsAreReadWholeOrNotAtAll) {
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
  EXPECT_FALSE(base::socketTableRow(heading));
  const auto row = base::socketTableRow(
      "   3: 0100007F:7531 0100007F:A000 01 00000000:0000012C 00:00000000 00000000  1000        0 20814 1 0000000000000000 20 4 30 10 -1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->own, "0100007F:7531");
  EXPECT_EQ(row->far, "0100007F:A000");
  EXPECT_EQ(row->state, 1u);
  EXPECT_EQ(row->receiveQueue, 300u);
  EXPECT_EQ(row->uid, 1000u);
  EXPECT_EQ(row->inode, 20814u);
  // A closed socket the kernel still holds: no inode, and root as its owner.
  const auto orphan =
      base::socketTableRow("   4: 0100007F:A000 0100007F:7531 05 00000000:00000000 03:00000A2B 00000000     0        0 0 3");
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->state, 5u);
  EXPECT_EQ(orphan->inode, 0u);
  for (const std::string_view broken : {
           std::string_view("   1: 0100007F:7531 0100007F:A000 01"),
           std::string_view("   1: 0100007F:7531 0100007F:A000 0Z 00000000:00000000 00:00000000 00000000 0 0 20814"),
           std::string_view("   1: 0100007F:7531 0100007F:A000 01 00000000 00:00000000 00000000 0 0 20814"),
           std::string_view("   1: 0100007F:7531 0100007F:A000 01 00000000:0000001G 00:00000000 00000000 0 0 20814"),
           std::string_view("   1: 0100007F:7531 0100007F:A000 01 00000000:00000000 00:00000000 00000000 x 0 20814"),
           std::string_view("   1: 0100007F:7531 0100007F:A000 01 00000000:00000000 00:00000000 00000000 0 0 208x4"),
           std::string_view(""),
       })
    EXPECT_FALSE(base::socketTableRow(broken)) << broken;
}

TEST(AsciiFold, OnlyAsciiLettersFold) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"LocalHost", "localhost", true},
      {"[INTERFACE]", "[interface]", true},
      {"0X1F", "0x1f", true},
      {"", "", true},
      {"off", "of", false},
      {"@[`{", "`{@[", false},  // the bytes 32 apart beside the letters do not fold
      {"\xC4", "\xE4", false},  // Latin-1 capital and small A with diaeresis
      {"\xC3\x84", "\xC3\xA4", false},  // the same in UTF-8
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiEqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(asciiEqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(asciiLowered("AUTO Off \xC4\xC3\x84Z"), "auto off \xC4\xC3\x84z");
}

// The descriptor numbers a program started from a child of this process
// holds, as `ls /proc/$$/fd` in that program lists them, after the child
// opened /dev/null at 7 and 300 without close-on-exec and ran `prepare`.
// Whatever else the child holds (this process's own, and those its starter
// leaked to it) is made close-on-exec first.
std::string inheritedAfter(const std::function<void()>& prepare) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The flags are set apart from the dup2: when 7 was the lowest free
    // number, the open already returned it and dup2 leaves its flags alone.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const int fd : {7, 300}) {
      ::dup2(null, fd);
      ::fcntl(fd, F_SETFD, 0);
    }
    prepare();
    ::execl("/bin/sh", "sh", "-c", "ls /proc/$$/fd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string listed;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listed.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  std::replace(listed.begin(), listed.end(), '\n', ' ');
  int status = 0;
  ::waitpid(child, &status, 0);
  return listed;
}

TEST(ExecDescriptors, EachWayLeavesTheStandardStreamsAndWhatIsHandedOnOnly) {
  const struct {
    const char* way;
    std::function<void()> prepare;
    const char* listed;
  } cases[] = {
      {"close_range", [] { closeAtExecFrom(); }, "0 1 2 "},
      {"the /proc listing", [] { detail::markListedAtExec(3); }, "0 1 2 "},
      {"every number below the limit", [] { detail::markBelowLimitAtExec(3); }, "0 1 2 "},
      {"one handed on", [] { closeAtExecFrom(); handOnAtExec(300); }, "0 1 2 300 "},
      {"from a later number", [] { closeAtExecFrom(8); }, "0 1 2 7 "},
  };
  for (const auto& c : cases) EXPECT_EQ(inheritedAfter(c.prepare), c.listed) << c.way;
  EXPECT_EQ(inheritedAfter([] {}), "0 1 2 300 7 ");  // what each way has to drop (ls sorts by name)
}

TEST(ExecDescriptors, HandingOnADescriptorThatIsNotOpenFails) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(handOnAtExec(fd));
  EXPECT_EQ(::fcntl(fd, F_GETFD), 0);
  ::close(fd);
  EXPECT_FALSE(handOnAtExec(fd));
}

}  // namespace
}  // namespace tavrel::base
