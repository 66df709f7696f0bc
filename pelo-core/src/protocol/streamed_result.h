// StreamedResult: a result whose one large array goes out element by element
// instead of being held whole first: computed while the response line is
// written (strip), or rendered by the workers beforehand (hash).
// Operations build it on the main thread; the request cycle writes it, and
// materialize() turns it into a plain result for callers that want one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelo::protocol {

// The elements of the streamed array, produced in order.
class ResultStream {
 public:
  virtual ~ResultStream() = default;
  // Calls `element` with the compact JSON text of each element in order (no
  // separators). Stops early, without computing the rest, when `element`
  // returns false (nobody is reading any more). Called at most once.
  virtual void writeElements(const std::function<bool(std::string_view)>& element) = 0;
};

struct StreamedResult {
  // The whole result, complete unless `stream` is set; then the value at
  // `arrayPath` (object keys from the top) is an empty array standing for
  // the streamed elements, and "ok" is true: a request-level failure is
  // known before anything is streamed and never has a stream.
  JsonValue result;
  std::vector<std::string> arrayPath;
  std::unique_ptr<ResultStream> stream;

  // The value at arrayPath, or null when there is none.
  const JsonValue* streamedArray() const;
  JsonValue* streamedArray();
};

// A result that is complete from the start.
StreamedResult completeResult(JsonValue result);

// The result with its stream run and its elements put in place: the value
// whose text the streamed response equals. Holds the whole answer in memory.
JsonValue materialize(StreamedResult streamed);

}  // namespace pelo::protocol
