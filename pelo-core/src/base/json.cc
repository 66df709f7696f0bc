/*
 * Keeps an object's members in a vector sorted by key, compares values, and parses text into a
 * value tree. Lookup, insertion and removal all rest on the same binary search, so they need that
 * order. appendUnordered breaks it for speed, and normalize must run before the object is
 * searched, changed by key or compared.
 */
#include "base/json.h"

#include <algorithm>

#include "base/json_cursor.h"

namespace pelo {

namespace {

bool keyLess(const JsonObject::Member& m, std::string_view key) {
  return std::string_view(m.first) < key;
}

}  // namespace

JsonObject::JsonObject() = default;
JsonObject::~JsonObject() = default;
JsonObject::JsonObject(const JsonObject&) = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject&) = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;

JsonValue* JsonObject::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

void JsonObject::set(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // The search stopped at the first larger key, so inserting there keeps the order; later
    // members shift up.
    members_.insert(it, JsonMember{std::move(key), std::move(value)});
  }
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

void JsonObject::appendUnordered(std::string key, JsonValue value) {
  members_.push_back(JsonMember{std::move(key), std::move(value)});
}

void JsonObject::normalize() {
  sortKeepingLastOfEqualKeys(members_, [](const Member& m) { return std::string_view(m.first); });
}

bool JsonValue::operator==(const JsonValue& other) const {
  // Values of different kinds are never equal, so unsigned 1 differs from the double 1.0. The
  // accessors below rely on this check, since std::get throws on the wrong alternative.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return asBool() == other.asBool();
    case Kind::Unsigned:
      return asUnsigned() == other.asUnsigned();
    case Kind::Signed:
      return asSigned() == other.asSigned();
    case Kind::Double:
      return asDouble() == other.asDouble();
    case Kind::String:
      return asString() == other.asString();
    case Kind::Array:
      return asArray() == other.asArray();
    case Kind::Object: {
      const JsonObject& a = asObject();
      const JsonObject& b = other.asObject();
      // The sizes are compared first because std::equal would otherwise read past the end of a
      // shorter b.
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
  }
  return false;
}

Result<JsonValue> parseJson(std::string_view text) {
  JsonCursor cursor(text);
  JsonValue value;
  // finish() runs only after a complete value and makes leftover text such as the 2 in "1 2" an
  // error.
  if (!cursor.parseValue(value) || !cursor.finish()) {
    return fail(Error{cursor.errorMessage()});
  }
  return value;
}

}  // namespace pelo
