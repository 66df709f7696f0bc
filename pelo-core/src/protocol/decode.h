// The typed record decoder: reads a request record straight from the request
// bytes, in object form ({"root": ...}) or positional array form, with the
// messages and positions the runner sees. A record declares its fields once:
//
//   struct HashRequest {
//     std::string root;                 // required
//     uint64_t maxBytes = 8388608;      // defaulted: the initializer is the default
//     std::optional<uint64_t> threads;  // optional: absent and null are the same
//     static constexpr std::string_view RECORD_NAME = "HashRequest";
//     static constexpr auto fields() {
//       return std::tuple{required("root", &HashRequest::root),
//                         defaulted("maxBytes", &HashRequest::maxBytes), ...};
//     }
//   };
//
// Field types: std::string, bool, uint32_t, uint64_t (usize() for "usize" in
// messages), std::vector<T>, std::optional<T> and nested records. Pure
// functions of their input; any thread.
#pragma once

#include <bitset>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_cursor.h"
#include "base/result.h"

namespace pelo::protocol {

template <class R, class T>
struct FieldSpec {
  std::string_view name;
  T R::*member;
  bool isRequired;
  // The name of an unsigned integer type in messages ("u32", "u64", "usize").
  std::string_view intName = {};
};

template <class R, class T>
constexpr FieldSpec<R, T> required(std::string_view name, T R::*member) {
  return {name, member, true};
}
template <class R, class T>
constexpr FieldSpec<R, T> defaulted(std::string_view name, T R::*member) {
  return {name, member, false};
}
// A defaulted or optional unsigned field whose type is the platform's size type.
template <class R, class T>
constexpr FieldSpec<R, T> usize(std::string_view name, T R::*member) {
  return {name, member, false, "usize"};
}

template <class T>
concept Record = requires {
  { T::RECORD_NAME } -> std::convertible_to<std::string_view>;
  T::fields();
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

class Decoder {
 public:
  explicit Decoder(JsonCursor& cursor) : c_(cursor) {}

  template <class T>
  bool read(T& out, std::string_view intName = {}) {
    if constexpr (std::is_same_v<T, std::string>) {
      return readString(out);
    } else if constexpr (std::is_same_v<T, bool>) {
      return readBool(out);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      uint64_t v = 0;
      if (!readUnsigned(v, UINT32_MAX, intName.empty() ? "u32" : intName)) return false;
      out = static_cast<uint32_t>(v);
      return true;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      return readUnsigned(out, UINT64_MAX, intName.empty() ? "u64" : intName);
    } else if constexpr (IsOptional<T>::value) {
      if (c_.peekNonWs() == 'n') {
        c_.eat();
        out.reset();
        return c_.parseIdent("ull");
      }
      out.emplace();
      return read(*out, intName);
    } else if constexpr (IsVector<T>::value) {
      return readSequence(out);
    } else {
      static_assert(Record<T>, "unsupported field type");
      return readRecord(out);
    }
  }

  template <Record R>
  bool readRecord(R& out) {
    constexpr auto fields = R::fields();
    constexpr size_t count = std::tuple_size_v<decltype(fields)>;
    int c = c_.peekNonWs();
    if (c == '{') return readObjectForm<R, count>(out, fields);
    if (c == '[') return readArrayForm<R, count>(out, fields);
    return typeError(std::string("struct ") + std::string(R::RECORD_NAME));
  }

 private:
  bool typeError(const std::string& expected);
  bool readString(std::string& out);
  bool readBool(bool& out);
  bool readUnsigned(uint64_t& out, uint64_t max, std::string_view name);

  template <class V>
  bool readSequence(std::vector<V>& out) {
    int c = c_.peekNonWs();
    if (c != '[') return typeError("a sequence");
    if (!c_.enter()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      bool has;
      if (!c_.nextElement(first, has)) return false;
      if (!has) break;
      out.emplace_back();
      if (!read(out.back())) return false;
    }
    return c_.endArray();
  }

  // Calls f(spec) on the field at runtime index i.
  template <class Tuple, class F, size_t... I>
  static void visitField(const Tuple& fields, size_t i, F&& f, std::index_sequence<I...>) {
    ((i == I ? (f(std::get<I>(fields)), 0) : 0), ...);
  }

  template <class R, size_t N, class Tuple>
  bool readObjectForm(R& out, const Tuple& fields) {
    std::bitset<N> seen;
    size_t index = N;  // the field of the member being read; N for none
    auto checkKey = [&](std::string_view key) {
      index = N;
      std::apply(
          [&](const auto&... spec) {
            size_t i = 0;
            ((index == N && spec.name == key ? index = i : 0, ++i), ...);
          },
          fields);
      if (index == N || !seen[index]) return true;
      c_.peekNonWs();
      return c_.failHere("duplicate field `" + std::string(key) + "`");
    };
    auto readMember = [&](std::string_view) {
      if (index == N) return c_.skipValue();
      seen[index] = true;
      bool ok = true;
      visitField(
          fields, index, [&](const auto& spec) { ok = read(out.*(spec.member), spec.intName); },
          std::make_index_sequence<N>());
      return ok;
    };
    if (!c_.forEachMember(checkKey, readMember)) return false;
    std::string_view missing;
    std::apply(
        [&](const auto&... spec) {
          size_t i = 0;
          ((missing.empty() && spec.isRequired && !seen[i] ? missing = spec.name : missing, ++i),
           ...);
        },
        fields);
    if (!missing.empty()) return c_.failHere("missing field `" + std::string(missing) + "`");
    return true;
  }

  template <class R, size_t N, class Tuple>
  bool readArrayForm(R& out, const Tuple& fields) {
    if (!c_.enter()) return false;
    bool first = true;
    bool ended = false;
    size_t missingAt = N;
    bool ok = true;
    std::apply(
        [&](const auto&... spec) {
          size_t i = 0;
          auto one = [&](const auto& s) {
            if (!ok || missingAt != N) return;
            if (!ended) {
              bool has;
              if (!c_.nextElement(first, has)) {
                ok = false;
                return;
              }
              ended = !has;
            }
            if (ended) {
              if (s.isRequired) missingAt = i;
              return;
            }
            ok = read(out.*(s.member), s.intName);
          };
          ((one(spec), ++i), ...);
        },
        fields);
    if (!ok) return false;
    if (!c_.endArray()) return false;
    if (missingAt != N) {
      return c_.failHere("invalid length " + std::to_string(missingAt) + ", expected struct " +
                         std::string(R::RECORD_NAME) + " with " + std::to_string(N) +
                         " elements");
    }
    return true;
  }

  JsonCursor& c_;
};

// Decodes a whole text as record R: the record, then only whitespace. The
// error is the message with its position suffix, without any prefix.
template <Record R>
Result<R> decodeRecord(std::string_view bytes) {
  JsonCursor cursor(bytes);
  R record{};
  Decoder decoder(cursor);
  if (!decoder.readRecord(record) || !cursor.finish()) return fail(Error{cursor.errorMessage()});
  return record;
}

}  // namespace pelo::protocol
