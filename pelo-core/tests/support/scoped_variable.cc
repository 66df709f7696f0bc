/*
 * Maps nullopt to an unset variable in both directions, so a value read first can be put back
 * exactly, an empty string included.
 */
#include "support/scoped_variable.h"

#include <stdlib.h>

namespace pelo::testing {

std::optional<std::string> variableValue(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void setVariable(const char* name, const std::optional<std::string>& value) {
  if (value.has_value()) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace pelo::testing
