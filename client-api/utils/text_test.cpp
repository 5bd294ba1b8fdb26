#include "client-api/utils/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tavrel::utils {
namespace {

TEST(Unicode2utf8, Cases) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {R"(\u4e2d\u6587)", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文
      {R"(\u0041)", "A"},
      {R"(ab\u0041cd)", "abAcd"},                        // text before the first marker is kept as it is
      {R"(\u004)", "\x04"},                              // fewer than four characters: all of them
      {R"(x\uzz12y)", "xzz12y"},                         // not hexadecimal: marker dropped, text kept
      {R"(\u12g4)", "12g4"},
      {R"(a\u\u0042)", "aB"},                            // empty pieces vanish
      {R"(\u00e9t\u00e9)", "\xC3\xA9t\xC3\xA9"},         // été
      {R"(\ud83d)", "\xEF\xBF\xBD"},                     // a lone surrogate is no character: U+FFFD
      {R"(\\u0041)", "\\A"},                             // an escaped backslash is not special
  };
  for (const auto& c : cases) EXPECT_EQ(Unicode2utf8(c.in), c.out) << c.in;
}

TEST(CheckMobile, Cases) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"13812345678", true}, {"19912345678", true},  {"14000000000", true},
      {"138123456789", false},  // twelve digits
      {"1381234567", false},    // ten digits
      {"16812345678", false},   // second digit 6
      {"12812345678", false},   {"23812345678", false}, {"1381234567a", false},
      {"13812345678\n", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckMobile(c.text), c.ok) << c.text;
}

TEST(CheckMail, Cases) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"user@example.com", true},
      {"first.last+tag@mail-srv.example.co", true},
      {"a_b@c.d", true},
      {"a@b-c.d-e.f", true},
      {"username", false},           // no "@"
      {"user@localhost", false},     // the domain needs a dot
      {"user@host-name", false},
      {"user@.example.com", false},
      {"user@example..com", false},
      {"user@example.com.", false},
      {".user@example.com", false},
      {"us..er@example.com", false},
      {"a@b@c.d", false},
      {"us er@example.com", false},
      {"user@exa+mple.com", false},  // "+" only before the "@"
      {"\xC3\xA9@example.com", false},  // \w is ASCII only
      {"", false},
      // Long hostile input stays linear (a backtracking matcher would take ages or overflow its stack).
      {std::string(200000, 'a') + "@" + std::string(200000, 'b') + "!", false},
      {std::string(200000, 'a') + "@b.c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckMail(c.text), c.ok) << c.text.substr(0, 40);
}

TEST(FileIsExists, ExistingMissingAndUnreadable) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-fileexists-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "f").string();
  std::ofstream(file) << "x";

  auto exists = FileIsExists(file);
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);

  auto missing = FileIsExists((dir / "missing").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  // A path through a plain file is another failure than "does not exist".
  auto notDir = FileIsExists(file + "/below");
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().message(), "open " + file + "/below: Not a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrel::utils
