#pragma once
// Plain records read from and written as JSON the way the sidecar's peers
// expect. Reading: keys match the record's keys without regard to letter case
// (an exact match wins), unknown keys are ignored, absent keys and null leave a
// member as it was (null empties a list or an optional), and a value of the
// wrong JSON type is an error naming the field and both types — the other
// members are still filled and the first such error is returned. Writing:
// members in declaration order.
//
// A record takes part by listing its members once:
//   struct Env {
//     std::string Ip;
//     static constexpr auto jsonFields() { return std::make_tuple(utils::field("ip", &Env::Ip)); }
//   };

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/errors.hpp"
#include "pkg/base/json_depth.hpp"
#include "pkg/base/utf8.hpp"

namespace tavrel::utils {

template <class R, class M>
struct FieldDef {
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr FieldDef<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

template <class T>
concept JsonRecord = requires { T::jsonFields(); };

namespace detail {

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsJson : std::false_type {};
template <> struct IsJson<nlohmann::json> : std::true_type {};
template <> struct IsJson<nlohmann::ordered_json> : std::true_type {};

bool equalFoldAscii(std::string_view a, std::string_view b) noexcept;

template <class J>
std::string jsonKind(const J& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  if (j.is_string()) return "string";
  if (j.is_array()) return "array";
  return "object";
}

// The one record decoder. A style says how its records list their members,
// how a record type and a field path are named in errors, and how an error
// reads; the matching and conversion rules are the same for every style:
//   static constexpr bool isRecord<T>;         T lists its members
//   static auto fields<R>();                   tuple of FieldDef for R
//   static std::string recordType<R>();        R's name in errors
//   static std::string childPath<R>(path, key) the path of R's member `key`
//   static std::string mismatch(kind, path, type)  the text of a type error
//   static constexpr bool exactFirst;          an exact key match beats a case-folded one
//   static constexpr bool nullResets;          null empties lists, optionals and "any" members
template <class S, class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>)
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  else if constexpr (std::is_floating_point_v<T>) return "float" + std::to_string(8 * sizeof(T));
  else if constexpr (IsVector<T>::value) return "[]" + typeName<S, typename T::value_type>();
  else if constexpr (IsOptional<T>::value) return typeName<S, typename T::value_type>();
  else if constexpr (S::template isRecord<T>) return S::template recordType<T>();
  else return "any";
}

struct DecodeState {
  errs::MaybeError first;
  void fail(std::string text) {
    if (!first) first.emplace(std::move(text));
  }
};

template <class S, class T, class J>
void mismatch(const J& j, const std::string& path, DecodeState& st) {
  if (st.first) return;
  std::string what = jsonKind(j);
  if (j.is_number()) what += " " + j.dump();
  st.fail(S::mismatch(what, path, typeName<S, T>()));
}

template <class S, class J, class T>
void decodeValue(const J& j, T& out, const std::string& path, DecodeState& st);

template <class S, class J, class R>
void decodeRecordInto(const J& j, R& out, const std::string& path, DecodeState& st) {
  if (!j.is_object()) return mismatch<S, R>(j, path, st);
  const auto fields = S::template fields<R>();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    bool matched = false;
    const auto tryField = [&](const auto& f, bool exact) {
      if (matched || !(exact ? f.key == key : equalFoldAscii(f.key, key))) return;
      matched = true;
      decodeValue<S>(it.value(), out.*(f.member), S::template childPath<R>(path, f.key), st);
    };
    if constexpr (S::exactFirst) std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
  }
}

