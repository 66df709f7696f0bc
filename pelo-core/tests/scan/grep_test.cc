/*
 * Checks the line search at two levels: findMatchingLines on plain strings, and runGrep on files
 * in a temporary workspace. The string search is compared with hand-written tables and, on
 * generated texts, with a slow reference search that splits the text line by line. The file tests
 * send one-file requests through grepOne and look at the single entry that comes back, covering
 * lower-casing, decoding, match limits and the byte cap.
 */
#include "scan/grep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_workspace.h"

namespace pelo::scan {
namespace {

using testing::TempWorkspace;
using testing::tempDir;
using testing::tempFile;

// Line numbers start at 1 and come back in ascending order, each line at most once. A line counts
// when it holds all needles, in whatever order they stand.
TEST(FindMatchingLinesTest, ListsLinesHoldingEveryNeedle) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> needles;
    size_t limit;
    std::vector<uint64_t> lines;
  };
  const Case cases[] = {
      {"one line", "foo", {"foo"}, 10, {1}},
      {"second and fourth line", "a\nfoo\nb\nxfoox\n", {"foo"}, 10, {2, 4}},
      {"limit stops the scan", "foo\nfoo\nfoo\n", {"foo"}, 2, {1, 2}},
      {"needles on different lines never match", "foo\nbar\n", {"foo", "bar"}, 10, {}},
      {"needles on one line match", "foo\nbar foo\n", {"foo", "bar"}, 10, {2}},
      {"needle order does not matter", "bar foo\nfoo\nfoo bar", {"foo", "bar"}, 10, {1, 3}},
      {"later needle first occurs late", "foo\nfoo\nfoo bar\n", {"foo", "bar"}, 10, {3}},
      {"missing needle rejects the text", "foo bar\n", {"foo", "baz"}, 10, {}},
      {"last piece after the final line feed is a line", "a\nb\nfoo", {"foo"}, 10, {3}},
      {"carriage return stays in its line", "a\r\nfoo\r\n", {"foo\r"}, 10, {2}},
      {"a match never spans a line feed", "f\noo\n", {"fo"}, 10, {}},
      {"occurrence at the very start and end", "foo\nx\nfoo", {"foo"}, 10, {1, 3}},
      {"overlapping occurrences count once per line", "aaaa\naaa", {"aa"}, 10, {1, 2}},
      {"repeated needle", "ab\nab ab", {"ab", "ab"}, 10, {1, 2}},
      {"empty lines are counted", "\n\n\nfoo\n\n", {"foo"}, 10, {4}},
      {"non-ASCII needle, byte-wise", "é\nçé\n", {"çé"}, 10, {2}},
      {"zero limit lists nothing", "foo", {"foo"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findMatchingLines(c.text, c.needles, c.limit), c.lines);
  }
}

TEST(FindMatchingLinesTest, ManyLinesAfterAFarFirstMatch) {
  std::string text;
  for (int i = 1; i <= 5000; ++i) text += i % 1000 == 0 ? "x needle y\n" : "filler line\n";
  EXPECT_EQ(findMatchingLines(text, {"needle", "x"}, 100),
            (std::vector<uint64_t>{1000, 2000, 3000, 4000, 5000}));
}

// The lines a plain search finds: the text split at line feeds, the lines
// that hold every needle kept, at most `limit` of them.
std::vector<uint64_t> plainSearch(const std::string& text, const std::vector<std::string>& needles,
                                  size_t limit) {
  std::vector<uint64_t> lines;
  size_t start = 0;
  // The limit is tested before each line, so a limit of 0 returns an empty list without reading
  // any.
  for (uint64_t number = 1; lines.size() < limit; ++number) {
    // Without a further line feed find returns npos, the largest size_t, and min turns that into
    // the end of the text.
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = std::string_view(text).substr(start, end - start);
    bool all = true;
    for (const std::string& needle : needles)
      all = all && line.find(needle) != line.npos;
    if (all) lines.push_back(number);
    // Leaving here rather than in the loop condition lets the piece after the last line feed be
    // searched too, even when it is empty.
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// Texts of every length up to 80 bytes over a few bytes, with needles of 1 to
// 24 bytes cut from the text or made up, so that occurrences fall at every
// offset of the 8- and 16-byte blocks the search reads, near both ends, and
// among bytes (0x00, 0x01, 0x80, 0xFF) that word-wise byte tests get wrong.
TEST(FindMatchingLinesTest, AgreesWithAPlainSearch) {
  // The explicit length is needed because the zero byte would otherwise end the string after three
  // characters.
  const std::string alphabet("ab\n\x00\x01\x80\xff", 7);
  // A fixed seed makes each run generate the same texts, so a failure can be repeated.
  std::mt19937 random(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (size_t length = 0; length <= 80; ++length) {
    for (int trial = 0; trial < 60; ++trial) {
      // Even trials draw from all seven bytes. Odd trials use just a, b and the line feed, which
      // makes repeats and near matches much more frequent.
      std::string text;
      for (size_t i = 0; i < length; ++i)
        text += alphabet[pick(trial % 2 == 0 ? 7 : 3)];
      std::vector<std::string> needles;
      for (size_t k = 0, count = 1 + pick(2); k < count; ++k) {
        size_t size = 1 + pick(24);
        std::string needle;
        // About two needles in three are cut from the text, provided they fit, so that real
        // matches occur; the others are made up and mostly absent.
        if (pick(3) != 0 && size <= text.size()) {
          needle = text.substr(pick(text.size() - size + 1), size);
        } else {
          for (size_t i = 0; i < size; ++i)
            needle += alphabet[pick(7)];
        }
        // A needle with a line feed could not lie within one line. Removing it may join two pieces
        // that are not adjacent in the text, or leave nothing, in which case "a" stands in.
        std::erase(needle, '\n');
        if (needle.empty()) needle = "a";
        needles.push_back(needle);
      }
      // Limit 1 tests the early stop. Limit 100 cuts nothing off, since 80 bytes make at most 81
      // lines.
      for (size_t limit : {size_t{1}, size_t{100}}) {
        SCOPED_TRACE(::testing::PrintToString(text) + " " + ::testing::PrintToString(needles));
        ASSERT_EQ(findMatchingLines(text, needles, limit), plainSearch(text, needles, limit));
      }
    }
  }
}

// Greps a single file and returns its entry from "files". If the whole request fails, the failure
// is recorded with the full answer and a default JsonValue is returned.
JsonValue grepOne(const TempWorkspace& ws, const std::string& file, std::vector<std::string> needles,
                  uint64_t maxMatches = 1, uint64_t maxBytes = DEFAULT_GREP_MAX_BYTES) {
  GrepRequest request;
  request.root = ws.root();
  request.files = {file};
  request.needles = std::move(needles);
  request.maxMatchesPerFile = maxMatches;
  request.maxBytes = maxBytes;
  JsonValue result = runGrep(request, platform::Env::system());
  EXPECT_TRUE(result.memberIsTrue("ok")) << toJson(result);
  if (!result.memberIsTrue("ok")) return JsonValue();
  return result.get("files")->asArray().at(0);
}

// The file text is lower-cased; the needles are used as sent.
TEST(RunGrepTest, LowerCasesTheTextNotTheNeedles) {
  std::string many;
  // 150 lines of 4 bytes give the size 600 below, and more matches than the 100 that can be
  // listed.
  for (int i = 0; i < 150; ++i) many += "Hit\n";
  TempWorkspace ws({
      tempFile("foo.ts", "let x = 1;\nclass Foo {}\n"),
      tempFile("greek.txt", "ΟΔΟΣ\nΣΑ\n"),
      tempFile("dotted.txt", "x\nKEY\xC4\xB0Z\n"),
      tempFile("many.txt", many),
      tempFile("empty.txt", ""),
      tempFile("bad.txt", "A\xFF\x42\n"),
  });
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> needles;
    uint64_t maxMatches;
    std::string expected;  // "line|lines|size"
  };
  const Case cases[] = {
      {"capitalised word matches lower needle", "foo.ts", {"foo"}, 1, "2|[2]|24"},
      {"capital needle never matches", "foo.ts", {"Foo"}, 1, "null|[]|24"},
      {"final sigma", "greek.txt", {"οδος"}, 1, "1|[1]|14"},
      {"ordinary sigma before a letter", "greek.txt", {"σα"}, 1, "2|[2]|14"},
      {"capital I with dot above becomes i and a combining dot", "dotted.txt",
       {"keyi\xCC\x87z"}, 1, "2|[2]|9"},
      {"maxMatchesPerFile absent lists one", "many.txt", {"hit"}, 1, "1|[1]|600"},
      {"maxMatchesPerFile 0 counts as 1", "many.txt", {"hit"}, 0, "1|[1]|600"},
      {"maxMatchesPerFile 3", "many.txt", {"hit"}, 3, "1|[1,2,3]|600"},
      {"maxMatchesPerFile 1000 counts as 100", "many.txt", {"hit"}, 1000, "1|100 lines|600"},
      {"empty file", "empty.txt", {"x"}, 1, "null|[]|0"},
      {"invalid UTF-8 decoded before matching; size of the decoded text", "bad.txt",
       {"a\xEF\xBF\xBD" "b"}, 1, "1|[1]|6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue entry = grepOne(ws, c.file, c.needles, c.maxMatches);
    const JsonArray& lines = entry.get("lines")->asArray();
    // Long lists are shown by their count, which keeps the row for 100 matches readable.
    std::string linesText = lines.size() > 10 ? std::to_string(lines.size()) + " lines"
                                              : toJson(*entry.get("lines"));
    EXPECT_EQ(toJson(*entry.get("line")) + "|" + linesText + "|" + toJson(*entry.get("size")),
              c.expected);
    EXPECT_EQ(entry.get("reason"), nullptr);
    EXPECT_EQ(*entry.get("path"), JsonValue(c.file));
  }
}

// A cap of 0 is taken literally: "abc" is too large, while the empty file still fits. Refused
// entries keep the members line, lines and size, with size 0 instead of the real size, and add a
// reason.
TEST(RunGrepTest, CapClampsAndRefusedEntriesKeepTheirShape) {
  TempWorkspace ws({tempFile("a.txt", "abc"), tempFile("empty.txt", ""), tempDir("d")});
  EXPECT_EQ(toJson(grepOne(ws, "a.txt", {"b"}, 1, 0)),
            R"({"line":null,"lines":[],"path":"a.txt","reason":"too-large","size":0})");
  EXPECT_EQ(toJson(grepOne(ws, "empty.txt", {"b"}, 1, 0)),
            R"({"line":null,"lines":[],"path":"empty.txt","size":0})");
  EXPECT_EQ(toJson(grepOne(ws, "a.txt", {"b"}, 1, UINT64_MAX)),
            R"({"line":1,"lines":[1],"path":"a.txt","size":3})");
  EXPECT_EQ(toJson(grepOne(ws, "d", {"b"})),
            R"({"line":null,"lines":[],"path":"d","reason":"not-file","size":0})");
}

}  // namespace
}  // namespace pelo::scan
