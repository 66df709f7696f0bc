/*
 * Finds the streamed array inside a result and, for callers that want a plain value, runs the
 * stream to fill that array.
 */
#include "protocol/streamed_result.h"

#include <cassert>
#include <utility>

namespace pelo::protocol {

// An empty path yields the result itself, not null.
const JsonValue* StreamedResult::streamedArray() const {
  const JsonValue* at = &result;
  for (const std::string& key : arrayPath) {
    at = at->get(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

JsonValue* StreamedResult::streamedArray() {
  return const_cast<JsonValue*>(std::as_const(*this).streamedArray());
}

StreamedResult completeResult(JsonValue result) {
  StreamedResult streamed;
  streamed.result = std::move(result);
  return streamed;
}

JsonValue materialize(StreamedResult streamed) {
  // Results from completeResult have no stream and pass through unchanged.
  if (streamed.stream == nullptr) return std::move(streamed.result);
  JsonValue* at = streamed.streamedArray();
  assert(at != nullptr && "the streamed array lies inside the result");
  // This refers into streamed.result, so the result may be moved out only after the stream has
  // finished.
  JsonArray& elements = at->asArray();
  streamed.stream->writeElements([&](std::string_view text) {
    Result<JsonValue> element = parseJson(text);
    assert(element.ok() && "a streamed element is one JSON value");
    elements.push_back(std::move(element).value());
    return true;
  });
  return std::move(streamed.result);
}

}  // namespace pelo::protocol
