#include "client-api/internal/hander/envelope_ids.hpp"

#include <optional>

#include "pkg/base/utf8.hpp"

namespace tavrel::hander {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  EnvelopeIds run() {
    EnvelopeIds ids;
    skipSpace();
    if (!take('{')) return ids;
    for (;;) {
      skipSpace();
      if (at_ >= t_.size() || t_[at_] != '"') return ids;
      ++at_;
      const auto key = readString();
      if (!stringEnded_) return ids;
      skipSpace();
      if (!take(':')) return ids;
      skipSpace();
      std::string* slot = nullptr;
      if (key && asciiLowerEquals(*key, "method")) slot = &ids.method;
      else if (key && asciiLowerEquals(*key, "reqid")) slot = &ids.reqId;
      if (slot) *slot = std::string();  // a later member of the name replaces an earlier one
      if (at_ < t_.size() && t_[at_] == '"') {
        ++at_;
        auto value = readString();
        if (!value && !stringEnded_) return ids;  // the text ends inside the string
        if (slot && value) *slot = std::move(*value);
      } else if (!skipValue()) {
        return ids;
      }
      skipSpace();
      if (!take(',')) return ids;
    }
  }

 private:
  static bool asciiLowerEquals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
      if (c != lower[i]) return false;
    }
    return true;
  }

  void skipSpace() {
    while (at_ < t_.size() && isSpace(t_[at_])) ++at_;
  }
  bool take(char c) {
    if (at_ < t_.size() && t_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // After the opening quote: the decoded string, or nothing when it holds a
  // broken escape, is too long or is not closed. `stringEnded_` tells
  // whether the closing quote was found, so that the scan can go on past a
  // value it did not keep.
  std::optional<std::string> readString() {
    std::string out;
    bool usable = true;
    const auto put = [&](char ch) {
      if (!usable) return;
      if (out.size() == kMaxEnvelopeIdBytes) {
        usable = false;
        return;
      }
      out.push_back(ch);
    };
    stringEnded_ = false;
    while (at_ < t_.size()) {
      const char c = t_[at_++];
      if (c == '"') {
        stringEnded_ = true;
        return usable ? std::optional(std::move(out)) : std::nullopt;
      }
      if (static_cast<unsigned char>(c) < 0x20) usable = false;
      if (c != '\\') {
        put(c);
        continue;
      }
      if (at_ >= t_.size()) break;
      const char e = t_[at_++];
      switch (e) {
        case '"': put('"'); break;
        case '\\': put('\\'); break;
        case '/': put('/'); break;
        case 'b': put('\b'); break;
        case 'f': put('\f'); break;
        case 'n': put('\n'); break;
        case 'r': put('\r'); break;
        case 't': put('\t'); break;
        case 'u': {
          const auto cp = readCodePoint();
          if (!cp) {
            usable = false;
            break;
          }
          std::string bytes;
          appendUtf8(bytes, *cp);
          for (char b : bytes) put(b);
          break;
        }
        default: usable = false; break;
      }
    }
    return std::nullopt;
  }

  // After "\u": one code point, joining a surrogate pair; nothing for a
  // lone surrogate or bad hex digits.
  std::optional<unsigned> readCodePoint() {
    const auto unit = readHex4();
    if (!unit) return std::nullopt;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return std::nullopt;
    if (*unit < 0xD800 || *unit > 0xDBFF) return unit;
    if (at_ + 1 >= t_.size() || t_[at_] != '\\' || t_[at_ + 1] != 'u') return std::nullopt;
    at_ += 2;
    const auto low = readHex4();
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
    return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
  }
  std::optional<unsigned> readHex4() {
    if (at_ + 4 > t_.size()) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(t_[at_ + i]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<unsigned>(h);
    }
    at_ += 4;
    return v;
  }

  // Skips one value that is not a string: a literal or number up to the next
  // delimiter, or a whole array or object by counting brackets outside
  // strings. False when the text ends first.
  bool skipValue() {
    std::size_t depth = 0;
    bool inString = false;
    while (at_ < t_.size()) {
      const char c = t_[at_];
      if (inString) {
        if (c == '\\') ++at_;
        else if (c == '"') inString = false;
        ++at_;
        continue;
      }
      if (depth == 0 && (c == ',' || c == '}')) return true;
      if (c == '"') inString = true;
      else if (c == '[' || c == '{') ++depth;
      else if ((c == ']' || c == '}') && depth > 0) --depth;
      else if (c == ']') return false;  // a closer with nothing open: the text is lost
      ++at_;
    }
    return false;
  }

  std::string_view t_;
  std::size_t at_ = 0;
  bool stringEnded_ = false;
};

}  // namespace

EnvelopeIds scanEnvelopeIds(std::string_view text) {
  // Read as the decoder reads it, so that what is found is valid UTF-8 and
  // comes back in the reply unchanged.
  const base::Utf8Text mended(text);
  return Scanner(mended.view()).run();
}

}  // namespace tavrel::hander
