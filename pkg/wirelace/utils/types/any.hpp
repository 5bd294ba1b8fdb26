#pragma once
// The loosely typed value of controller replies and of the maps the program
// builds for requests. It keeps the distinctions the lenient converters
// depend on: JSON numbers arrive as 64-bit floats while the program stores
// integers of each width, unsigned values, 32-bit floats, byte strings and
// values of named types. Maps and lists are held by reference, so copying a
// value shares them (as the reply readers expect); `maps::NewMap`, `GetMap`
// and `GetSlice` are the copying operations.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tavrel::types {

class Any;

// A map with text keys (what JSON objects and `maps::Map` hold). A null
// pointer is a null map.
using Object = std::unordered_map<std::string, Any>;
using ObjectPtr = std::shared_ptr<Object>;
// A map keyed by other kinds (integers, booleans, ...), in insertion order.
using KeyedMap = std::vector<std::pair<Any, Any>>;
using KeyedMapPtr = std::shared_ptr<KeyedMap>;
using List = std::vector<Any>;
using ListPtr = std::shared_ptr<List>;
struct Named;
using NamedPtr = std::shared_ptr<const Named>;

enum class Kind : std::uint8_t {
  Absent,
  Bool,
  Text,
  Bytes,
  Int,  // the platform integer (64-bit)
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // the platform unsigned integer (64-bit)
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  Map,
  KeyedMap,
  List,
  Named,
};

// Marks a byte string (as opposed to text) when making an Any.
struct ByteString {
  std::string bytes;
};

class Any {
 public:
  Any() = default;  // absent
  Any(std::nullptr_t) {}
  Any(bool v) : kind_(Kind::Bool), v_(v) {}
  Any(std::string v) : kind_(Kind::Text), v_(std::move(v)) {}
  Any(std::string_view v) : kind_(Kind::Text), v_(std::string(v)) {}
  Any(const char* v) : kind_(Kind::Text), v_(std::string(v)) {}
  Any(ByteString v) : kind_(Kind::Bytes), v_(std::move(v.bytes)) {}
  Any(float v) : kind_(Kind::Float32), v_(static_cast<double>(v)) {}
  Any(double v) : kind_(Kind::Float64), v_(v) {}
  Any(ObjectPtr m) : kind_(Kind::Map), v_(std::move(m)) {}
  Any(KeyedMapPtr m) : kind_(Kind::KeyedMap), v_(std::move(m)) {}
  Any(ListPtr l) : kind_(Kind::List), v_(std::move(l)) {}
  Any(List l) : kind_(Kind::List), v_(std::make_shared<List>(std::move(l))) {}
  Any(NamedPtr n) : kind_(Kind::Named), v_(std::move(n)) {}

  // Integers keep their width and signedness: `int` and `long` are the
  // platform integer, `int64_t`/`long long` the 64-bit kind, and so on.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>, int> = 0>
  Any(T v) : kind_(intKind<T>()) {
    if constexpr (std::is_signed_v<T>)
      v_ = static_cast<std::int64_t>(v);
    else
      v_ = static_cast<std::uint64_t>(v);
  }

  // A value of the named type `typeName` whose underlying value is `value`.
  static Any named(std::string typeName, Any value);
  static Any int64(std::int64_t v) { return Any(Kind::Int64, v); }
  static Any uint64(std::uint64_t v) { return Any(Kind::Uint64, v); }

  Kind kind() const { return kind_; }
  bool isAbsent() const { return kind_ == Kind::Absent; }
  bool isSigned() const { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
  bool isUnsigned() const { return kind_ >= Kind::Uint && kind_ <= Kind::Uint64; }
  bool isFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }

  // Accessors; each is valid only for its kinds.
  bool boolean() const { return std::get<bool>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }  // Text and Bytes
  std::int64_t signedValue() const { return std::get<std::int64_t>(v_); }
  std::uint64_t unsignedValue() const { return std::get<std::uint64_t>(v_); }
  double floatValue() const { return std::get<double>(v_); }  // a Float32 widened exactly
  const ObjectPtr& object() const { return std::get<ObjectPtr>(v_); }
  const KeyedMapPtr& keyedMap() const { return std::get<KeyedMapPtr>(v_); }
  const ListPtr& list() const { return std::get<ListPtr>(v_); }
  const Named& namedValue() const { return *std::get<NamedPtr>(v_); }

 private:
  Any(Kind k, std::int64_t v) : kind_(k), v_(v) {}
  Any(Kind k, std::uint64_t v) : kind_(k), v_(v) {}

  template <class T>
  static constexpr Kind intKind() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return Kind::Int8;
      else if constexpr (sizeof(T) == 2) return Kind::Int16;
      else if constexpr (sizeof(T) == 4) return Kind::Int32;
      else if constexpr (std::is_same_v<T, long long>) return Kind::Int64;
      else return Kind::Int;
    } else {
      if constexpr (sizeof(T) == 1) return Kind::Uint8;
      else if constexpr (sizeof(T) == 2) return Kind::Uint16;
      else if constexpr (sizeof(T) == 4) return Kind::Uint32;
      else if constexpr (std::is_same_v<T, unsigned long long>) return Kind::Uint64;
      else return Kind::Uint;
    }
  }

  Kind kind_ = Kind::Absent;
  std::variant<std::monostate, bool, std::string, std::int64_t, std::uint64_t, double, ObjectPtr, KeyedMapPtr, ListPtr,
               NamedPtr>
      v_;
};

struct Named {
  std::string typeName;
  Any value;  // the underlying value (never itself named)
};

inline Any Any::named(std::string typeName, Any value) {
  while (value.kind() == Kind::Named) {
    Any inner = value.namedValue().value;  // copy out before the holder goes
    value = std::move(inner);
  }
  return Any(std::make_shared<const Named>(Named{std::move(typeName), std::move(value)}));
}

}  // namespace tavrel::types
