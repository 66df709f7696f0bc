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
  // Skipping runs the same string and number readers as parsing, so a
  // malformed scalar fails the same way whether it is kept or skipped.
  bool parseValue(JsonValue& out);
  bool skipValue();
  // After the opening quote: reads the rest of a string, unescaped and
  // checked to be UTF-8.
  bool parseStringBody(std::string& out);
  // The same, but a string without escapes is returned as a view into the
  // text; `scratch` holds the unescaped form otherwise.
  bool parseStringView(std::string_view& out, std::string& scratch);
  // At the first byte of the literal (after any '-' was eaten, negative set).
  bool parseNumber(bool negative, JsonNumber& out) { return readNumber(negative, &out); }
  // After the first letter: the remaining letters of null, true or false.
  bool parseIdent(const char* rest);

  // Containers: enter() after peeking '[' or '{' checks the depth and eats it.
  bool enter();
  void leave() { --depth_; }
  // Array elements: `first` starts true. Sets `has` and leaves the cursor
  // before the element, or at ']' (not eaten) when there is none.
  bool nextElement(bool& first, bool& has);
  bool endArray();
  // Object keys: same protocol as nextElement; when `has`, the cursor is at
  // the key's opening quote (not eaten).
  bool nextKey(bool& first, bool& has);
  bool expectColon();
  bool endObject();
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
  // positions. See the .cc for the meaning of the pointers.
  bool readString(std::string_view* view, std::string* text);
  bool skipString();
  bool readNumber(bool negative, JsonNumber* out);
  bool parseEscape(std::string* out);
  bool decodeHex(uint32_t& n);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool failed_ = false;
  std::string message_;
  size_t errorOffset_ = 0;
};

}  // namespace pelo
