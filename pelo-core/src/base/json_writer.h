// The canonical JSON writer: every line this program writes, and the prepared
// protocol-2 payload, comes out in one form: compact, object keys in byte
// order, the minimal escapes. It writes JsonValues, and it rewrites JSON text
// read through a JsonCursor without building the values. Pure functions; any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pelo {

class JsonValue;
class JsonCursor;

// Compact JSON: no whitespace, keys in byte order, the minimal escapes
// (\" \\ \b \f \n \r \t and \u00XX for other control bytes), doubles in their
// shortest round-trip form with ".0" on integral values, non-finite as null.
void writeJson(const JsonValue& value, std::string& out);
std::string toJson(const JsonValue& value);
// The same text handed out in pieces of about `chunkBytes` (the last one
// possibly empty), for answers too large to build whole.
void writeJsonChunked(const JsonValue& value, size_t chunkBytes,
                      const std::function<void(std::string_view)>& flush);
// The text of `value` split around one value inside it, `hole` (found by its
// address, not its contents): `before` + the hole's own text + `after` equals
// toJson(value). For an answer whose largest member is written as it is
// computed. False, with `before` holding the whole text, when `hole` is not
// inside `value`.
bool writeJsonAround(const JsonValue& value, const JsonValue& hole, std::string& before,
                     std::string& after);
// The writer's text for one double (also used in "floating point `x`").
void appendJsonDouble(double d, std::string& out);
// Appends `s` as a JSON string literal.
void appendJsonString(std::string_view s, std::string& out);
// Turns `s` into `before`, `s` as appendJsonString writes it, and `after`,
// escaping in place: a large text needs no second buffer of its size beside
// it. `before` and `after` must not point into `s`.
void wrapAsJsonString(std::string& s, std::string_view before, std::string_view after);

// Writes the value at the cursor to `out` in the writer's form (the last of
// duplicate keys kept) without building a JsonValue: the text equals
// toJson(parse(value)). Large arrays stream straight into `out`; only each
// object's members are held while its keys are sorted. False, with the
// cursor's error set, when the text is not JSON.
bool writeCanonicalJson(JsonCursor& cursor, std::string& out);

}  // namespace pelo
