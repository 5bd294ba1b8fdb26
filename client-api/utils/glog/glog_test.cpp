/*
 * Checks the logger from the text of one line up to a whole process ending. Pure formatting is
 * compared as strings, and rotation runs against a pinned clock and a private directory so that
 * file names come out exact. The queue is tested with a recording target that can be held at a
 * gate, and behaviour at exit and abort by starting a helper program and reading the files it
 * left. Work passes to other threads, so a test must flush before it reads dll.log and wait for
 * the clean-up before it lists archives. Glog itself is process-wide: a test that changes its
 * level or directory changes it for the tests after it, until the next init().
 */
#include "client-api/utils/glog/glog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client-api/utils/glog/async_sink.hpp"
#include "client-api/utils/glog/line_format.hpp"
#include "client-api/utils/glog/rotating_writer.hpp"
#include "pkg/base/clock.hpp"
#include "client-api/utils/test_exec.hpp"

namespace tavrel::glog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A wall clock that stands still until the test moves it.
class PinnedClock final : public base::Clock {
 public:
  explicit PinnedClock(system_clock::time_point t) : now_(t) {}
  system_clock::time_point now() const override { return now_.load(); }
  // Returns at once without sleeping, so time under this clock moves only through set() and
  // advance().
  steady_clock::duration waitFor(steady_clock::duration d) const override { return d; }
  void set(system_clock::time_point t) { now_.store(t); }
  // A load followed by a store is two steps, so one thread at a time may move the clock, while
  // others may read it meanwhile.
  void advance(system_clock::duration d) { now_.store(now_.load() + d); }

 private:
  std::atomic<system_clock::time_point> now_;
};

// timegm() reads the fields as UTC whatever TZ says, so the instant is the same inside and outside
// a ScopedTz. Month and day are given as people write them: 2024 and 7 become tm_year 124 and
// tm_mon 6.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm)) + milliseconds(ms);
}

