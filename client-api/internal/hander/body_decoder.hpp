#pragma once
// Body records sent over the websocket channel, read by the one record
// decoder (client-api/utils/record.hpp) in the websocket's own style.
//
// A record lists its fields once:
//
//   struct CodeReq {
//     std::string code;
//     static constexpr std::string_view recordName = "CodeReq";
//     static constexpr auto fields() { return std::tuple{field("code", &CodeReq::code)}; }
//   };
//
// Decoding matches JSON keys to field names without regard to ASCII case and
// ignores unknown keys; an absent key or a JSON null leaves the field as it
// was (its zero value in a fresh record). A value of the wrong JSON type is a
// failure whose message names the field and both types; the remaining fields
// are still decoded, so the caller may keep what could be read. Text that is
// not JSON at all is a failure that leaves the record untouched.
//
// Field types: std::string, bool, integers, floating point, std::vector of
// these or of records, nested records, and Json for "any value".

#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "client-api/utils/record.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::hander {

using Json = nlohmann::ordered_json;  // values keep the key order they were built or read in

template <class R, class T>
using Field = utils::FieldDef<R, T>;
using utils::field;

namespace detail {

template <class T>
concept Record = requires { T::fields(); };

// Records list their fields with fields() and are named by recordName; a
// failure reads the way the peers' own decoder words it.
struct BodyStyle {
  template <class T>
  static constexpr bool isRecord = Record<T>;
  template <class R>
  static constexpr auto fields() { return R::fields(); }
  template <class R>
  static std::string recordType() { return std::string(R::recordName); }
  template <class R>
  static std::string childPath(const std::string&, std::string_view key) {
    return std::string(R::recordName) + "." + std::string(key);
  }
  static std::string mismatch(const std::string& kind, const std::string& path, const std::string& type) {
    return "json: cannot unmarshal " + kind + " into field " + path + " of type " + type;
  }
  static constexpr bool exactFirst = false;  // the first field whose name matches wins
  static constexpr bool nullResets = false;
};

// Parses `text` keeping key order; bytes that are not UTF-8 read as U+FFFD.
// The error carries the parser's message; text nested deeper than
// base::kMaxJsonDepth fails before any of it is built.
errs::Result<Json> parse(std::string_view text);

}  // namespace detail

// Decodes a parsed value into `out` (see the file comment). Returns the first
// failure.
template <detail::Record R>
errs::MaybeError decodeParsedInto(const Json& parsed, R& out) {
  if (parsed.is_null()) return std::nullopt;
  if (!parsed.is_object()) {
    return errs::Error("json: cannot unmarshal " + utils::detail::jsonKind(parsed) + " into value of type " +
                       std::string(R::recordName));
  }
  utils::detail::DecodeState st;
  utils::detail::decodeRecordInto<detail::BodyStyle>(parsed, out, std::string(R::recordName), st);
  return st.first;
}

// Decodes `text` into `out` (see the file comment). Returns the first failure.
template <detail::Record R>
errs::MaybeError decodeInto(std::string_view text, R& out) {
  auto parsed = detail::parse(text);
  if (!parsed) return parsed.error();
  return decodeParsedInto(*parsed, out);
}

// Decodes a fresh record; any failure loses the record.
template <detail::Record R>
errs::Result<R> decodeBody(std::string_view text) {
  R out{};
  if (auto e = decodeInto(text, out)) return *e;
  return out;
}

}  // namespace tavrel::hander
