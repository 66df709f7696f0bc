#include "base/json.h"
#include "base/json_cursor.h"
#include "base/json_words.h"
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace pelo {
namespace {

TEST(JsonWriterTest, ObjectKeysComeOutInByteOrder) {
  JsonObject o;
  o.set("ok", false);
  o.set("protocol", 1);
  o.set("error", JsonObject());
  o.set("B", 1);
  o.set("\xc3\xa9", 2);  // bytes above ASCII sort after it
  o.set("ab", 3);
  o.set("a", 4);
  EXPECT_EQ(toJson(o), "{\"B\":1,\"a\":4,\"ab\":3,\"error\":{},\"ok\":false,\"protocol\":1,\"\xc3\xa9\":2}");
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\t\n\x01/", "\"\\t\\n\\u0001/\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\f\r", "\"\\b\\f\\r\""},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(toJson(JsonValue(c.in)), c.out);
  }
}

// Escaping in place gives the writer's literal between the two texts, for
// every byte value, escapes at the edges of 8-byte words and of the text,
// texts with nothing to escape, and random texts.
TEST(JsonWriterTest, WrappingInPlaceIsTheWritersLiteral) {
  std::vector<std::string> texts = {"",
                                    "a",
                                    "plain text longer than a word",
                                    "\n",
                                    "\"\\",
                                    std::string(8, '\n'),
                                    "1234567\n12345678\t",
                                    "\x01" + std::string(20, 'x')};
  std::string everyByte;
  for (int c = 0; c < 256; ++c)
    everyByte += static_cast<char>(c);
  texts.push_back(everyByte);
  uint64_t seed = 7;
  for (int i = 0; i < 300; ++i) {
    std::string random;
    const int length = static_cast<int>(seed % 70);
    for (int j = 0; j < length; ++j) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      // Mostly plain bytes, with escapes and controls among them.
      const char pool[] = "abc xyz\n\t\"\\\x01\x1f/\xc3\xa9";
      random += (seed >> 60) < 10 ? 'p' : pool[(seed >> 33) % (sizeof pool - 1)];
    }
    texts.push_back(random);
  }
  const std::pair<std::string, std::string> edges[] = {{"", ""}, {"{\"k\":", "}"}};
  for (const std::string& text : texts) {
    for (const auto& [before, after] : edges) {
      SCOPED_TRACE(text);
      std::string expected = before;
      appendJsonString(text, expected);
      expected += after;
      std::string wrapped = text;
      wrapAsJsonString(wrapped, before, after);
      EXPECT_EQ(wrapped, expected);
    }
  }
}