// A directory of its own for one test, removed with its contents at the end of the scope. Declare
// it before the objects that write into it, so that they are destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() replaces the X's in place, so it needs a writable buffer that outlives the call,
    // not a temporary's c_str().
    std::string pattern = (fs::temp_directory_path() / "tavrel-glog-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty text, the same as an empty file.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the text up to the end or the first read error, without telling the two apart;
// gunzipWhole() below does. zlib also passes through a file that has no gzip header, so a matching
// text alone does not prove that the file was compressed.
std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// Gives bare names in a sorted set, so a test can compare the whole directory at once and an
// unexpected leftover fails it too.
std::set<std::string> listDir(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Sets the process's time zone for one scope. TZ belongs to the whole process, so no other thread
// should be formatting local times while one of these lives.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied because the pointer from getenv() may no longer hold the old text after
    // the setenv() below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    // A TZ that was unset is unset again rather than set to an empty text, which the C library
    // treats differently.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LineFormat, ValuesArePlainOrQuotedWithEscapes) {
  // Two inputs need care when edited: the one with a NUL gives its length, since a plain literal
  // would end at the NUL, and the one with \xff is split in two, since the b of "byte" would
  // otherwise be read as another hex digit.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Started", "Started"},
      {"a-b.c/d@e^f_g+h09", "a-b.c/d@e^f_g+h09"},
      {"two words", "\"two words\""},
      {"ends in newline\n", "\"ends in newline\\n\""},
      {"tab\there", "\"tab\\there\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"a:b", "\"a:b\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"证书未创建", "\"证书未创建\""},
      {"bad\xff" "byte", "\"bad\\xffbyte\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::quoteValue(c.in), c.out) << c.in;
}

// The 999 milliseconds show that the time is cut to whole seconds, not rounded: 30.999 is written
// as 30.
TEST(LineFormat, FieldsInOrderWithLocalTimeAndWholeSeconds) {
  const auto when = utc(2024, 7, 19, 2, 15, 30, 999);
  const std::source_location where = std::source_location::current();
  {
    // POSIX zone texts count westward, so -8 means eight hours ahead of UTC: 02:15:30 becomes
    // 10:15:30+08:00.
    ScopedTz tz("XST-8");
    EXPECT_EQ(detail::formatLine(when, Level::Info, "hello", nullptr),
              "time=\"2024-07-19T10:15:30+08:00\" level=info msg=hello\n");
  }
  {
    // Three and a half hours behind UTC moves 02:15:30 back over midnight to 22:45:30 of the day
    // before. The empty message also shows that the msg field is then left out, not written empty.
    ScopedTz tz("YST+3:30");
    EXPECT_EQ(detail::formatLine(when, Level::Warning, "", nullptr), "time=\"2024-07-18T22:45:30-03:30\" level=warning\n");
  }
  {
    ScopedTz tz("UTC0");
    // The location was taken at the declaration of `where`, so the line number expected below is
    // that one and not the number of this call.
    const std::string line = detail::formatLine(when, Level::Error, "x y", &where);
    EXPECT_EQ(line, "time=\"2024-07-19T02:15:30Z\" level=error msg=\"x y\" func=\"" + detail::functionName(where) +
                        "\" file=\"" + where.file_name() + ":" + std::to_string(where.line()) + "\"\n");
    EXPECT_THAT(line, HasSubstr("LineFormat_FieldsInOrderWithLocalTimeAndWholeSeconds_Test::TestBody\""));
  }
}

TEST(LineFormat, FunctionNameIsQualifiedWithoutSignature) {
  struct Probe {
    static std::source_location here() { return std::source_location::current(); }
  };
  EXPECT_THAT(detail::functionName(Probe::here()), MatchesRegex("tavrel::glog::.*::TestBody::Probe::here"));
  // A lambda has no name of its own, so the reported name must end in the fixed word <lambda>
  // after the enclosing function's.
  auto lambda = [](int) { return std::source_location::current(); };
  EXPECT_THAT(detail::functionName(lambda(0)), MatchesRegex("tavrel::glog::.*::TestBody::<lambda>"));
}

// Levels are ordered from the gravest, so a level is enabled when its number is not above the
// logger's: at Info (4), Error (2) passes and Debug (5) does not. init() and setLevel() touch only
// Glog, so StdLog still has its initial level here.
TEST(Levels, WordsAndThreshold) {
  const std::pair<Level, const char*> words[] = {{Level::Panic, "panic"}, {Level::Fatal, "fatal"},
                                                 {Level::Error, "error"}, {Level::Warning, "warning"},
                                                 {Level::Info, "info"},   {Level::Debug, "debug"},
                                                 {Level::Trace, "trace"}};
  for (auto [level, word] : words) EXPECT_EQ(levelWord(level), word);
  EXPECT_TRUE(StdLog.enabled(Level::Info));
  EXPECT_TRUE(StdLog.enabled(Level::Error));
  EXPECT_FALSE(StdLog.enabled(Level::Debug));
  EXPECT_FALSE(StdLog.enabled(Level::Trace));
}

TEST(StdLog, WritesToStandardErrorWithoutCaller) {
  ::testing::internal::CaptureStderr();
  StdLog.Info("authorize failed {}", "bad otp");
  StdLog.Debug("dropped");
  const std::string out = ::testing::internal::GetCapturedStderr();
  // MatchesRegex must match the whole captured text, so a written debug line or an added func
  // field would fail it.
  EXPECT_THAT(out, MatchesRegex("time=\"[0-9T:+Z-]+\" level=info msg=\"authorize failed bad otp\"\n"));
}

// Fatal ends the process through _Exit, so the call runs in the child process that EXPECT_EXIT
// makes.
TEST(StdLogDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(StdLog.Fatal("cannot go on: {}", "cause"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"cannot go on: cause\"");
}

// At level Panic (0) a fatal line (1) is not enabled. The logger's early return lets Fatal through
// all the same, and write() skips the line but still exits. The level is changed inside the death
// statement, hence in the child only, and the pattern ^$ demands an empty standard error.
TEST(GlogDeathTest, FatalEndsTheProcessEvenWhenItsLevelIsOff) {
  EXPECT_EXIT(
      {
        setLevel(Level::Panic);
        Glog.Fatal("not written");
      },
      ::testing::ExitedWithCode(1), "^$");
}

// Glog is process-wide: these tests point it at their own directory.
class GlogTest : public ::testing::Test {
 protected:
  // A repeated init() points Glog at the new directory, sets the level back to info and stops the
  // previous queue, so what an earlier test logged goes to that test's file.
  void SetUp() override {
    ASSERT_FALSE(init(dir_.path()).has_value());
  }
  // Lines reach the file from the queue's thread; without the flush the read could come before
  // them.
  std::string log() {
    flush();
    return readFile(dir_.path() / "dll.log");
  }
  TempDir dir_;
};

TEST_F(GlogTest, InitCreatesPrivateFileAndWritesCallerAtInfo) {
  struct stat st{};
  ASSERT_EQ(::stat((dir_.path() / "dll.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Glog.Debug("[into]");
  Glog.Trace("trace");
  Glog.Info("Started");
  // Must stay directly below the call it refers to, or the expected line number is off.
  const int line = __LINE__ - 1;
  Glog.Warning("ReqId[{}] Method[{}]", "r-1", "DllVersion");
  const std::string text = log();
  EXPECT_THAT(text, Not(HasSubstr("[into]")));
  EXPECT_THAT(text, Not(HasSubstr("trace")));
  EXPECT_THAT(text, HasSubstr(" level=info msg=Started func=\"tavrel::glog::"));
  EXPECT_THAT(text, HasSubstr(std::string("glog_test.cpp:") + std::to_string(line) + "\"\n"));
  EXPECT_THAT(text, HasSubstr(" level=warning msg=\"ReqId[r-1] Method[DllVersion]\" func="));
}

TEST_F(GlogTest, InitAppendsToAnExistingFile) {
  Glog.Info("first");
  // The second init() stops the first queue before it returns, which hands "first" to the file.
  // The flush in log() reaches only the current queue and could not do that.
  ASSERT_FALSE(init(dir_.path()).has_value());
  Glog.Info("second");
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("msg=first"));
  EXPECT_THAT(text, HasSubstr("msg=second"));
}

// open() fails before init() changes anything, so Glog keeps the sink it had.
TEST(GlogInit, FailsNamingTheFileAndCause) {
  TempDir dir;
  const auto missing = dir.path() / "no-such-dir";
  auto err = init(missing);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "open " + (missing / "dll.log").string() + ": No such file or directory");
}

TEST_F(GlogTest, FnLog2errRetrunLogsAndReturnsBothErrors) {
  // "[into]" and "[out]" are debug lines and would be dropped at info. The level goes back right
  // after the call, before an assertion can leave the test.
  setLevel(Level::Debug);
  auto result = FnLog2errRetrun([] { return errs::Errors2{errs::Error("x"), errs::Error("detail y")}; });
  setLevel(Level::Info);
  ASSERT_TRUE(result.user && result.detail);
  EXPECT_EQ(result.user->message(), "x");
  EXPECT_EQ(result.detail->message(), "detail y");
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("level=debug msg=\"[into]\""));
  EXPECT_THAT(text, HasSubstr("level=error msg=\"[into]get error err1x\""));
  EXPECT_THAT(text, HasSubstr("level=error msg=\"[into]get error err2detail y\""));
  EXPECT_THAT(text, HasSubstr("level=debug msg=\"[out]\""));
  // The caller of FnLog2errRetrun is reported, not the logger itself.
  EXPECT_THAT(text, HasSubstr("FnLog2errRetrunLogsAndReturnsBothErrors"));
}

TEST_F(GlogTest, FnLog2errRetrunAtInfoWritesOnlyTheErrorLine) {
  auto result = FnLog2errRetrun([] { return errs::Errors2{errs::Error("x"), std::nullopt}; });
  EXPECT_FALSE(result.detail.has_value());
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("msg=\"[into]get error err1x\""));
  // These patterns are searched in whole lines, caller's name included, so a test name containing
  // "err2" would make the check below fail.
  EXPECT_THAT(text, Not(HasSubstr("[out]")));
  EXPECT_THAT(text, Not(HasSubstr("err2")));
}

// One run at the real size: 10 MiB and gzip of the old file.
TEST_F(GlogTest, RotatesAfterTenMebibytesAndCompressesTheOldFile) {
  // Twenty chunks alone are exactly 10 MiB, so with the text around them the 20th line no longer
  // fits. Nineteen lines go to the old file and two stay in dll.log, which is the count checked at
  // the end.
  const std::string chunk(512 * 1024, 'a');
  for (int i = 0; i < 21; ++i) Glog.Info("{}", chunk);  // 21 lines of just over 512 KiB
  // The order matters: the flush makes sure that the rotation has happened, and only then is there
  // a clean-up to wait for.
  flush();
  ASSERT_NE(glogFileWriter(), nullptr);
  glogFileWriter()->waitForCleanup();

  const auto names = listDir(dir_.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.contains("dll.log"));
  // The set is sorted and '-' comes before '.', so the old file is normally first; the choice
  // works for either order.
  const std::string old = *names.begin() == "dll.log" ? *names.rbegin() : *names.begin();
  EXPECT_THAT(old, MatchesRegex("dll-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.[0-9]{3}\\.log\\.gz"));
  const std::string archived = gunzip(dir_.path() / old);
  const std::string current = log();
  EXPECT_LE(archived.size(), 10u * 1024 * 1024);
  EXPECT_EQ(std::count(archived.begin(), archived.end(), '\n') + std::count(current.begin(), current.end(), '\n'), 21);
  EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 2);
}

// The line is larger than the queue's 4 MiB too, but an empty queue takes a line of any length.
// Info() therefore sees no error; the refusal comes later, on the writing thread.
TEST_F(GlogTest, LineLongerThanTheMaximumIsLostAndReported) {
  const std::string huge(10 * 1024 * 1024 + 1, 'b');
  ::testing::internal::CaptureStderr();
  Glog.Info("{}", huge);
  // The writing thread prints the error, so the flush must come before the capture ends.
  flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, MatchesRegex("Failed to write to log, write length [0-9]+ exceeds maximum file size 10485760\n"));
  EXPECT_EQ(log(), "");
}

