#include "client-api/utils/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace tavrel::utils {
namespace {

void appendUtf8(std::string& out, unsigned long cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;  // no character: never emit broken UTF-8
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+4E2D shows the split: its top four bits give E4, the middle six B8 and the low six AD.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Refuses the whole input on an empty text or one bad character. There is no overflow check: the
// caller passes at most four digits, so the value stays within 0xFFFF.
std::optional<unsigned long> parseHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<unsigned long>(d);
  }
  return v;
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Matches \w+([S]\w+)* where S is one of `separators`; counts the dots used as separators.
bool wordsSeparatedBy(std::string_view s, std::string_view separators, int* dots = nullptr) {
  bool inWord = false;
  for (char c : s) {
    if (isWordChar(c)) {
      inWord = true;
    } else if (inWord && separators.find(c) != std::string_view::npos) {
      inWord = false;
      if (dots && c == '.') ++*dots;
    } else {
      return false;
    }
  }
  // Ending inside a word is required, which refuses an empty text and a trailing separator.
  return inWord;
}

}  // namespace

std::string Unicode2utf8(std::string_view text) {
  static constexpr std::string_view marker = "\\u";
  std::size_t pos = text.find(marker);
  if (pos == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, pos));
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + marker.size();
    const std::size_t next = text.find(marker, start);
    const std::string_view piece = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const std::string_view head = piece.substr(0, 4);
    // For "0041cd" the head "0041" becomes "A" and "cd" follows; one bad digit, as in "12g4",
    // keeps the piece as text.
    if (auto cp = parseHex(head)) {
      appendUtf8(out, *cp);
      out.append(piece.substr(head.size()));
    } else {
      out.append(piece);
    }
    pos = next;
  }
  return out;
}

bool CheckMobile(std::string_view text) {
  // The length test comes first so that reading the first two characters stays in bounds.
  if (text.size() != 11 || text[0] != '1') return false;
  if (std::string_view("345789").find(text[1]) == std::string_view::npos) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool CheckMail(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return false;
  // Read only after the domain scan has filled it, so the order of the && terms matters. A second
  // "@" falls into the domain and fails there.
  int dots = 0;
  // The domain is words joined by "-" or "."; the pattern's "\." needs at least one dot among the joins.
  return wordsSeparatedBy(text.substr(0, at), "-+.") && wordsSeparatedBy(text.substr(at + 1), "-.", &dots) &&
         dots > 0;
}

errs::Result<bool> FileIsExists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Only ENOENT counts as absence; other failures, such as a path through a plain file, are
  // returned as errors.
  if (errno == ENOENT) return false;
  return errs::Error("open " + path + ": " + std::strerror(errno));
}

}  // namespace tavrel::utils