TEST(JsonWriterTest, Numbers) {
  struct Case {
    JsonValue in;
    const char* out;
  };
  const Case cases[] = {
      {JsonValue(3), "3"},
      {JsonValue(-3), "-3"},
      {JsonValue(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {JsonValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {JsonValue::number(3), "3.0"},
      {JsonValue::number(-0.0), "-0.0"},
      {JsonValue::number(0.1), "0.1"},
      {JsonValue::number(123456.789), "123456.789"},
      {JsonValue::number(1e15), "1000000000000000.0"},
      {JsonValue::number(1e16), "1e16"},
      {JsonValue::number(1e21), "1e21"},
      {JsonValue::number(1.5e-7), "1.5e-7"},
      {JsonValue::number(1e-5), "0.00001"},
      {JsonValue::number(2.5e300), "2.5e300"},
      {JsonValue::number(std::nan("")), "null"},
      {JsonValue::number(INFINITY), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(toJson(c.in), c.out);
  }
}

TEST(JsonReaderTest, Messages) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[,]", "expected value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[nul", "EOF while parsing a value at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                    "column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<JsonValue> r = parseJson(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The reader jumps straight to the first byte of a word that needs a look;
// every such byte, at every place in the word, and whatever follows it (a
// second such byte, or one that a borrow in the word arithmetic could flag),
// must stop it exactly there.
TEST(JsonWordsTest, PlainPrefixEndsAtTheFirstByteThatNeedsALook) {
  const unsigned char stops[] = {'"', '\\', 0x00, 0x01, 0x1f, 0x80, 0xc3, 0xff};
  const unsigned char after[] = {'a', 0x01, 0x00, '"', 0x21, 0xff};
  for (unsigned char stop : stops) {
    for (unsigned char next : after) {
      for (unsigned at = 0; at < 8; ++at) {
        SCOPED_TRACE(testing::Message()
                     << "byte " << int(stop) << " at " << at << ", then " << int(next));
        char word[8];
        std::memset(word, ' ', sizeof word);
        word[at] = static_cast<char>(stop);
        if (at + 1 < 8) word[at + 1] = static_cast<char>(next);
        EXPECT_EQ(json_words::plainPrefixForReader(word), at);
      }
    }
  }
  EXPECT_EQ(json_words::plainPrefixForReader("plain/~\x7f"), 8u);
  EXPECT_EQ(json_words::plainPrefixForReader("        "), 8u);
}

// Skipping a value (what the decoder does with a member it does not know)
// must fail where parsing fails, with the same message at the same position:
// both run the same string and number readers. Each text is also read as the
// value of a member, so the skip goes through an object too.
TEST(JsonReaderTest, SkippingReportsWhatParsingReports) {
  struct Case {
    std::string text, message;
  };
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  const Case cases[] = {
      {"\"a\x01\"", control + " at line 1 column 3"},
      {"[\"\t\"]", control + " at line 1 column 3"},
      {"[\"a\nb\"]", control + " at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[\"\xc3\",1]", "invalid unicode code point at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e999]", "number out of range at line 1 column 9"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"[1e-", "EOF while parsing a value at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"[tru", "EOF while parsing a value at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[{\"a\":1,\n", "EOF while parsing a value at line 2 column 0"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  auto parsed = [](const std::string& text) {
    Result<JsonValue> r = parseJson(text);
    return r.ok() ? std::string("accepted") : r.error().message;
  };
  auto skipped = [](const std::string& text) {
    JsonCursor cursor(text);
    return cursor.skipValue() && cursor.finish() ? std::string("accepted") : cursor.errorMessage();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.message);
    EXPECT_EQ(skipped(c.text), c.message);
    // The same value as a member's value: parsing and skipping it from
    // inside an object must still agree (the error comes before the object
    // would close).
    std::string member = "{\"k\":" + c.text;
    EXPECT_EQ(parsed(member), skipped(member));
    EXPECT_NE(parsed(member), "accepted");
  }
}

TEST(JsonReaderTest, Values) {
  Result<JsonValue> r = parseJson(
      " {\"a\":1,\"b\":-2,\"c\":-0,\"d\":18446744073709551616,\"e\":1.5e2,\"a\":\"last\","
      "\"s\":\"\\u00e9\\ud83d\\ude00\\/\",\"n\":[null,true,false]} ");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const JsonValue& v = r.value();
  EXPECT_EQ(*v.get("a"), JsonValue("last"));
  EXPECT_EQ(v.get("b")->kind(), JsonValue::Kind::Signed);
  EXPECT_EQ(v.get("b")->asSigned(), -2);
  EXPECT_EQ(v.get("c")->kind(), JsonValue::Kind::Double);
  EXPECT_TRUE(std::signbit(v.get("c")->asDouble()));
  EXPECT_EQ(v.get("d")->kind(), JsonValue::Kind::Double);
  EXPECT_EQ(v.get("d")->asDouble(), 18446744073709551616.0);
  EXPECT_EQ(v.get("e")->asDouble(), 150.0);
  EXPECT_EQ(v.get("s")->asString(), "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(toJson(v),
            "{\"a\":\"last\",\"b\":-2,\"c\":-0.0,\"d\":1.8446744073709552e19,\"e\":150.0,"
            "\"n\":[null,true,false],\"s\":\"\xc3\xa9\xf0\x9f\x98\x80/\"}");
}

TEST(JsonReaderTest, NestingLimitIs127) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parseJson(ok).ok());
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parseJson(objects).ok());
}

// The public parsing test suite: every y_ text is accepted, every n_ text is
// refused, and the i_ texts (implementation-defined) never crash the reader.
TEST(JsonReaderTest, ParsingTestSuite) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(PELO_SOURCE_DIR) / "pelo-core/tests/data/json-test-suite/test_parsing";
  // A missing suite is a broken checkout or build, not a reason to pass.
  ASSERT_TRUE(fs::is_directory(dir)) << "the JSON parsing test suite is missing: " << dir;
  int yes = 0, no = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string name = e.path().filename().string();
    std::string text = ss.str();
    Result<JsonValue> r = parseJson(text);
    // Skipping accepts what parsing accepts and refuses the rest with the
    // same message, except that a trailing comma in a skipped array or
    // object reads as a missing value or key.
    JsonCursor cursor(text);
    bool skippedOk = cursor.skipValue() && cursor.finish();
    EXPECT_EQ(skippedOk, r.ok()) << name;
    if (!r.ok() && !skippedOk && !r.error().message.starts_with("trailing comma")) {
      EXPECT_EQ(cursor.errorMessage(), r.error().message) << name;
    }
    if (name.starts_with("y_")) {
      EXPECT_TRUE(r.ok()) << name << ": " << r.error().message;
      ++yes;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(r.ok()) << name;
      ++no;
    }
  }
  EXPECT_GT(yes, 90);
  EXPECT_GT(no, 150);
}

}  // namespace
}  // namespace pelo

namespace pelo {
namespace {

TEST(CanonicalJsonTest, MatchesTheWriterOfTheParsedValue) {
  const char* texts[] = {
      "{\"b\":1,\"a\":[{\"z\":null,\"y\":true}],\"a\":{\"d\":1.50,\"c\":-0}}",
      " [ 1E2 , \"\\u00e9\\t\" , 18446744073709551616, -5, {} , [] ] ",
      "{\"\xc3\xa9\":1,\"e\":2,\"E\":3}",
      "\"plain\"",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    JsonCursor cursor(text);
    std::string canonical;
    ASSERT_TRUE(writeCanonicalJson(cursor, canonical));
    EXPECT_EQ(canonical, toJson(parseJson(text).value()));
  }
}

// A key repeated in an object's text keeps its last value, whether the text
// is parsed into a JsonValue or rewritten straight from the cursor; a key
// spelled with an escape is the same key.
TEST(CanonicalJsonTest, TheLastOfRepeatedKeysWins) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"{\"b\":1,\"a\":1,\"c\":0,\"a\":2,\"b\":3,\"a\":3}", "{\"a\":3,\"b\":3,\"c\":0}"},
      {"{\"a\":{\"x\":1,\"x\":[2]},\"a\":{\"y\":0,\"x\":null,\"x\":{}}}",
       "{\"a\":{\"x\":{},\"y\":0}}"},
      {"[{\"k\":1,\"\\u006b\":2},{\"\\u006b\":3,\"k\":\"last\"}]", "[{\"k\":2},{\"k\":\"last\"}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<JsonValue> parsed = parseJson(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(toJson(parsed.value()), c.expected);
    JsonCursor cursor(c.text);
    std::string canonical;
    ASSERT_TRUE(writeCanonicalJson(cursor, canonical));
    EXPECT_EQ(canonical, c.expected);
  }
}

}  // namespace
}  // namespace pelo

