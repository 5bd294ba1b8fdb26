#pragma once
// Text that comes from outside (controller replies, websocket frames, saved
// files) may carry bytes that are not UTF-8: a member in a legacy encoding, a
// damaged byte. Readers mend such text before parsing it, the same way the
// JSON writer mends what it writes, so one bad byte costs one character and
// never the whole document.

#include <string>
#include <string_view>

namespace tavrel::base {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view text) noexcept;

// `text` with each maximal ill-formed subsequence replaced by U+FFFD: the
// Unicode standard's recommended practice, which is also what the JSON
// writer does. Well-formed text comes back unchanged.
std::string toValidUtf8(std::string_view text);

// Keeps `text` when it is well-formed, else holds its mended copy; `view()`
// reads whichever applies without copying good text.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view text) : view_(text) {
    if (!isValidUtf8(text)) {
      mended_ = toValidUtf8(text);
      view_ = mended_;
    }
  }
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;
  std::string_view view() const noexcept { return view_; }
  bool mended() const noexcept { return !mended_.empty(); }

 private:
  std::string mended_;
  std::string_view view_;
};

}  // namespace tavrel::base
