// ScopedVariable: sets (or, with nullopt, removes) one variable of this
// process's environment for the lifetime of the object, for the tests of
// what a spawned child inherits. The environment is process-wide: tests that
// use it stay on one thread.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace pelo::testing {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value.has_value()) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pelo::testing
