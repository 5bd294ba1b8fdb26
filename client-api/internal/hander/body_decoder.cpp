#include "client-api/internal/hander/body_decoder.hpp"

#include "pkg/base/json_depth.hpp"
#include "pkg/base/utf8.hpp"

namespace tavrel::hander::detail {

errs::Result<Json> parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return errs::Error("unexpected end of JSON input");
  if (!base::jsonDepthWithin(text)) return errs::Error(std::string(base::kJsonTooDeep));
  try {
    // Broken UTF-8 in one member must not cost the envelope its method and
    // reqId: such bytes read as U+FFFD, as the reply writer writes them.
    const base::Utf8Text mended(text);
    return Json::parse(mended.view());
  } catch (const Json::exception& e) {
    return errs::Error(e.what());
  }
}

}  // namespace tavrel::hander::detail
