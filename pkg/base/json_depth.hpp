#pragma once
// JSON from outside (websocket envelopes and bodies, controller replies,
// saved files) is checked for nesting before it is parsed. A parser builds
// one container per level, so a message of a few megabytes of "[" would
// otherwise cost hundreds of megabytes and seconds of a service thread
// before failing anyway. Real messages nest a few levels deep.

#include <cstddef>
#include <string_view>

namespace tavrel::base {

// The deepest nesting of arrays and objects read from outside.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// The decoding failure for text nested deeper than that, worded like the
// other decoding failures.
inline constexpr std::string_view kJsonTooDeep = "json: exceeded max depth";

// True when no point of `text` lies inside more than `maxDepth` open arrays
// or objects. Brackets inside strings do not count. A lexical scan: it stops
// at the first level past the limit, allocates nothing and does not judge
// whether the text is otherwise valid (the parser that follows does).
bool jsonDepthWithin(std::string_view text, std::size_t maxDepth = kMaxJsonDepth) noexcept;

// Hands the heap's free pages back to the system. Called after a large
// message was handled: the many small blocks its parse made are freed into
// the allocator's per-thread arenas, which keep them (and the process's
// resident size) until something asks for them back.
void releaseFreedMemory() noexcept;

}  // namespace tavrel::base
