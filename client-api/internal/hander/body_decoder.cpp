#include "client-api/internal/hander/body_decoder.hpp"

namespace tavrel::hander::detail {

errs::Result<Json> parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return errs::Error("unexpected end of JSON input");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return errs::Error(e.what());
  }
}

}  // namespace tavrel::hander::detail
