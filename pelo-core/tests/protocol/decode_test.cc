/*
 * Checks how decodeRecord turns JSON text into C++ records, and the exact message and position it
 * gives when it cannot. Two sample records describe themselves through fields() and RECORD_NAME;
 * one holds a list of the other, so the rules are tried at both levels. The failure tests compare
 * whole messages, line and column included, so a change of wording, or of the moment an error is
 * noticed, breaks them. The success tests cover the two shapes a record can arrive in: an object
 * with named members, or an array of values in field order.
 */
#include "protocol/decode.h"

#include <gtest/gtest.h>

namespace pelo::protocol {
namespace {

// Shows both kinds of field in small: without name decoding fails, without flag the member
// initializer stands.
struct Inner {
  std::string name;
  bool flag = false;
  static constexpr std::string_view RECORD_NAME = "Inner";
  static constexpr auto fields() {
    return std::tuple{required("name", &Inner::name), defaulted("flag", &Inner::flag)};
  }
};

struct Sample {
  std::string root;
  std::vector<std::string> files;
  uint64_t maxBytes = 8388608;
  uint64_t maxMatchesPerFile = 1;
  // A null is accepted here and leaves the optional empty, whereas null for the plain maxBytes is
  // an error.
  std::optional<uint64_t> threads;
  std::optional<uint32_t> protocol;
  std::vector<Inner> inners;
  // Ends up in messages as "expected struct Sample", so renaming it changes the texts expected
  // below.
  static constexpr std::string_view RECORD_NAME = "Sample";
  static constexpr auto fields() {
    // The order is part of the format, since the array form has no names: ["r",["f"],5] sets root,
    // files and maxBytes. An empty files list is a valid value, but leaving it out is an error. A
    // field made with usize says "expected usize" in its messages, where maxBytes says "expected
    // u64".
    return std::tuple{required("root", &Sample::root),
                      required("files", &Sample::files),
                      defaulted("maxBytes", &Sample::maxBytes),
                      usize("maxMatchesPerFile", &Sample::maxMatchesPerFile),
                      usize("threads", &Sample::threads),
                      defaulted("protocol", &Sample::protocol),
                      defaulted("inners", &Sample::inners)};
  }
};

TEST(DecodeRecordTest, Messages) {
  struct Case {
    std::string text, message;
  };
  // A scalar of the wrong type is reported at its last byte, so {"root":5} fails at column 9. An
  // object in place of a list is reported before its brace is consumed, at the colon in column 20.
  // A repeated key is reported before its colon is checked, so the case lacking the colon still
  // says duplicate. In the last case the outer object and 127 brackets make 128 levels; the limit
  // trips at the last opening bracket, column 31 + 127 = 158.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"{}", "missing field `root` at line 1 column 2"},
      {"{\"root\":\"r\"}", "missing field `files` at line 1 column 12"},
      {"{\"root\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"root\":\"r\",\"root\":\"s\"}", "duplicate field `root` at line 1 column 18"},
      {"{\"root\":\"r\",\"root\" :5}", "duplicate field `root` at line 1 column 19"},
      {"{\"root\":\"r\",\"root\" 5}", "duplicate field `root` at line 1 column 19"},
      {"{\"root\":\"r\",\"files\":\"a\\\"b\"}",
       "invalid type: string \"a\\\"b\", expected a sequence at line 1 column 26"},
      {"{\"root\":\"r\",\"files\":{}}",
       "invalid type: map, expected a sequence at line 1 column 20"},
      {"{\"root\":\"r\",\"files\":[1]}",
       "invalid type: integer `1`, expected a string at line 1 column 22"},
      {"{\"root\":\"r\",\"files\":[\"a\",]}", "trailing comma at line 1 column 26"},
      {"{\"root\":\"r\",\"files\":[],\"maxBytes\":-1}",
       "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {"{\"root\":\"r\",\"files\":[],\"maxBytes\":1.5}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 37"},
      {"{\"root\":\"r\",\"files\":[],\"maxBytes\":1e3}",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 37"},
      {"{\"root\":\"r\",\"files\":[],\"maxBytes\":null}",
       "invalid type: null, expected u64 at line 1 column 38"},
      {"{\"root\":\"r\",\"files\":[],\"maxMatchesPerFile\":true}",
       "invalid type: boolean `true`, expected usize at line 1 column 47"},
      {"{\"root\":\"r\",\"files\":[],\"threads\":\"4\"}",
       "invalid type: string \"4\", expected usize at line 1 column 36"},
      {"{\"root\":\"r\",\"files\":[],\"protocol\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {"{\"root\":\"r\",\"files\":[],\"inners\":[{}]}",
       "missing field `name` at line 1 column 35"},
      {"{\"root\":\"r\",\"files\":[],\"inners\":[[]]}",
       "invalid length 0, expected struct Inner with 2 elements at line 1 column 35"},
      {"{\"root\":\"r\",\"files\":[],\"inners\":[[\"n\",true,1]]}",
       "trailing characters at line 1 column 44"},
      {"[\"r\"]", "invalid length 1, expected struct Sample with 7 elements at line 1 column 5"},
      {"{\"root\":\"r\",\"files\":[]} x", "trailing characters at line 1 column 25"},
      {"{\"root\":\"r\",\"files\":[],\"other\":[1,]}", "expected value at line 1 column 35"},
      {"{\"root\":\"r\",\"files\":[],\"other\":{\"a\":1,}}",
       "key must be a string at line 1 column 39"},
      {"{\"root\":\"r\",\"files\":[],\"other\":[\"\xff\"]}",
       "invalid unicode code point at line 1 column 35"},
      {"{\"root\":\"r\",\"files\":[],\"other\":" + std::string(127, '[') +
           std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 158"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Sample> r = decodeRecord<Sample>(c.text);
    // Ends the test if decoding succeeded, as there is then no error to read.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

// A member the record does not name is skipped, yet its value must be as
// well-formed as a field's: a malformed value fails with the same message at
// the same place whether it is read as a field or skipped. Each unknown key
// is as long as its field's name, so the positions line up.
TEST(DecodeRecordTest, SkippedMembersFailLikeFields) {
  struct Case {
    std::string field, unknown, value, message;
  };
  // Values of root begin at column 9 and those of maxBytes at column 13, so 1e400 ends at 17. The
  // unfinished number "1." given to root, a string field, is reported as unfinished and not as the
  // wrong type: syntax is judged first.
  const Case cases[] = {
      {"root", "rooZ", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"root", "rooZ", "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 15"},
      {"root", "rooZ", "\"\\q\"", "invalid escape at line 1 column 11"},
      {"root", "rooZ", "\"\xff\"", "invalid unicode code point at line 1 column 11"},
      {"root", "rooZ", "\"abc", "EOF while parsing a string at line 1 column 12"},
      {"root", "rooZ", "1.", "EOF while parsing a value at line 1 column 10"},
      {"maxBytes", "maxBytez", "-", "EOF while parsing a value at line 1 column 13"},
      {"maxBytes", "maxBytez", "1e", "EOF while parsing a value at line 1 column 14"},
      {"maxBytes", "maxBytez", "01", "invalid number at line 1 column 14"},
      {"maxBytes", "maxBytez", "1e400", "number out of range at line 1 column 17"},
      {"inners", "innerZ", "[{\"name\":\"n\",", "EOF while parsing a value at line 1 column 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    for (const std::string& key : {c.field, c.unknown}) {
      SCOPED_TRACE(key);
      // The object is never closed, so the value has to fail by itself, before the missing brace
      // or the missing required fields can matter.
      Result<Sample> r = decodeRecord<Sample>("{\"" + key + "\":" + c.value);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(DecodeRecordTest, ObjectFormDefaultsAndSkippedMembers) {
  Result<Sample> r = decodeRecord<Sample>(
      " {\"op\":\"x\",\"files\":[\"a\",\"b\"],\"zz\":[1,{\"a\":[null]}],\"threads\":null,"
      "\"r\\u006fot\":\"R\",\"inners\":[{\"name\":\"n\"},[\"m\",true]]} ");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->root, "R");
  EXPECT_EQ(r->files, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->maxBytes, 8388608u);
  EXPECT_EQ(r->maxMatchesPerFile, 1u);
  EXPECT_FALSE(r->threads.has_value());
  ASSERT_EQ(r->inners.size(), 2u);
  EXPECT_EQ(r->inners[0].name, "n");
  EXPECT_FALSE(r->inners[0].flag);
  EXPECT_EQ(r->inners[1].name, "m");
  EXPECT_TRUE(r->inners[1].flag);
}

TEST(DecodeRecordTest, ArrayFormLeavesTrailingDefaultsOff) {
  // Five of seven values, so protocol and inners stay at their defaults, while the explicit 0
  // replaces the default 1. Stopping before files would fail, since it is required.
  Result<Sample> r = decodeRecord<Sample>("[\"r\",[\"f\"],5,0,16]");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->root, "r");
  EXPECT_EQ(r->maxBytes, 5u);
  EXPECT_EQ(r->maxMatchesPerFile, 0u);
  EXPECT_EQ(r->threads, 16u);
  EXPECT_FALSE(r->protocol.has_value());
}

}  // namespace
}  // namespace pelo::protocol
