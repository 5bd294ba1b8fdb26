#include "client-api/internal/hander/body_decoder.hpp"

namespace tavrel::hander::detail {

bool equalFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view jsonKind(const Json& v) noexcept {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

errs::Error typeError(const Json& v, std::string_view where, std::string_view wanted) {
  std::string kind(jsonKind(v));
  if (v.is_number()) kind += " " + v.dump();
  return errs::Error("json: cannot unmarshal " + kind + " into field " + std::string(where) + " of type " +
                     std::string(wanted));
}

errs::Result<Json> parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return errs::Error("unexpected end of JSON input");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return errs::Error(e.what());
  }
}

}  // namespace tavrel::hander::detail