namespace pelo {
namespace {

TEST(JsonWriterTest, ChunkedOutputIsTheSameText) {
  JsonArray files;
  for (int i = 0; i < 500; ++i) {
    JsonObject entry;
    entry.set("path", "src/file-" + std::to_string(i) + ".ts");
    entry.set("stripped", std::string(i * 7, 'x') + "\"\t\x01\xc3\xa9" + std::string(i, '\\'));
    files.push_back(std::move(entry));
  }
  JsonObject result;
  result.set("files", std::move(files));
  result.set("ok", true);
  std::string pieces;
  int calls = 0;
  writeJsonChunked(result, 1000, [&](std::string_view piece) {
    pieces += piece;
    ++calls;
  });
  EXPECT_EQ(pieces, toJson(result));
  EXPECT_GT(calls, 100);
}

TEST(JsonWriterTest, TextAroundAValueIsTheWholeTextWithoutIt) {
  // The hole is found by address: an equal value elsewhere (the candidate's
  // empty array, the array inside "files") is written as usual.
  JsonObject payload;
  payload.set("elapsedMs", 3);
  payload.set("files", JsonArray());
  payload.set("ok", true);
  JsonObject response;
  response.set("candidateId", JsonArray());
  response.set("payload", payload);
  response.set("requestId", "\"files\":[]");
  const JsonValue whole(response);
  const JsonValue* hole = whole.get("payload")->get("files");
  std::string before;
  std::string after;
  ASSERT_TRUE(writeJsonAround(whole, *hole, before, after));
  EXPECT_EQ(before, R"({"candidateId":[],"payload":{"elapsedMs":3,"files":)");
  EXPECT_EQ(after, R"(,"ok":true},"requestId":"\"files\":[]"})");
  EXPECT_EQ(before + "[]" + after, toJson(whole));

  const JsonValue top(JsonArray{JsonValue(1)});
  ASSERT_TRUE(writeJsonAround(top, top, before, after));
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "");

  const JsonValue elsewhere{JsonArray()};
  EXPECT_FALSE(writeJsonAround(whole, elsewhere, before, after));
  EXPECT_EQ(before, toJson(whole));
}

}  // namespace
}  // namespace pelo