class RotationTest : public ::testing::Test {
 protected:
  // The clock is declared before the ScopedClock that refers to it, so it is built first and
  // destroyed last. Keep the members in this order.
  RotationTest() : clock_(utc(2024, 7, 19, 8, 30, 0)), scoped_(clock_) {}
  RotateOptions options(std::int64_t maxSize = 100) {
    return RotateOptions{.file = dir_.path() / "dll.log", .maxSize = maxSize};
  }
  TempDir dir_;
  PinnedClock clock_;
  base::ScopedClock scoped_;
};

TEST_F(RotationTest, RotatesToUtcNamedFileWithThePermissionsOfTheOld) {
  RotatingWriter w(options());
  ASSERT_FALSE(w.write(std::string(60, 'a') + "\n"));
  ::chmod((dir_.path() / "dll.log").c_str(), 0640);
  // The old file is named after the moment of rotation, not of its first line, so these 123
  // milliseconds must appear in its name.
  clock_.set(utc(2024, 7, 19, 8, 30, 0, 123));
  ASSERT_FALSE(w.write(std::string(40, 'b') + "\n"));  // 61 + 41 > 100
  w.waitForCleanup();

  EXPECT_EQ(listDir(dir_.path()), (std::set<std::string>{"dll.log", "dll-2024-07-19T08-30-00.123.log.gz"}));
  EXPECT_EQ(readFile(dir_.path() / "dll.log"), std::string(40, 'b') + "\n");
  EXPECT_EQ(gunzip(dir_.path() / "dll-2024-07-19T08-30-00.123.log.gz"), std::string(60, 'a') + "\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir_.path() / "dll.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir_.path() / "dll-2024-07-19T08-30-00.123.log.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(RotationTest, ExactFitDoesNotRotateAndOversizedLineIsRefused) {
  RotatingWriter w(options());
  ASSERT_FALSE(w.write(std::string(99, 'a') + "\n"));  // exactly the maximum
  // One byte over the maximum could not fit even in an empty file. It is refused without a
  // rotation, so the full file stays in place.
  auto err = w.write(std::string(101, 'c'));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"dll.log"});
  EXPECT_EQ(readFile(dir_.path() / "dll.log").size(), 100u);
}

