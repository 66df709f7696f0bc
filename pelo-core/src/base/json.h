// JsonValue: the data every result is built from and every generic read
// produces. Writing it is json_writer.h (included here, so that users of
// values get toJson with them); reading is json_cursor.h, which parseJson
// below wraps. Values are plain data; nothing here is shared between threads.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace pelo {

class JsonValue;
struct JsonMember;

// An object: members kept sorted by the bytes of their keys, so the writer
// emits them in ascending byte order whatever order they were added in.
// Inserting an existing key replaces its value.
class JsonObject {
 public:
  using Member = JsonMember;

  // Defined where JsonMember is complete (json.cc): the class is used inside
  // JsonValue before its members' type is.
  JsonObject();
  ~JsonObject();
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;

  JsonValue* find(std::string_view key);
  const JsonValue* find(std::string_view key) const;
  void set(std::string key, JsonValue value);
  bool erase(std::string_view key);
  size_t size() const;
  bool empty() const;
  std::vector<JsonMember>::const_iterator begin() const;
  std::vector<JsonMember>::const_iterator end() const;

  // For the parser: append without ordering, then call normalize() once.
  void appendUnordered(std::string key, JsonValue value);
  // Sorts by key and keeps the last of equal keys (sortKeepingLastOfEqualKeys).
  void normalize();

 private:
  std::vector<Member> members_;
};

using JsonArray = std::vector<JsonValue>;

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}                                   // NOLINT: implicit
  JsonValue(bool b) : v_(b) {}                                   // NOLINT: implicit
  JsonValue(const char* s) : v_(std::string(s)) {}               // NOLINT: implicit
  JsonValue(std::string s) : v_(std::move(s)) {}                // NOLINT: implicit
  JsonValue(std::string_view s) : v_(std::string(s)) {}          // NOLINT: implicit
  JsonValue(JsonArray a) : v_(std::move(a)) {}                   // NOLINT: implicit
  JsonValue(JsonObject o) : v_(std::move(o)) {}                  // NOLINT: implicit
  // Integers keep the reader's kinds: non-negative values are unsigned,
  // negative ones signed.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonValue(I i) {  // NOLINT: implicit
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<int64_t>(i);
        return;
      }
    }
    v_ = static_cast<uint64_t>(i);
  }
  static JsonValue number(double d) {
    JsonValue v;
    v.v_ = d;
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isUnsigned() const { return kind() == Kind::Unsigned; }

  bool asBool() const { return std::get<bool>(v_); }
  uint64_t asUnsigned() const { return std::get<uint64_t>(v_); }
  int64_t asSigned() const { return std::get<int64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  std::string& asString() { return std::get<std::string>(v_); }
  const JsonArray& asArray() const { return std::get<JsonArray>(v_); }
  JsonArray& asArray() { return std::get<JsonArray>(v_); }
  const JsonObject& asObject() const { return std::get<JsonObject>(v_); }
  JsonObject& asObject() { return std::get<JsonObject>(v_); }

  // Object member access; null when this is not an object or has no such key.
  const JsonValue* get(std::string_view key) const {
    return isObject() ? asObject().find(key) : nullptr;
  }
  // True when this is an object whose member `key` is the boolean true.
  bool memberIsTrue(std::string_view key) const {
    const JsonValue* m = get(key);
    return m != nullptr && m->isBool() && m->asBool();
  }

  bool operator==(const JsonValue& other) const;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject>
      v_;
};

struct JsonMember {
  std::string first;
  JsonValue second;
  bool operator==(const JsonMember&) const = default;
};

inline size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline std::vector<JsonMember>::const_iterator JsonObject::begin() const {
  return members_.begin();
}
inline std::vector<JsonMember>::const_iterator JsonObject::end() const { return members_.end(); }

// The one rule for a key that occurs more than once in an object's text: the
// member that comes last wins. Sorts `members` by the bytes of their keys
// (`keyOf(member)` gives a key) and drops every member followed by one with an
// equal key; the sort is stable, so "followed" means later in the text.
template <class Member, class KeyOf>
void sortKeepingLastOfEqualKeys(std::vector<Member>& members, KeyOf keyOf) {
  std::stable_sort(members.begin(), members.end(),
                   [&](const Member& a, const Member& b) { return keyOf(a) < keyOf(b); });
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto next = it + 1;
    if (next != members.end() && keyOf(*next) == keyOf(*it)) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members.erase(out, members.end());
}

// Parses one complete JSON text. The error is the reader's message with its
// " at line L column C" suffix.
Result<JsonValue> parseJson(std::string_view text);

}  // namespace pelo
