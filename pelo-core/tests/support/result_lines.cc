/*
 * Builds JSON for both protocols with JsonObject. An error is turned into text here, while a
 * request stays an object that the caller serializes.
 */
#include "support/result_lines.h"

#include "base/json.h"

namespace pelo::testing {

std::string errorLine(std::string_view code, std::string_view message) {
  JsonObject error;
  error.set("code", std::string(code));
  error.set("message", std::string(message));
  JsonObject line;
  line.set("error", std::move(error));
  line.set("ok", false);
  line.set("protocol", 1);
  return toJson(JsonValue(std::move(line)));
}

// Because the result is still an object, a test can add or replace fields before turning it into a
// line.
JsonObject protocol2Request(std::string_view op, JsonObject payload, std::string_view requestId,
                            std::string_view candidateId) {
  JsonObject request;
  request.set("v", 2);
  request.set("requestId", std::string(requestId));
  request.set("candidateId", std::string(candidateId));
  request.set("op", std::string(op));
  request.set("payload", std::move(payload));
  return request;
}

}  // namespace pelo::testing
