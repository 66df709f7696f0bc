// ScopedVariable: sets (or, with nullopt, removes) one variable of this
// process's environment for the lifetime of the object, for the tests of
// what a spawned child inherits. The environment is process-wide: tests that
// use it stay on one thread. scoped_variable.cc sets it through the C library
// (setenv), scoped_variable_windows.cc through the system's own block, which
// is what GetEnvironmentVariableW and CreateProcessW read.
#pragma once

#include <optional>
#include <string>

namespace pelo::testing {

// The variable's value now; nullopt when it is not set.
std::optional<std::string> variableValue(const char* name);
// Sets the variable to `value` (empty included), or removes it for nullopt.
void setVariable(const char* name, const std::optional<std::string>& value);

class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value)
      : name_(name), old_(variableValue(name)) {
    setVariable(name, value);
  }
  ~ScopedVariable() { setVariable(name_.c_str(), old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pelo::testing
