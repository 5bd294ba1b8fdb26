#pragma once
// The one decoder of body records sent over the websocket channel.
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

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/errors.hpp"

namespace tavrel::hander {

using Json = nlohmann::ordered_json;  // values keep the key order they were built or read in

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

namespace detail {

template <class T>
concept Record = requires { T::fields(); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

bool equalFold(std::string_view a, std::string_view b) noexcept;
// "string", "number", "bool", "array", "object" for a JSON value.
std::string_view jsonKind(const Json& v) noexcept;
errs::Error typeError(const Json& v, std::string_view where, std::string_view wanted);
// Parses `text` keeping key order; the error carries the parser's message.
errs::Result<Json> parse(std::string_view text);

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_floating_point_v<T>) return "float" + std::to_string(sizeof(T) * 8);
  else if constexpr (IsVector<T>::value) return "[]" + typeName<typename T::value_type>();
  else if constexpr (Record<T>) return std::string(T::recordName);
  else return "any";
}

template <class T>
void assign(const Json& v, T& out, const std::string& where, errs::MaybeError& first);

template <class R>
void assignRecord(const Json& v, R& out, const std::string& where, errs::MaybeError& first) {
  if (!v.is_object()) {
    if (!first) first = typeError(v, where, typeName<R>());
    return;
  }
  const auto fields = R::fields();
  for (const auto& [key, value] : v.items()) {
    std::apply(
        [&](const auto&... f) {
          // The first field whose name matches wins, as with an exact match.
          (void)((equalFold(f.name, key) ? (assign(value, out.*(f.member),
                                                   std::string(R::recordName) + "." + std::string(f.name), first),
                                            true)
                                         : false) ||
                 ...);
        },
        fields);
  }
}

template <class T>
void assign(const Json& v, T& out, const std::string& where, errs::MaybeError& first) {
  if (v.is_null()) return;
  const auto mismatch = [&] {
    if (!first) first = typeError(v, where, typeName<T>());
  };
  if constexpr (std::is_same_v<T, Json>) {
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) out = v.template get<std::string>();
    else mismatch();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) out = v.template get<bool>();
    else mismatch();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      const auto n = v.template get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) out = static_cast<T>(n);
      else mismatch();
    } else if (v.is_number_integer()) {
      const auto n = v.template get<std::int64_t>();
      if (std::is_signed_v<T> && n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          n <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        out = static_cast<T>(n);
      else mismatch();
    } else {
      mismatch();  // also a number with a fraction or an exponent
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) out = v.template get<T>();
    else mismatch();
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return mismatch();
    out.assign(v.size(), typename T::value_type{});
    for (std::size_t i = 0; i < v.size(); ++i) assign(v[i], out[i], where, first);
  } else if constexpr (Record<T>) {
    assignRecord(v, out, where, first);
  } else {
    static_assert(Record<T>, "unsupported body field type");
  }
}

}  // namespace detail

// Decodes `text` into `out` (see the file comment). Returns the first failure.
template <detail::Record R>
errs::MaybeError decodeInto(std::string_view text, R& out) {
  auto parsed = detail::parse(text);
  if (!parsed) return parsed.error();
  errs::MaybeError first;
  if (parsed->is_null()) return first;
  if (!parsed->is_object()) {
    return errs::Error("json: cannot unmarshal " + std::string(detail::jsonKind(*parsed)) + " into value of type " +
                       std::string(R::recordName));
  }
  detail::assignRecord(*parsed, out, std::string(R::recordName), first);
  return first;
}

// Decodes a fresh record; any failure loses the record.
template <detail::Record R>
errs::Result<R> decodeBody(std::string_view text) {
  R out{};
  if (auto e = decodeInto(text, out)) return *e;
  return out;
}

}  // namespace tavrel::hander
