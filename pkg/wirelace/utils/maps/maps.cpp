/*
 * Turns JSON text into shared value trees and back, and gives null-tolerant access to them.
 * Decoding checks the nesting depth, repairs broken UTF-8, then lets the parser drive Builder,
 * whose finished root becomes the Map. Encoding walks the tree from AsJSON, with writeValue and
 * writeMembers calling each other and passing the depth along; one value without a JSON form
 * empties the whole result. Map methods work through a shared pointer, so a change made by one
 * handle shows in others holding the same entries.
 */
#include "pkg/wirelace/utils/maps/maps.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/base/utf8.hpp"
#include "pkg/wirelace/utils/types/json_text.hpp"

namespace tavrel::maps {
namespace {

using types::Kind;

// ---- decoding ---------------------------------------------------------------

// Builds the value tree straight from the parser's events (no intermediate
// document), keeping a stack of open containers.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Any()); }
  bool boolean(bool v) override { return put(Any(v)); }
  // Integers become doubles, so those beyond 2^53 may be rounded: 18446744073709551615 is stored
  // as 18446744073709551616.
  bool number_integer(number_integer_t v) override { return put(Any(static_cast<double>(v))); }
  bool number_unsigned(number_unsigned_t v) override { return put(Any(static_cast<double>(v))); }
  bool number_float(number_float_t v, const string_t&) override { return put(Any(static_cast<double>(v))); }
  bool string(string_t& v) override { return put(Any(std::move(v))); }
  bool binary(binary_t&) override { return fail("json: binary values are not JSON"); }
  bool start_object(std::size_t) override {
    auto obj = std::make_shared<types::Object>();
    return open(Any(obj));
  }
  // The name waits in key_ for the value event that follows: put uses it at once, open parks it in
  // the new frame.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    auto list = std::make_shared<types::List>();
    return open(Any(list));
  }
  bool end_array() override { return close(); }
  // Returning false stops the parser and makes sax_parse return false; DecodeJSON then reports the
  // text kept in error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  Any root;
  std::string error;

 private:
  struct Frame {
    Any container;
    std::string key;  // key of this container in its parent object
  };

  // Places a finished value: as the root when nothing is open, else in the innermost container. A
  // repeated key overwrites, so {"a":1,"a":2} keeps 2.
  bool put(Any v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    const Any& top = stack_.back().container;
    if (top.kind() == Kind::Map)
      (*top.object())[std::move(key_)] = std::move(v);
    else
      top.list()->push_back(std::move(v));
    return true;
  }
  bool open(Any container) {
    // Checked before the push, so at most kMaxDepth containers are open at once.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) return fail(std::string(base::kJsonTooDeep));
    stack_.push_back(Frame{std::move(container), std::move(key_)});
    return true;
  }
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // The container's own members have used key_, so its key must come back before put: in
    // {"o":{"k":1}}, key_ goes from o to k and is o again when the inner object is stored.
    key_ = std::move(f.key);
    return put(std::move(f.container));
  }
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  std::vector<Frame> stack_;
  std::string key_;
};

// ---- encoding ---------------------------------------------------------------

const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes form a 24-bit number cut into four 6-bit indexes; one or two left over are padded
// with =. Bytes 01 02 03 04 give AQID, then 04 alone gives BA==.
void base64(std::string& out, std::string_view in) {
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Without the casts to unsigned char, bytes from 0x80 up could sign-extend and spoil the
    // neighbouring bits.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (const std::size_t rest = in.size() - i) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], rest == 2 ? kB64[(v >> 6) & 63] : '=', '='};
  }
}

// Declared ahead because writeMembers and writeValue call each other.
bool writeValue(std::string& out, const Any& v, int depth);

// Object members sorted by key bytes.
bool writeMembers(std::string& out, std::vector<std::pair<std::string, const Any*>>& members, int depth) {
  // The unordered map has no fixed iteration order; sorting makes equal contents give equal text.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    types::appendJSONString(out, members[i].first);
    out.push_back(':');
    if (!writeValue(out, *members[i].second, depth + 1)) return false;
  }
  out.push_back('}');
  return true;
}

bool keyText(const Any& k, std::string& out) {
  const Any& u = k.kind() == Kind::Named ? k.namedValue().value : k;
  if (u.kind() == Kind::Text) {
    out = u.text();
    return true;
  }
  if (u.isSigned() || u.isUnsigned()) {
    out = types::String(u);
    return true;
  }
  return false;  // no JSON form for keys of other kinds
}

