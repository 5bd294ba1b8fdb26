#pragma once
// The method and reqId of a request envelope whose JSON text does not parse
// as a whole (a broken escape or number in the body, nesting left open, too
// deep): read so that the reply still reaches the request it answers.

#include <string>
#include <string_view>

namespace tavrel::hander {

struct EnvelopeIds {
  std::string method;
  std::string reqId;
};

// The longest method or reqId taken over (the page's are at most 36
// characters); a longer value is left out.
inline constexpr std::size_t kMaxEnvelopeIdBytes = 256;

// Reads the string members "method" and "reqId" (keys matched without regard
// to ASCII case, the last one of a name winning, as the decoder does) of the
// outermost object of `text`, skipping everything else. Tolerant: it stops
// where the text stops making sense and keeps what it read so far; a value
// that is not a string, holds a broken escape or is too long stays empty.
// Bytes that are not UTF-8 read as U+FFFD, as the decoder reads them. One
// pass over the text, no recursion; beyond the two values it allocates only
// the mended copy of a text that is not UTF-8.
EnvelopeIds scanEnvelopeIds(std::string_view text);

}  // namespace tavrel::hander