// 60 + 40 fills the first file to exactly 100. The 101 bytes are refused and reported once, then
// 100 + 30 is over the limit and rotates, and 30 + 20 share the new file.
TEST_F(RotationTest, ABatchRotatesBetweenItsLinesWhereSingleWritesWould) {
  RotatingWriter w(options());
  const std::vector<std::string> lines = {std::string(60, 'a'), std::string(40, 'b'),  // exactly the maximum
                                          std::string(101, 'c'),                        // refused, the rest goes on
                                          std::string(30, 'd'), std::string(20, 'e')};
  std::vector<std::string> failures;
  w.writeLines(lines, [&](const errs::Error& e) { failures.push_back(e.message()); });
  w.waitForCleanup();
  EXPECT_EQ(failures, std::vector<std::string>{"write length 101 exceeds maximum file size 100"});
  EXPECT_EQ(listDir(dir_.path()), (std::set<std::string>{"dll.log", "dll-2024-07-19T08-30-00.000.log.gz"}));
  EXPECT_EQ(gunzip(dir_.path() / "dll-2024-07-19T08-30-00.000.log.gz"), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(readFile(dir_.path() / "dll.log"), std::string(30, 'd') + std::string(20, 'e'));
}

TEST_F(RotationTest, FirstWriteRotatesAnExistingFullFile) {
  // The temporary stream closes at the end of this statement, so the 90 bytes are on disk before
  // the writer starts. The writer must count them: 90 + 20 is over 100.
  std::ofstream(dir_.path() / "dll.log") << std::string(90, 'o');
  RotatingWriter w(options());
  ASSERT_FALSE(w.write(std::string(20, 'n')));
  w.waitForCleanup();
  EXPECT_EQ(listDir(dir_.path()), (std::set<std::string>{"dll.log", "dll-2024-07-19T08-30-00.000.log.gz"}));
  EXPECT_EQ(readFile(dir_.path() / "dll.log"), std::string(20, 'n'));
}

// The writes fall at 08:31 to 08:36, and the five rotations are named 08:32 to 08:36, of which the
// last three stay. The letter 'e' was written at 08:35 but is found under 08:36, the time it was
// rotated out.
TEST_F(RotationTest, KeepsTheThreeNewestOldFiles) {
  RotatingWriter w(options());
  for (int i = 0; i < 6; ++i) {  // the first write opens, five more rotate
    // Names differ only by time, so without this step each rotation would reuse the same name.
    clock_.advance(minutes(1));
    ASSERT_FALSE(w.write(std::string(80, static_cast<char>('a' + i))));
    w.waitForCleanup();
  }
  EXPECT_EQ(listDir(dir_.path()),
            (std::set<std::string>{"dll.log", "dll-2024-07-19T08-34-00.000.log.gz",
                                   "dll-2024-07-19T08-35-00.000.log.gz", "dll-2024-07-19T08-36-00.000.log.gz"}));
  EXPECT_EQ(gunzip(dir_.path() / "dll-2024-07-19T08-36-00.000.log.gz"), std::string(80, 'e'));
}

TEST_F(RotationTest, AfterTheCleanUpIsStoppedRotationGoesOnAndOldFilesWait) {
  RotatingWriter w(options());
  ASSERT_FALSE(w.write(std::string(60, 'a')));
  w.waitForCleanup();
  w.stopCleanup();
  clock_.advance(seconds(1));
  // 60 + 60 is over 100, so this rotates, but the old file keeps its plain .log name since nothing
  // compresses it.
  ASSERT_FALSE(w.write(std::string(60, 'b')));  // rotates, starts no clean-up
  w.waitForCleanup();
  EXPECT_EQ(listDir(dir_.path()), (std::set<std::string>{"dll.log", "dll-2024-07-19T08-30-01.000.log"}));
  EXPECT_EQ(readFile(dir_.path() / "dll-2024-07-19T08-30-01.000.log"), std::string(60, 'a'));
}

TEST_F(RotationTest, CleanUpCountsAFileAndItsCompressedFormOnceAndDropsOldOnes) {
  const auto dir = dir_.path();
  // Left by earlier runs: a pair that counts once, one file past seven days, a stranger.
  std::ofstream(dir / "dll-2024-07-19T08-00-00.000.log") << "pair";
  // The plain file of the pair wins: the archive must end up holding "pair" in place of this text.
  std::ofstream(dir / "dll-2024-07-19T08-00-00.000.log.gz") << "stale";
  // One millisecond past seven days before the pinned 08:30:00. The files were really written just
  // now, so the age has to come from the name and not from the file's modification time.
  std::ofstream(dir / "dll-2024-07-12T08-29-59.999.log.gz") << "old";
  std::ofstream(dir / "dll-2024-07-18T08-00-00.000.log") << "recent";
  std::ofstream(dir / "notes.txt") << "keep";
  RotatingWriter w(options());
  // One byte rotates nothing; a new writer and its first write are enough to set the clean-up
  // going.
  ASSERT_FALSE(w.write("x"));
  w.waitForCleanup();
  EXPECT_EQ(listDir(dir), (std::set<std::string>{"dll.log", "notes.txt", "dll-2024-07-19T08-00-00.000.log.gz",
                                                 "dll-2024-07-18T08-00-00.000.log.gz"}));
  EXPECT_EQ(gunzip(dir / "dll-2024-07-19T08-00-00.000.log.gz"), "pair");
  EXPECT_EQ(gunzip(dir / "dll-2024-07-18T08-00-00.000.log.gz"), "recent");
}

TEST_F(RotationTest, ConcurrentWritersKeepLinesWhole) {
  // A line takes 51 bytes, so 80 lines (4080 bytes) fit in a file and the 81st rotates. The clock
  // stands still, so the old files share one name and the total of 800 lines cannot be expected
  // below.
  RotatingWriter w(options(4096));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      // A failed ASSERT here leaves only this thread's lambda; the test goes on to the joins.
      for (int i = 0; i < 200; ++i) ASSERT_FALSE(w.write(std::string(50, static_cast<char>('a' + t)) + "\n"));
    });
  }
  for (auto& th : threads) th.join();
  w.waitForCleanup();
  // Every line in every file is 50 equal letters.
  std::size_t lines = 0;
  for (const auto& name : listDir(dir_.path())) {
    const std::string text = name.ends_with(".gz") ? gunzip(dir_.path() / name) : readFile(dir_.path() / name);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ++lines) {
      ASSERT_EQ(line.size(), 50u);
      EXPECT_EQ(line, std::string(50, line[0]));
    }
  }
  EXPECT_GE(lines, 81u);  // at least what the kept files and dll.log can hold
}