template <class S, class J, class T>
void decodeValue(const J& j, T& out, const std::string& path, DecodeState& st) {
  if constexpr (!S::nullResets) {
    if (j.is_null()) return;
  }
  if constexpr (IsJson<T>::value) {
    out = T(j);
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    typename T::value_type v{};
    decodeValue<S>(j, v, path, st);
    out = std::move(v);
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_array()) return mismatch<S, T>(j, path, st);
    T items;
    items.reserve(j.size());
    for (const auto& e : j) {
      items.emplace_back();
      decodeValue<S>(e, items.back(), path, st);
    }
    out = std::move(items);
  } else {
    if (j.is_null()) return;
    if constexpr (S::template isRecord<T>) {
      decodeRecordInto<S>(j, out, path, st);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return mismatch<S, T>(j, path, st);
      out = j.template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return mismatch<S, T>(j, path, st);
      out = j.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      // Whole numbers only, and only when they fit: 1.5, 1e3 and 300 for an
      // 8-bit member are refused, never truncated.
      if (j.is_number_unsigned()) {
        const auto v = j.template get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return mismatch<S, T>(j, path, st);
        out = static_cast<T>(v);
      } else if (j.is_number_integer()) {
        const auto v = j.template get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          return mismatch<S, T>(j, path, st);  // the parser keeps non-negative values unsigned
        } else {
          if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
              v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
            return mismatch<S, T>(j, path, st);
          out = static_cast<T>(v);
        }
      } else {
        return mismatch<S, T>(j, path, st);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return mismatch<S, T>(j, path, st);
      out = j.template get<T>();
    } else {
      static_assert(sizeof(T) == 0, "member type not supported by the record decoder");
    }
  }
}

// This package's records: members listed by jsonFields(), fields named by
// their path of keys.
struct RecordStyle {
  template <class T>
  static constexpr bool isRecord = JsonRecord<T>;
  template <class R>
  static constexpr auto fields() { return R::jsonFields(); }
  template <class R>
  static std::string recordType() { return "object"; }
  template <class R>
  static std::string childPath(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }
  static std::string mismatch(const std::string& kind, const std::string& path, const std::string& type) {
    return "cannot decode " + kind + " into " + (path.empty() ? std::string("record") : "field \"" + path + "\"") +
           " of type " + type;
  }
  static constexpr bool exactFirst = true;
  static constexpr bool nullResets = true;
};

template <class T>
nlohmann::ordered_json encodeValue(const T& v) {
  if constexpr (IsJson<T>::value) {
    return nlohmann::ordered_json(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? encodeValue(*v) : nlohmann::ordered_json();
  } else if constexpr (IsVector<T>::value) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(encodeValue(e));
    return a;
  } else if constexpr (JsonRecord<T>) {
    auto o = nlohmann::ordered_json::object();
    std::apply([&](const auto&... f) { ((o[std::string(f.key)] = encodeValue(v.*(f.member))), ...); },
               T::jsonFields());
    return o;
  } else {
    return nlohmann::ordered_json(v);
  }
}

}  // namespace detail

// Reads `j` into `out` (see the rules above). Null leaves `out` as it was.
template <JsonRecord R, class J>
errs::MaybeError decodeRecord(const J& j, R& out) {
  detail::DecodeState st;
  if (!j.is_null()) detail::decodeRecordInto<detail::RecordStyle>(j, out, "", st);
  return st.first;
}

// Parses `text` as JSON and reads it into `out`. Bytes that are not UTF-8
// read as U+FFFD, one per broken sequence.
template <JsonRecord R>
errs::MaybeError decodeRecordText(std::string_view text, R& out) {
  if (!base::jsonDepthWithin(text)) return errs::Error(std::string(base::kJsonTooDeep));
  const base::Utf8Text mended(text);
  auto j = nlohmann::json::parse(mended.view(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return errs::Error("invalid JSON text");
  return decodeRecord(j, out);
}

// The record as a JSON object, members in declaration order.
template <JsonRecord R>
nlohmann::ordered_json encodeRecord(const R& r) {
  return detail::encodeValue(r);
}

// Copies a value into a record through JSON: the source is written as JSON and
// read back into `dest` by the rules above. A null source leaves `dest` as it
// was, or empties it when `dest` is optional. Returns the first decoding error.
template <class Source, class Dest>
errs::MaybeError StructToPB(const Source& source, Dest& dest) {
  nlohmann::ordered_json j;
  if constexpr (detail::IsJson<Source>::value)
    j = nlohmann::ordered_json(source);
  else
    j = detail::encodeValue(source);
  if constexpr (detail::IsOptional<Dest>::value) {
    if (j.is_null()) {
      dest.reset();
      return std::nullopt;
    }
    if (!dest) dest.emplace();
    return decodeRecord(j, *dest);
  } else {
    return decodeRecord(j, dest);
  }
}

}  // namespace tavrel::utils
