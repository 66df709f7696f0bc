/*
 * Reads scalar values for Decoder::read. Each reader peeks at the next non-blank byte, reports a
 * type error if no such value can start there, and otherwise lets the cursor parse; false means
 * the cursor holds the error.
 */
#include "protocol/decode.h"

namespace pelo::protocol {

bool Decoder::typeError(const std::string& expected) {
  if (c_.peekNonWs() < 0) return c_.failPeek(JsonErrorCode::EofWhileParsingValue);
  std::string found;
  if (!c_.describeUnexpected(found)) return false;
  return c_.failHere("invalid type: " + found + ", expected " + expected);
}

bool Decoder::readString(std::string& out) {
  if (c_.peekNonWs() != '"') return typeError("a string");
  c_.eat();
  std::string_view view;
  if (!c_.parseStringView(view, out)) return false;
  // When parseStringView has put the text in out itself, the view already points there and no copy
  // is needed.
  if (view.data() != out.data()) out.assign(view);
  return true;
}

bool Decoder::readBool(bool& out) {
  int c = c_.peekNonWs();
  if (c == 't' || c == 'f') {
    c_.eat();
    out = c == 't';
    return c_.parseIdent(c == 't' ? "rue" : "alse");
  }
  return typeError("a boolean");
}

// For a uint32_t field, 4294967296 is an invalid value, but 1.5 is an invalid type.
bool Decoder::readUnsigned(uint64_t& out, uint64_t max, std::string_view name) {
  int c = c_.peekNonWs();
  if (c != '-' && !(c >= '0' && c <= '9')) return typeError(std::string(name));
  if (c == '-') c_.eat();
  JsonNumber n;
  if (!c_.parseNumber(c == '-', n)) return false;
  if (n.kind == JsonNumber::Kind::Double) {
    return c_.failHere("invalid type: " + n.describe() + ", expected " + std::string(name));
  }
  if (n.kind == JsonNumber::Kind::Signed || n.u > max) {
    return c_.failHere("invalid value: " + n.describe() + ", expected " + std::string(name));
  }
  out = n.u;
  return true;
}

}  // namespace pelo::protocol
