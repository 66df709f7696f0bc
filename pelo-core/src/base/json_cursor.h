// JsonCursor: the one JSON reader of the program. It walks a byte buffer token
// by token, so the record decoder can read typed fields straight from the
// request bytes, and parseJson can build JsonValues, with the same messages
// and positions (their wording is json_messages.h). The first error is kept
// and every later call fails at once. One cursor belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_messages.h"

namespace pelo {

// A number as the reader classified it.
struct JsonNumber {
  enum class Kind : uint8_t { Unsigned, Signed, Double } kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  JsonValue toValue() const;
  // "integer `5`" or "floating point `1.5`", as type errors describe it.
  std::string describe() const;
};

class JsonCursor {
 public:
  static constexpr int MAX_DEPTH = 127;

  explicit JsonCursor(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool failed() const { return failed_; }
  // The message with its position suffix; only meaningful when failed().
  std::string errorMessage() const;
  // The message alone, for texts that are reported without a position.
  const std::string& errorMessageWithoutPosition() const { return message_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  // Skips whitespace; returns the next byte, or -1 at the end of the text.
  int peekNonWs();
  void eat() { ++p_; }
  // Records an error at the current position (just past what was consumed)...
  bool fail(JsonErrorCode code) { return failWith(jsonErrorText(code), offset()); }
  // ...or just past the byte being peeked at.
  bool failPeek(JsonErrorCode code);
  // A message from the decoder (type errors, missing fields), positioned here.
  bool failWith(std::string message, size_t offset);
  bool failHere(std::string message) { return failWith(std::move(message), offset()); }

  // Values. Each expects the cursor before the value (whitespace allowed).
  // Skipping runs the same readers as parsing and reports every error the
  // same way but one: a comma right before a closing bracket, which parsing
  // calls "trailing comma", reads to a skipping reader as a missing value or
  // key ("[1,]" is "expected value", "{"a":1,}" "key must be a string").
  bool parseValue(JsonValue& out);
  bool skipValue();
  // After the opening quote: reads the rest of a string, unescaped and checked
  // to be UTF-8. A string without escapes is returned as a view into the
  // text; `scratch` holds the unescaped form otherwise.
  bool parseStringView(std::string_view& out, std::string& scratch);
  // At the first byte of the literal (after any '-' was eaten, negative set).
  bool parseNumber(bool negative, JsonNumber& out) { return readNumber(negative, &out); }
  // After the first letter: the remaining letters of null, true or false.
  bool parseIdent(const char* rest);

  // Arrays: enter() after peeking '[' checks the depth and eats it.
  bool enter();
  void leave() { --depth_; }
  // Array elements: `first` starts true. Sets `has` and leaves the cursor
  // before the element, or at ']' (not eaten) when there is none.
  bool nextElement(bool& first, bool& has) { return nextElement(first, has, false); }
  bool endArray();

  // Objects: after peeking '{', reads the whole object, its braces included.
  // For each member it reads the key and the colon and calls
  // `onMember(std::string_view key)` with the cursor before the value; the
  // callback consumes the value (skipValue() to ignore it) and returns false
  // on failure, which ends the object. The key lives until the callback
  // returns. A repeated key is handed out again: keeping the last of them is
  // the caller's rule (sortKeepingLastOfEqualKeys, or simply overwriting).
  // `checkKey(key)`, when given, runs before the colon is read, for a check
  // that must win over a missing colon (the decoder's duplicate fields).
  template <class OnMember>
  bool forEachMember(OnMember&& onMember) {
    return forEachMember([](std::string_view) { return true; }, onMember);
  }
  template <class CheckKey, class OnMember>
  bool forEachMember(CheckKey&& checkKey, OnMember&& onMember) {
    return readMembers<false>(checkKey, onMember);
  }

  // After the top-level value: only whitespace may follow.
  bool finish();

  // For a type error at a value that is not what was wanted: consumes a
  // scalar (reporting its syntax errors) and describes it as "null",
  // "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
  // or, without consuming, "sequence" or "map". False when a syntax error
  // was recorded instead.
  bool describeUnexpected(std::string& found);

 private:
  // The one string reader and the one number reader: parsing and skipping
  // both run them, so they check the same things and report them at the same
  // positions. What a read keeps is a template parameter of the string
  // reader, so that each kind of read is compiled without the others' work.
  enum class StringKept : uint8_t { Nothing, Text, ViewOrText };
  template <StringKept KEPT>
  bool readString(std::string_view* view, std::string* text);
  bool skipString();
  bool readNumber(bool negative, JsonNumber* out);
  bool parseEscape(std::string* out);
  bool decodeHex(uint32_t& n);
  // The containers' grammar, for parsing and for skipping (`skipping` words
  // a trailing comma as a missing value or key).
  bool nextElement(bool& first, bool& has, bool skipping);
  bool nextKey(bool& first, bool& has, bool skipping);
  bool expectColon();
  bool endObject();
  // forEachMember, and the skipping of an object, whose keys are checked
  // like any string but not kept (the callbacks get an empty key).
  template <bool SKIPPING, class CheckKey, class OnMember>
  bool readMembers(CheckKey&& checkKey, OnMember&& onMember) {
    if (!enter()) return false;
    bool first = true;
    std::string scratch;
    std::string_view key;
    for (;;) {
      bool has;
      if (!nextKey(first, has, SKIPPING)) return false;
      if (!has) return endObject();
      eat();
      bool keyRead;
      if constexpr (SKIPPING) {
        keyRead = skipString();
      } else {
        keyRead = parseStringView(key, scratch);
      }
      if (!keyRead || !checkKey(key) || !expectColon() || !onMember(key)) return false;
    }
  }

  static bool isWhitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool failed_ = false;
  std::string message_;
  size_t errorOffset_ = 0;
};

// The scanning and the containers' grammar are inline: every value read
// passes through them, and inlined they cost next to nothing on the way to
// the next string.

inline int JsonCursor::peekNonWs() {
  while (p_ < end_ && isWhitespace(*p_)) ++p_;
  return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
}

inline bool JsonCursor::nextElement(bool& first, bool& has, bool skipping) {
  has = false;
  int c = peekNonWs();
  if (c == ']') return true;
  if (c == ',' && !first) {
    eat();
    c = peekNonWs();
  } else if (c >= 0) {
    if (!first) return failPeek(JsonErrorCode::ExpectedListCommaOrEnd);
    first = false;
  } else {
    return failPeek(JsonErrorCode::EofWhileParsingList);
  }
  if (c == ']') {
    return failPeek(skipping ? JsonErrorCode::ExpectedSomeValue : JsonErrorCode::TrailingComma);
  }
  if (c < 0) return failPeek(JsonErrorCode::EofWhileParsingValue);
  has = true;
  return true;
}

inline bool JsonCursor::endArray() {
  int c = peekNonWs();
  if (c == ']') {
    eat();
    leave();
    return true;
  }
  if (c == ',') {
    eat();
    return failPeek(peekNonWs() == ']' ? JsonErrorCode::TrailingComma
                                       : JsonErrorCode::TrailingCharacters);
  }
  return failPeek(c < 0 ? JsonErrorCode::EofWhileParsingList : JsonErrorCode::TrailingCharacters);
}

inline bool JsonCursor::nextKey(bool& first, bool& has, bool skipping) {
  has = false;
  int c = peekNonWs();
  if (c == '}') return true;
  if (c == ',' && !first) {
    eat();
    c = peekNonWs();
  } else if (c >= 0) {
    if (!first) return failPeek(JsonErrorCode::ExpectedObjectCommaOrEnd);
    first = false;
  } else {
    return failPeek(JsonErrorCode::EofWhileParsingObject);
  }
  if (c == '"') {
    has = true;
    return true;
  }
  if (c == '}') {
    return failPeek(skipping ? JsonErrorCode::KeyMustBeAString : JsonErrorCode::TrailingComma);
  }
  if (c < 0) return failPeek(JsonErrorCode::EofWhileParsingValue);
  return failPeek(JsonErrorCode::KeyMustBeAString);
}

inline bool JsonCursor::expectColon() {
  int c = peekNonWs();
  if (c == ':') {
    eat();
    return true;
  }
  return failPeek(c < 0 ? JsonErrorCode::EofWhileParsingObject : JsonErrorCode::ExpectedColon);
}

inline bool JsonCursor::endObject() {
  int c = peekNonWs();
  if (c == '}') {
    eat();
    leave();
    return true;
  }
  if (c == ',') return failPeek(JsonErrorCode::TrailingComma);
  return failPeek(c < 0 ? JsonErrorCode::EofWhileParsingObject
                        : JsonErrorCode::TrailingCharacters);
}

}  // namespace pelo