// ---- the queue in front of the file ---------------------------------------

// Records what the queue hands on; can hold the writing thread at a gate.
class RecordingSink final : public Sink {
 public:
  // Counts the call before it waits at the gate, so waitEntered() can tell that the writing thread
  // is being held. The wait releases the lock, which lets open() and lines() in meanwhile.
  errs::MaybeError write(std::string_view line) override {
    std::unique_lock lock(lock_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lines_.emplace_back(line);
    return std::nullopt;
  }
  void close() { setOpen(false); }
  void open() { setOpen(true); }
  // The count includes calls still held at the gate and never goes down, so a call that came
  // earlier is not missed.
  void waitEntered(int n) {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lock_);
    return lines_;
  }

 private:
  void setOpen(bool open) {
    std::lock_guard lock(lock_);
    open_ = open;
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
  std::vector<std::string> lines_;
};

// Lines reach the target in the order the queue took them, whichever thread
// wrote them: each writer numbers its line and queues it under one lock, so
// the numbers must arrive in order and without a gap.
TEST(AsyncSink, KeepsTheOrderOfLinesFromManyThreads) {
  auto target = std::make_shared<RecordingSink>();
  AsyncSink sink(target);
  std::mutex numbering;
  int next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Held across both the numbering and the write; with the number taken outside, two threads
        // could queue their lines in the other order and the check would fail without cause.
        std::lock_guard lock(numbering);
        ASSERT_FALSE(sink.write(std::to_string(next++) + "\n"));
      }
    });
  }
  for (auto& th : threads) th.join();
  sink.flush();
  const auto lines = target->lines();
  ASSERT_EQ(lines.size(), 8000u);
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], std::to_string(i) + "\n");
}

