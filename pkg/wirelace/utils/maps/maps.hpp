#pragma once
// `Map`: the JSON object of the control channel, read through lenient
// getters. A Map is a handle: copies share the same entries (as do the maps
// and lists stored inside it); GetMap, GetSlice and NewMap make shallow
// copies. A null Map reads as empty. No lock: a Map shared between tasks is
// guarded by its owner.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/errors.hpp"
#include "pkg/base/json_depth.hpp"
#include "pkg/wirelace/utils/types/any.hpp"
#include "pkg/wirelace/utils/types/types.hpp"

namespace tavrel::maps {

using types::Any;

class Map {
 public:
  // The null map (so is `Map{}`); NewMap() gives an empty, non-null one.
  Map() = default;
  explicit Map(types::ObjectPtr entries) : m_(std::move(entries)) {}
  // A new map with these entries (later duplicates win).
  Map(std::initializer_list<std::pair<const std::string, Any>> entries)
      : m_(std::make_shared<types::Object>(entries)) {}

  bool IsNull() const { return m_ == nullptr; }
  std::size_t Len() const { return m_ ? m_->size() : 0; }

  // The value under `key`; absent when missing.
  Any Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Stores `value` under `key` (a null map becomes a new empty one first).
  void Set(std::string key, Any value);

  // A fresh shallow copy of the map under `key`; null when the value is
  // missing, absent or not a map.
  Map GetMap(std::string_view key) const;
  // A fresh list of the elements of the list under `key`; empty otherwise.
  std::vector<Any> GetSlice(std::string_view key) const;

  std::int64_t GetInt(std::string_view key) const { return types::Int(Get(key)); }
  std::int8_t GetInt8(std::string_view key) const { return types::Int8(Get(key)); }
  std::int32_t GetInt32(std::string_view key) const { return types::Int32(Get(key)); }
  std::int64_t GetInt64(std::string_view key) const { return types::Int64(Get(key)); }
  bool GetBool(std::string_view key) const { return types::Bool(Get(key)); }
  std::string GetString(std::string_view key) const { return types::String(Get(key)); }

  // Compact JSON, keys in ascending byte order, "<" ">" "&" escaped; empty
  // when some value has no JSON form (NaN, infinities, unsupported keys).
  std::string AsJSON() const;

  // Removes each key; missing keys are ignored.
  template <class... K>
  void Delete(const K&... keys) {
    (erase(std::string_view(keys)), ...);
  }

  // The map as an any value (sharing its entries).
  operator Any() const { return Any(m_); }  // NOLINT(google-explicit-constructor)
  const types::ObjectPtr& entries() const { return m_; }

 private:
  void erase(std::string_view key);
  types::ObjectPtr m_;
};

// A new map holding the entries of every argument that is a map, keys turned
// into text with types::String, values shared; other arguments are skipped.
Map NewMap(std::initializer_list<Any> args);
template <class... A>
Map NewMap(const A&... args) {
  return NewMap({Any(args)...});
}

// Decodes a JSON object: numbers become 64-bit floats, objects maps, arrays
// lists, null the absent value. The text null gives a null Map; any other
// non-object text is an error. Nesting deeper than kMaxDepth is refused.
// Bytes that are not UTF-8 read as U+FFFD, one per broken sequence.
errs::Result<Map> DecodeJSON(std::string_view json);
inline constexpr int kMaxDepth = static_cast<int>(base::kMaxJsonDepth);

}  // namespace tavrel::maps
