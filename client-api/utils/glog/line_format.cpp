/*
 * Turns one log event into a single text line of key=value fields. formatLine builds the fields in
 * order and passes the time, message, function and file through quoteValue, which copies simple
 * values and escapes the rest, so control bytes and broken UTF-8 show up as visible escapes.
 * functionName first cuts the compiler's signature down to a qualified name. Nothing here keeps
 * state between calls.
 */
#include "client-api/utils/glog/line_format.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tavrel::glog::detail {
namespace {

bool isPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Length of the valid UTF-8 sequence at `s` and its code point, or 0 when invalid.
std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  // `s` must not be empty. Lead bytes c0 and c1 are left out because they could only begin
  // overlong forms. Example: e2 82 ac starts as 0x2, becomes 0x82, then 0x20ac, with length 3.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3f);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. For example, e0 80 af
  // decodes to 0x2f, below the three-byte minimum of 0x800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Code points a reader cannot see: control, format and separator characters.
bool isInvisible(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xa0) || cp == 0xad || (cp >= 0x2000 && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb);
}

}  // namespace

std::string quoteValue(std::string_view value) {
  // An empty value counts as plain and comes back empty, without quotes.
  bool plain = true;
  for (unsigned char c : value) plain = plain && isPlain(c);
  if (plain) return std::string(value);

  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(value.substr(i), cp);
    // Only the one bad byte is escaped, so decoding resumes at the very next byte and valid text
    // after it survives.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (isInvisible(cp)) {
      // Four hex digits are enough: the highest code point isInvisible accepts is 0xfffb.
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      i += len;
    } else {
      out.append(value.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

std::string functionName(const std::source_location& where) {
  std::string sig = where.function_name();
  // GCC's template argument note contains blanks, which would mislead the search for the last
  // blank below.
  if (auto with = sig.find(" [with "); with != std::string::npos) sig.resize(with);
  // This and the lambda rewrite must run before parameter lists are dropped, because both markers
  // are written in parentheses and would vanish with them.
  for (std::size_t at; (at = sig.find("(anonymous namespace)")) != std::string::npos;) {
    sig.replace(at, 21, "{anonymous}");
  }
  // Clang names a lambda's body "(anonymous class)::operator()(…)"; GCC's
  // "<lambda(…)>" is what the log has always shown, whichever compiler built it.
  for (std::size_t at; (at = sig.find("(anonymous class)::operator()")) != std::string::npos;) {
    sig.replace(at, 29, "<lambda>");
  }
  // Drop every parameter list: the function's own and those of the functions
  // that enclose a local class or a lambda.
  std::string name;
  // Text is kept only at depth 0, so "void ns::f(int)::<lambda(int)>" becomes "void
  // ns::f::<lambda>".
  int depth = 0;
  for (char c : sig) {
    if (c == '(') ++depth;
    if (depth == 0) name += c;
    if (c == ')' && depth > 0) --depth;
  }
  for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
    while (std::string_view(name).ends_with(q)) name.resize(name.size() - q.size());
  }
  // The name follows the return type's last blank outside template brackets.
  int angle = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '>') ++angle;
    if (name[i] == '<' && angle > 0) --angle;
    if (name[i] == ' ' && angle == 0) return name.substr(i + 1);
  }
  return name;
}

std::string formatLine(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                       const std::source_location* caller) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string zone = "Z";
  if (local.tm_gmtoff != 0) {
    // The sign is removed before dividing so both parts come out positive: -12600 seconds gives 3
    // and 30, written "-03:30".
    const long off = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
    zone = fmt::format("{}{:02}:{:02}", local.tm_gmtoff < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }

  // A colon is not a plain character, so the time always ends up in double quotes, as does the
  // file field below.
  std::string line = "time=" + quoteValue(std::string(stamp) + zone) + " level=" + std::string(levelWord(level));
  if (!message.empty()) line += " msg=" + quoteValue(message);
  if (caller) {
    line += " func=" + quoteValue(functionName(*caller));
    line += " file=" + quoteValue(fmt::format("{}:{}", caller->file_name(), caller->line()));
  }
  line += '\n';
  return line;
}

}  // namespace tavrel::glog::detail
