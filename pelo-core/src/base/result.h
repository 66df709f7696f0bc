// Result<T, E>: the value of a fallible call, or the reason it failed.
// Used everywhere instead of exceptions (the project builds with -fno-exceptions).
// A plain value type; safe to move between threads like its contents.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pelo {

// The error of a plain failure: a message meant for the wire or a test.
struct Error {
  std::string message;
};

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  template <class F>
  Result(Failure<F> failure)  // NOLINT: implicit
      : value_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return value_.index() == 0; }
  T& value() & {
    assert(ok());
    return std::get<0>(value_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(value_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(value_));
  }
  const E& error() const {
    assert(!ok());
    return std::get<1>(value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> value_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Failure<F> failure) : error_(E(std::move(failure.error))) {}  // NOLINT: implicit

  bool ok() const { return !error_.has_value(); }
  const E& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace pelo