// Appends v to out. On false, out holds a partial text that the caller must drop, as AsJSON does.
bool writeValue(std::string& out, const Any& v, int depth) {
  if (depth > kMaxDepth) return false;  // also stops a map that contains itself
  switch (v.kind()) {
    case Kind::Absent: out += "null"; return true;
    case Kind::Bool: out += v.boolean() ? "true" : "false"; return true;
    case Kind::Text: types::appendJSONString(out, v.text()); return true;
    case Kind::Bytes:
      out.push_back('"');
      base64(out, v.text());
      out.push_back('"');
      return true;
    // The flag asks for the shortest digits of the 32-bit value: 0.1f is written 0.1, not
    // 0.10000000149011612.
    case Kind::Float32: return types::appendJSONFloat(out, v.floatValue(), true);
    case Kind::Float64: return types::appendJSONFloat(out, v.floatValue(), false);
    // The wrapper adds no nesting to the output, so depth stays the same.
    case Kind::Named: return writeValue(out, v.namedValue().value, depth);
    case Kind::Map: {
      if (!v.object()) {
        out += "null";
        return true;
      }
      std::vector<std::pair<std::string, const Any*>> members;
      members.reserve(v.object()->size());
      // Values are pointed to, not copied; the map must not change until writeMembers returns.
      for (const auto& [k, val] : *v.object()) members.emplace_back(k, &val);
      return writeMembers(out, members, depth);
    }
    case Kind::KeyedMap: {
      if (!v.keyedMap()) {
        out += "null";
        return true;
      }
      std::vector<std::pair<std::string, const Any*>> members;
      for (const auto& [k, val] : *v.keyedMap()) {
        std::string key;
        if (!keyText(k, key)) return false;
        members.emplace_back(std::move(key), &val);
      }
      return writeMembers(out, members, depth);
    }
    case Kind::List: {
      if (!v.list()) {
        out += "null";
        return true;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : *v.list()) {
        if (!first) out.push_back(',');
        first = false;
        if (!writeValue(out, e, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    default: break;
  }
  out += types::String(v);  // integers
  return true;
}

}  // namespace

// Returns a copy of the value, but a map or list inside it is still the stored one.
Any Map::Get(std::string_view key) const {
  if (!m_) return Any();
  auto it = m_->find(std::string(key));
  return it == m_->end() ? Any() : it->second;
}

bool Map::Has(std::string_view key) const { return m_ && m_->count(std::string(key)) > 0; }

void Map::Set(std::string key, Any value) {
  // Only this handle gets the new entries; copies taken while it was null stay null.
  if (!m_) m_ = std::make_shared<types::Object>();
  (*m_)[std::move(key)] = std::move(value);
}

void Map::erase(std::string_view key) {
  if (m_) m_->erase(std::string(key));
}

Map Map::GetMap(std::string_view key) const {
  Any v = Get(key);
  // A stored null map passes this kind check, so it comes back empty but not null.
  if (v.kind() != Kind::Map && v.kind() != Kind::KeyedMap) return Map();
  return NewMap({v});
}

std::vector<Any> Map::GetSlice(std::string_view key) const {
  Any v = Get(key);
  if (v.kind() != Kind::List || !v.list()) return {};
  return *v.list();
}

std::string Map::AsJSON() const {
  std::string out;
  if (!writeValue(out, Any(m_), 0)) return {};
  return out;
}

// Arguments are merged in order, later entries replacing earlier ones. Keys meet as text, so an
// integer key 7 and a text key "7" end up as one entry.
Map NewMap(std::initializer_list<Any> args) {
  Map out(std::make_shared<types::Object>());
  for (const Any& a : args) {
    if (a.kind() == Kind::Map && a.object()) {
      for (const auto& [k, v] : *a.object()) out.Set(k, v);
    } else if (a.kind() == Kind::KeyedMap && a.keyedMap()) {
      for (const auto& [k, v] : *a.keyedMap()) out.Set(types::String(k), v);
    }
  }
  return out;
}

errs::Result<Map> DecodeJSON(std::string_view json) {
  // Runs before the repair and the parse, so text refused here costs neither.
  if (!base::jsonDepthWithin(json)) return errs::Error(std::string(base::kJsonTooDeep));
  Builder b;
  // A reply holding one member in another encoding still reads: its broken
  // bytes become U+FFFD instead of failing the whole reply.
  const base::Utf8Text text(json);
  const std::string_view in = text.view();
  // The last argument makes the parser refuse anything but whitespace after the value, as in
  // {"a":1} x.
  const bool ok = nlohmann::json::sax_parse(in.begin(), in.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok) return errs::Error(b.error.empty() ? "json: invalid text" : b.error);
  switch (b.root.kind()) {
    case Kind::Absent: return Map();
    case Kind::Map: return Map(b.root.object());
    case Kind::List: return errs::Error("json: cannot unmarshal array into a map");
    case Kind::Text: return errs::Error("json: cannot unmarshal string into a map");
    case Kind::Bool: return errs::Error("json: cannot unmarshal bool into a map");
    // Builder makes no other kinds, so what remains here is a 64-bit float.
    default: return errs::Error("json: cannot unmarshal number into a map");
  }
}

}  // namespace tavrel::maps
