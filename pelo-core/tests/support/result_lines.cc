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

}  // namespace pelo::testing