// A full queue makes the writer wait for room: what it holds stays bounded
// and no line is dropped.
TEST(AsyncSink, AFullQueueHoldsTheWriterAndLosesNothing) {
  auto target = std::make_shared<RecordingSink>();
  constexpr std::size_t lineBytes = 10;
  constexpr std::size_t capacityLines = 5;
  AsyncSink sink(target, lineBytes * capacityLines);
  // Closed before the writer starts, so that the very first line handed on is held.
  target->close();
  std::atomic<int> returned{0};
  constexpr int total = 1000;
  std::thread writer([&] {
    for (int i = 0; i < total; ++i) {
      // Nine digits and the line break make the 10 bytes; the extra one is for the NUL that
      // snprintf adds.
      char line[lineBytes + 1];
      std::snprintf(line, sizeof line, "%09d\n", i);
      ASSERT_FALSE(sink.write(line));
      ++returned;
    }
  });
  target->waitEntered(1);  // the writing thread holds one batch at the gate
  // The writer can queue at most one more queue's worth beyond the held batch.
  while (returned.load() < static_cast<int>(capacityLines) + 1) std::this_thread::yield();
  // At most five lines are in the held batch and five more in the queue, so ten writes can have
  // returned; the bound allows one more.
  EXPECT_LE(returned.load(), static_cast<int>(2 * capacityLines) + 1);
  // The gate must open before the join: the writer is waiting for room that only the held thread
  // can make.
  target->open();
  writer.join();
  sink.flush();
  const auto lines = target->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    char line[lineBytes + 1];
    std::snprintf(line, sizeof line, "%09d\n", i);
    ASSERT_EQ(lines[static_cast<std::size_t>(i)], line);
  }
}

