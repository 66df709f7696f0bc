// One request from standard input to the response line: framing and size
// limit, the choice of protocol, the watcher, dispatch, the response and the
// exit status. Runs on the main thread.
#pragma once

#include <string_view>

#include "base/json.h"

namespace pelo::native {

// What the first bytes of a request are, as far as choosing its handling goes.
struct RequestShape {
  bool completeJson = false;  // exactly one JSON value and whitespace
  bool hasV = false;          // an object with a member "v"
  bool vIsVersion = false;    // ... whose value is a non-negative integer literal
};
RequestShape inspectRequest(std::string_view bytes);

// 0 when the response's "ok" is true, 2 otherwise.
int exitStatusFor(const JsonValue& response);

// Runs the whole cycle and returns the exit status; the response has been
// written and flushed.
int runRequestCycle(bool handshake);

}  // namespace pelo::native
