#include "impact/request.h"

#include "base/json_cursor.h"
#include "workspace/file_bytes.h"

namespace pelo::impact {

bool isValidProjectId(std::string_view projectId) {
  if (projectId.empty()) return false;
  for (char c : projectId) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Puts the defaulted fields of a record back to their defaults before the
// next element is read into it; the required ones are always overwritten.
// Reusing one record keeps the storage of its strings across elements.
void resetDefaults(Edge& edge) {
  edge.kind.reset();
  edge.dynamic = false;
}
void resetDefaults(TestsEntry& entry) {
  entry.tests.clear();
}

// Reads the array at the cursor record by record. False on the first
// problem, which the cursor then holds.
template <class R>
bool streamRecords(JsonCursor& cursor, const std::function<void(const R&)>& sink) {
  protocol::Decoder decoder(cursor);
  if (cursor.peekNonWs() != '[') {
    // Not a list: the decoder words the type error ("expected a sequence").
    std::vector<R> none;
    return decoder.read(none);
  }
  if (!cursor.enter()) return false;
  bool first = true;
  R record{};
  for (;;) {
    bool has;
    if (!cursor.nextElement(first, has)) return false;
    if (!has) break;
    resetDefaults(record);
    if (!decoder.readRecord(record)) return false;
    sink(record);
  }
  return cursor.endArray();
}

// Checks that `text` is one JSON document. Returns its syntax error, with
// its position, or nothing.
std::optional<std::string> syntaxError(std::string_view text) {
  JsonCursor cursor(text);
  if (cursor.skipValue() && cursor.finish()) return std::nullopt;
  return cursor.errorMessage();
}

// Where the record list of an object document starts: the value of its last
// "items" member (a repeated key keeps its last value, as in any parsed
// object), or the document itself when it has none, so that decoding
// reports the object. Reads the whole document on the way, so a syntax error
// anywhere in it is the failure.
Result<size_t> findRecordList(std::string_view text) {
  JsonCursor cursor(text);
  size_t items = 0;
  cursor.peekNonWs();
  bool ok = cursor.forEachMember([&](std::string_view key) {
    if (key == "items") {
      cursor.peekNonWs();
      items = cursor.offset();
    }
    return cursor.skipValue();
  });
  if (!ok || !cursor.finish()) return fail(Error{cursor.errorMessage()});
  return items;
}

}  // namespace

template <class R>
Result<void> loadRecordFile(platform::Env& env, const std::string& path,
                            const std::function<void(const R&)>& sink) {
  // Only a regular file (after links) is read: a FIFO or a device could keep
  // the request waiting, or reading, forever.
  Result<std::string, platform::OsError> bytes = workspace::readRegularFile(env, path);
  if (!bytes.ok()) return fail(Error{path + ": " + bytes.error().text});
  std::string_view text = bytes.value();

  if (JsonCursor probe(text); probe.peekNonWs() == '{') {
    // The object form: the whole document is read first, so that a syntax
    // error behind "items" still wins over a decoding problem inside it.
    Result<size_t> items = findRecordList(text);
    if (!items.ok()) return fail(Error{path + ": " + items.error().message});
    JsonCursor cursor(text.substr(items.value()));
    if (!streamRecords<R>(cursor, sink)) {
      return fail(Error{path + ": " + cursor.errorMessageWithoutPosition()});
    }
    return {};
  }

  // The array form (or no list at all): decode in one pass, and only look
  // for a syntax error when something went wrong. Syntax errors carry their
  // line and column; decoding problems in an input file are reported without.
  JsonCursor cursor(text);
  if (streamRecords<R>(cursor, sink) && cursor.finish()) return {};
  if (std::optional<std::string> syntax = syntaxError(text)) {
    return fail(Error{path + ": " + *syntax});
  }
  return fail(Error{path + ": " + cursor.errorMessageWithoutPosition()});
}

template Result<void> loadRecordFile<Edge>(platform::Env&, const std::string&,
                                           const std::function<void(const Edge&)>&);
template Result<void> loadRecordFile<TestsEntry>(platform::Env&, const std::string&,
                                                 const std::function<void(const TestsEntry&)>&);

}  // namespace pelo::impact