// After a stop the sink writes through at once, behind whatever was queued.
TEST(AsyncSink, StopHandsOnTheQueueAndThenWritesThrough) {
  auto target = std::make_shared<RecordingSink>();
  AsyncSink sink(target);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(sink.write("q" + std::to_string(i)));
  sink.stop();
  // No flush is needed, since stop() returns only after the writing thread has emptied the queue
  // and been joined.
  ASSERT_EQ(target->lines().size(), 100u);
  ASSERT_FALSE(sink.write("after"));
  EXPECT_EQ(target->lines().back(), "after");
}

// Whether `p` is one whole gzip stream; its text goes to `out`. A stream cut
// short (a compression that was stopped half-way) is not.
bool gunzipWhole(const fs::path& p, std::string& out) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (!gz) return false;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  int err = Z_OK;
  // Asked before gzclose(), which frees the handle and the error kept in it.
  gzerror(gz, &err);
  // gzclose() stands first so that it runs, and frees the handle, even when the read failed. A
  // stream cut short can still have given some text, so all three results must be good.
  return gzclose(gz) == Z_OK && n == 0 && err == Z_OK;
}

// The clean-up after a rotation runs on its own thread. A program that
// returns from main while it is busy ends with its own status and without a
// sanitizer report (in the sanitizer build a clean-up that touched a destroyed
// static object ends the program with an error), and a compression cut short
// leaves the uncompressed file, never a broken archive.
TEST(GlogExit, ReturningFromMainDuringACleanUpEndsCleanly) {
  TempDir logs;
  TempDir out;
  // The paths are built before the fork, as the test process may have other threads and the child
  // should do little before exec. Standard error goes to a second directory so that it is not
  // listed among the logs.
  const std::string errPath = (out.path() / "stderr").string();
  const std::string dir = logs.path().string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 tells a failed redirection from a failed exec (127), as shells do. _exit() keeps the
    // child from running the test process's exit handlers.
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    testsupport::closeInheritedDescriptorsOnExec();
    ::execl(TAVREL_GLOG_EXIT_HELPER, TAVREL_GLOG_EXIT_HELPER, dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string err = readFile(errPath);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err, "");

  EXPECT_THAT(readFile(logs.path() / "dll.log"), HasSubstr("msg=started"));
  const std::string line = std::string(99, 'x') + "\n";
  std::size_t oldFiles = 0;
  for (const auto& name : listDir(logs.path())) {
    // Skips small.log, which holds the latest lines and was not rotated.
    if (!name.starts_with("small-")) continue;
    ++oldFiles;
    std::string text;
    if (name.ends_with(".gz")) {
      ASSERT_TRUE(gunzipWhole(logs.path() / name, text)) << name;
    } else {
      text = readFile(logs.path() / name);
    }
    std::string whole;
    // Lines are 100 bytes and the maximum is 4096, so 40 lines (4000 bytes) fit and the 41st
    // rotates.
    for (int i = 0; i < 40; ++i) whole += line;
    EXPECT_EQ(text, whole) << name;
  }
  EXPECT_GE(oldFiles, 1u);  // rotations within one millisecond share a name
}


// Lines still queued when the process ends reach the file: at a return from
// main, and at a crash (abort), which the process still dies of.
TEST(GlogExit, QueuedLinesReachTheFileAtExitAndAtACrash) {
  struct Case {
    const char* mode;
    bool crashes;
  };
  for (const Case c : {Case{"lines", false}, Case{"abort", true}}) {
    SCOPED_TRACE(c.mode);
    TempDir logs;
    const std::string dir = logs.path().string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      testsupport::closeInheritedDescriptorsOnExec();
      ::execl(TAVREL_GLOG_EXIT_HELPER, TAVREL_GLOG_EXIT_HELPER, dir.c_str(), c.mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.crashes) {
      // Death by a signal and an exit with another status than 0 both count as a crash.
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::istringstream in(readFile(logs.path() / "dll.log"));
    int expected = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("msg=\"line ") == std::string::npos) continue;
      ASSERT_THAT(line, HasSubstr("msg=\"line " + std::to_string(expected) + "\""));
      ++expected;
    }
    EXPECT_EQ(expected, 20000);
  }
}

}  // namespace
}  // namespace tavrel::glog
