// The system's environment block, not the C runtime's copy: _putenv would
// remove a variable set to "", which Windows itself keeps.
#include <windows.h>

#include "support/scoped_variable.h"

namespace pelo::testing {

std::optional<std::string> variableValue(const char* name) {
  DWORD n = ::GetEnvironmentVariableA(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::string value(n, '\0');
  n = ::GetEnvironmentVariableA(name, value.data(), n);
  value.resize(n);
  return value;
}

void setVariable(const char* name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableA(name, value.has_value() ? value->c_str() : nullptr);
}

}  // namespace pelo::testing
