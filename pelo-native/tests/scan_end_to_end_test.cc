// grep, hash and strip through the built executable, on real temporary
// workspaces with links inside and outside the root.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/json.h"
#include "support/result_lines.h"
#include "support/run_pelo.h"
#include "support/temp_workspace.h"

namespace pelo::native {
namespace {

using testing::errorLine;
using testing::PeloOptions;
using testing::PeloRun;
using testing::runPelo;
using testing::tempDir;
using testing::TempEntry;
using testing::tempFile;
using testing::tempLink;
using testing::TempWorkspace;

// SHA-256 of the three bytes "abc", the content of src/b.ts, old.ts, ms.ts and day-before.ts, so
// those fixtures share one expected digest.
constexpr const char* ABC_SHA256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// SHA-256 of zero bytes. An empty file still gets a real digest rather than null, which is kept
// for entries that were refused.
constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Turns a string list into a JSON array in the same order. Duplicates and empty strings pass
// through, because several cases send exactly those.
JsonArray strings(const std::vector<std::string>& items) {
  JsonArray a;
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

// A request object with "op", "root" and "files", plus `extra` members.
std::string request(const std::string& op, const std::string& root,
                    const std::vector<std::string>& files, JsonObject extra = {}) {
  // These three are set after the caller's members, so they win if `extra` holds the same name.
  // `extra` is taken by value, which lets a caller reuse one object, such as `foo`, over many
  // requests.
  extra.set("op", op);
  extra.set("root", root);
  extra.set("files", strings(files));
  return toJson(JsonValue(std::move(extra)));
}

// Joins entries that are already JSON text into the full success line, without its line feed. The
// comparison is by bytes, so member order and the lack of spaces matter. An empty list gives
// {"files":[],"ok":true,"protocol":1}.
std::string okLine(const std::vector<std::string>& entries) {
  std::string line = "{\"files\":[";
  for (size_t i = 0; i < entries.size(); ++i) line += (i ? "," : "") + entries[i];
  return line + "],\"ok\":true,\"protocol\":1}";
}

// One run of the executable: the request line, the exact answer line and the exit status. Neither
// `in` nor `line` carries a line feed, since runCases adds it to both. `options` has a default, so
// a case names it only when it needs a special setting such as a working directory.
struct Case {
  const char* name;
  std::string in;
  std::string line;
  int status;
  PeloOptions options = {};
};

// Starts a separate run for each case and compares whole outputs. The checks are EXPECT, so one
// bad case does not hide the later ones, and the trace tells which case failed. Standard error
// must stay empty even for requests that end with status 2, because the error is reported on
// standard output.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeloRun run = runPelo(c.in + "\n", c.options);
    EXPECT_EQ(run.out, c.line + "\n");
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.err, "");
  }
}

// Builds the expected grep entry as text. `lines` is the JSON array as a string, and "line"
// repeats its first number: for "[2,3]" the first comma or bracket after the 2 is at index 2, so
// one character, "2", is taken; "[]" gives null. `path` is inserted as it is, so a caller must
// pass it already escaped for JSON, as the case with a backslash does.
std::string grepEntry(const std::string& path, const std::string& lines, uint64_t size,
                      const char* reason = nullptr) {
  std::string first = lines == "[]" ? "null" : lines.substr(1, lines.find_first_of(",]") - 1);
  return "{\"line\":" + first + ",\"lines\":" + lines + ",\"path\":\"" + path + "\"" +
         (reason ? std::string(",\"reason\":\"") + reason + "\"" : "") +
         ",\"size\":" + std::to_string(size) + "}";
}

// googletest makes a new fixture object for each test, so each one gets its own copy of this tree.
class ScanEndToEndTest : public ::testing::Test {
 protected:
  // The last number of a tempFile is its modification time in milliseconds since the epoch. Two
  // files lie before the epoch (-1 and one full day), and two have a part below a second, to pin
  // sign and precision. cap.txt and cap1.txt are 10 and 11 bytes, either side of the cap of 10
  // used below. The links cover a target inside the root, one outside it, a directory and a target
  // that does not exist.
  ScanEndToEndTest()
      : ws_({
            tempFile("src/a.ts", "import x from 'y';\nclass Foo {}\nconst foo = new Foo();\n",
                     1'700'000'000'999),
            tempFile("src/b.ts", "abc", 1'600'000'000'000),
            tempFile("empty.ts", "", 0),
            tempFile("old.ts", "abc", -1),
            tempFile("ms.ts", "abc", 1'704'067'200'123),
            tempFile("day-before.ts", "abc", -86'400'000),
            tempFile("cap.txt", std::string(10, 'f'), 2'000),
            tempFile("cap1.txt", std::string(11, 'f'), 3'000),
            tempFile("bad.txt", "x\xC3(\xFF foo\n", 4'000),
            tempDir("dir"),
            tempFile("../outside.ts", "foo secret", 9'000),
            tempLink("escape.ts", "../outside.ts"),
            tempLink("inner.ts", "src/b.ts"),
            tempLink("src-link", "src"),
            tempLink("dangling.ts", "gone.ts"),
        }, TempWorkspace::WineLinks::FromHost) {}

  TempWorkspace ws_;
};

TEST_F(ScanEndToEndTest, GrepAnswers) {
  const std::string root = ws_.root();
  JsonObject foo;
  foo.set("needles", strings({"foo"}));
  JsonObject fooAll = foo;
  fooAll.set("maxMatchesPerFile", 1000);
  JsonObject capped = foo;
  capped.set("maxBytes", 10);
  JsonObject twoNeedles;
  twoNeedles.set("needles", strings({"new", "foo"}));
  // The text is lower-cased but the needle is not, so "Foo" finds nothing although the file
  // contains it twice. Callers have to send needles in lower case.
  JsonObject upper;
  upper.set("needles", strings({"Foo"}));
  // An entry repeats the path as it was sent, and a refused one keeps its position with size 0. A
  // "." inside a path is accepted while a leading "./" is not. For bad.txt the size is that of the
  // decoded text: 9 bytes on disk, two of them invalid and each replaced by a 3-byte character,
  // give 9 + 2 * 2 = 13. In the parse errors the column is that of the last character read, so the
  // "-1" ending at column 73 is reported there.
  const std::vector<Case> cases = {
      {"lower-cased text, needles as sent, one line by default",
       request("grep", root, {"src/a.ts", "src/./a.ts", "src-link/a.ts"}, foo),
       okLine({grepEntry("src/a.ts", "[2]", 55), grepEntry("src/./a.ts", "[2]", 55),
               grepEntry("src-link/a.ts", "[2]", 55)}),
       0},
      {"every matching line when asked", request("grep", root, {"src/a.ts"}, fooAll),
       okLine({grepEntry("src/a.ts", "[2,3]", 55)}), 0},
      {"all needles on one line", request("grep", root, {"src/a.ts"}, twoNeedles),
       okLine({grepEntry("src/a.ts", "[3]", 55)}), 0},
      {"an upper-case needle never matches", request("grep", root, {"src/a.ts"}, upper),
       okLine({grepEntry("src/a.ts", "[]", 55)}), 0},
      {"refusals keep their places",
       request("grep", root,
               {"escape.ts", "dir", "missing.ts", "dangling.ts", "../outside.ts", "./src/a.ts",
                "src\\a.ts", "C:x", "/etc/passwd", "", "empty.ts", "inner.ts"},
               foo),
       okLine({grepEntry("escape.ts", "[]", 0, "symlink-escape"),
               grepEntry("dir", "[]", 0, "not-file"),
               grepEntry("missing.ts", "[]", 0, "missing"),
               grepEntry("dangling.ts", "[]", 0, "missing"),
               grepEntry("../outside.ts", "[]", 0, "invalid-path"),
               grepEntry("./src/a.ts", "[]", 0, "invalid-path"),
               grepEntry("src\\\\a.ts", "[]", 0, "invalid-path"),
               grepEntry("C:x", "[]", 0, "invalid-path"),
               grepEntry("/etc/passwd", "[]", 0, "invalid-path"),
               grepEntry("", "[]", 0, "invalid-path"), grepEntry("empty.ts", "[]", 0),
               grepEntry("inner.ts", "[]", 3)}),
       0},
      {"exactly the cap is read, one byte more is too large",
       request("grep", root, {"cap.txt", "cap1.txt"}, capped),
       okLine({grepEntry("cap.txt", "[]", 10), grepEntry("cap1.txt", "[]", 0, "too-large")}), 0},
      {"invalid UTF-8 is decoded with replacements", request("grep", root, {"bad.txt"}, foo),
       okLine({grepEntry("bad.txt", "[1]", 13)}), 0},
      {"unresolvable root", request("grep", root + "/nope", {"src/a.ts"}, foo),
       errorLine("root-unavailable", "cannot resolve root: " + root + "/nope"), 2},
      {"missing field", R"({"op":"grep"})",
       errorLine("bad-request", "invalid grep request: missing field `root` at line 1 column 13"),
       2},
      {"mistyped field", R"({"op":"grep","root":5})",
       errorLine("bad-request",
                 "invalid grep request: invalid type: integer `5`, expected a string at line 1 "
                 "column 21"),
       2},
      {"negative maxMatchesPerFile",
       R"({"op":"grep","root":"r","files":[],"needles":["a"],"maxMatchesPerFile":-1})",
       errorLine("bad-request",
                 "invalid grep request: invalid value: integer `-1`, expected usize at line 1 "
                 "column 73"),
       2},
  };
  runCases(cases);
}

// Pins the limits on needles and the order of the checks: file count, then needles, then root.
// Some requests break more than one rule at once, and the error that comes back shows which check
// ran first.
TEST_F(ScanEndToEndTest, GrepRequestChecksInOrder) {
  const std::string root = ws_.root();
  const std::string needlesMessage = "needles must be 1..=64 non-empty single-line strings";
  // Builds a request from the needles alone, with the file list made of copies of one path. An
  // empty `r` stands for the fixture's root, since a default argument cannot name the local
  // `root`.
  auto grep = [&](const std::vector<std::string>& needles, size_t fileCount = 1,
                  const std::string& r = "") {
    JsonObject extra;
    extra.set("needles", strings(needles));
    return request("grep", r.empty() ? root : r,
                   std::vector<std::string>(fileCount, "src/b.ts"), extra);
  };
  // The limit counts needles as sent, without merging equal ones: 64 copies of "abc" are accepted
  // and 65 are refused.
  std::vector<std::string> n64(64, "abc"), n65(65, "abc");
  // The accepted cases expect a hit or a miss, not just success, so they also show that the
  // needles were really searched for. A needle of 4096 bytes is longer than the 3-byte file and
  // can only miss.
  const std::string hit = okLine({grepEntry("src/b.ts", "[1]", 3)});
  const std::string miss = okLine({grepEntry("src/b.ts", "[]", 3)});
  const std::vector<Case> cases = {
      {"64 needles", grep(n64), hit, 0},
      {"65 needles", grep(n65), errorLine("bad-request", needlesMessage), 2},
      {"no needles", grep({}), errorLine("bad-request", needlesMessage), 2},
      {"an empty needle", grep({"abc", ""}), errorLine("bad-request", needlesMessage), 2},
      {"a needle of 4096 bytes", grep({std::string(4096, 'a')}), miss, 0},
      {"a needle of 4097 bytes", grep({std::string(4097, 'a')}),
       errorLine("bad-request", needlesMessage), 2},
      {"a needle with a line feed", grep({"a\nb"}), errorLine("bad-request", needlesMessage), 2},
      {"a needle with a carriage return", grep({"a\rb"}), miss, 0},
      {"too many files comes first", grep({}, 50001, root + "/nope"),
       errorLine("bad-request", "too many files: 50001 > 50000"), 2},
      {"needles come before the root", grep({}, 1, root + "/nope"),
       errorLine("bad-request", needlesMessage), 2},
  };
  runCases(cases);
}

// The largest accepted file count, one below the 50001 that is refused. The same path is repeated,
// so this also shows that duplicates are answered one by one and not merged.
TEST_F(ScanEndToEndTest, GrepTakesFiftyThousandFiles) {
  JsonObject extra;
  extra.set("needles", strings({"abc"}));
  PeloRun run = runPelo(request("grep", ws_.root(), std::vector<std::string>(50000, "src/b.ts"),
                                extra));
  EXPECT_EQ(run.exitStatus, 0);
  // The answer is parsed and sampled instead of compared whole, which keeps a failure message
  // short. The ASSERT checks stop the test before a failed parse or a short list is used.
  Result<JsonValue> parsed = parseJson(run.out);
  ASSERT_TRUE(parsed.ok());
  const JsonArray& files = parsed->get("files")->asArray();
  ASSERT_EQ(files.size(), 50000u);
  EXPECT_EQ(toJson(files.back()), grepEntry("src/b.ts", "[1]", 3));
}

// Builds the expected hash entry as text. A null `sha256` becomes JSON null, and "reason" is left
// out when there is none. As in grepEntry, `path` goes in without escaping.
std::string hashEntry(const std::string& path, int64_t mtimeMs, const char* sha256,
                      uint64_t size, const char* reason = nullptr) {
  return "{\"mtimeMs\":" + std::to_string(mtimeMs) + ",\"path\":\"" + path + "\"" +
         (reason ? std::string(",\"reason\":\"") + reason + "\"" : "") + ",\"sha256\":" +
         (sha256 ? std::string("\"") + sha256 + "\"" : "null") + ",\"size\":" +
         std::to_string(size) + "}";
}

// Covers each outcome for a file and shows that the number of threads does not change the answer:
// one expected line serves all three thread settings.
TEST_F(ScanEndToEndTest, HashAnswers) {
  const std::string root = ws_.root();
  JsonObject capped;
  capped.set("maxBytes", 10);
  JsonObject oneThread = capped;
  // The count is brought into range rather than refused: neither 0 nor 1000 is an error, unlike a
  // negative number, which fails while the request is parsed.
  oneThread.set("threads", 0);
  JsonObject manyThreads = capped;
  manyThreads.set("threads", 1000);
  // src/b.ts stands at both ends, so a repeated path must be hashed and placed twice.
  const std::vector<std::string> files = {
      "src/b.ts",      "inner.ts",    "empty.ts",      "old.ts",    "ms.ts",
      "day-before.ts", "cap.txt",     "cap1.txt",      "escape.ts", "dir",
      "missing.ts",    "dangling.ts", "../outside.ts", "src/b.ts"};
  // A modification time before the epoch is reported as -1, the same value as for an entry without
  // one: day-before.ts was set to -86400000 and still gives -1. Unlike grep, hash gives the real
  // size and time of a file that is too large (11 bytes, 3000). For escape.ts they are those of
  // the link's target, "foo secret" with 10 bytes and time 9000, but the digest is withheld.
  const std::string expected = okLine({
      hashEntry("src/b.ts", 1'600'000'000'000, ABC_SHA256, 3),
      hashEntry("inner.ts", 1'600'000'000'000, ABC_SHA256, 3),
      hashEntry("empty.ts", 0, EMPTY_SHA256, 0),
      hashEntry("old.ts", -1, ABC_SHA256, 3),
      hashEntry("ms.ts", 1'704'067'200'123, ABC_SHA256, 3),
      hashEntry("day-before.ts", -1, ABC_SHA256, 3),
      hashEntry("cap.txt", 2000, "d429d65fab713c3e8d9984b8f0a93fd1639eee4e7ad8ffca67e0ce68e4fbf903",
                10),
      hashEntry("cap1.txt", 3000, nullptr, 11, "too-large"),
      hashEntry("escape.ts", 9000, nullptr, 10, "symlink-escape"),
      hashEntry("dir", -1, nullptr, 0, "not-file"),
      hashEntry("missing.ts", -1, nullptr, 0, "missing"),
      hashEntry("dangling.ts", -1, nullptr, 0, "missing"),
      hashEntry("../outside.ts", -1, nullptr, 0, "invalid-path"),
      hashEntry("src/b.ts", 1'600'000'000'000, ABC_SHA256, 3),
  });
  // A root that is a file does resolve, so the request succeeds and the failure shows up in the
  // entry as "unreadable". Only a root that cannot be resolved fails the whole request with status
  // 2.
  const std::vector<Case> cases = {
      {"every step's outcome", request("hash", root, files, capped), expected, 0},
      {"threads 0 runs one worker", request("hash", root, files, oneThread), expected, 0},
      {"threads 1000 runs at most 16", request("hash", root, files, manyThreads), expected, 0},
      {"empty list", request("hash", root, {}), okLine({}), 0},
      {"too many files", request("hash", root, std::vector<std::string>(50001, "x")),
       errorLine("bad-request", "too many files: 50001 > 50000"), 2},
      {"unresolvable root", request("hash", root + "/nope", {"src/b.ts"}),
       errorLine("root-unavailable", "cannot resolve root: " + root + "/nope"), 2},
      {"root that is a file", request("hash", root + "/src/b.ts", {"x"}),
       okLine({hashEntry("x", -1, nullptr, 0, "unreadable")}), 0},
      {"files as a string", R"({"op":"hash","root":"r","files":"package.json"})",
       errorLine("bad-request",
                 "invalid hash request: invalid type: string \"package.json\", expected a "
                 "sequence at line 1 column 46"),
       2},
      {"negative maxBytes", R"({"op":"hash","root":"r","files":[],"maxBytes":-1})",
       errorLine("bad-request",
                 "invalid hash request: invalid value: integer `-1`, expected u64 at line 1 "
                 "column 48"),
       2},
      {"threads null is absent; unknown members are skipped",
       R"({"op":"hash","root":")" + root + R"(","files":[],"threads":null,"needles":["x"]})",
       okLine({}), 0},
  };
  runCases(cases);
}

// A strip entry: the text without its comments, or the reason it has none.
std::string strippedEntry(const std::string& path, const std::string& text) {
  // This entry goes through the JSON writer, unlike the grep and hash ones, because stripped text
  // contains quotes, line feeds and other characters that need escaping. Callers pass plain text
  // here.
  JsonObject entry;
  entry.set("path", path);
  entry.set("stripped", text);
  return toJson(JsonValue(std::move(entry)));
}

// A refused strip entry has only its path and reason, with neither a size nor an empty "stripped"
// member. That keeps it apart from an empty file, which has "stripped" set to "".
std::string refusedEntry(const std::string& path, const char* reason) {
  JsonObject entry;
  entry.set("path", path);
  entry.set("reason", reason);
  return toJson(JsonValue(std::move(entry)));
}

TEST(StripEndToEndTest, Answers) {
  // Comment marks inside a string and inside a regular expression must survive, while real
  // comments go. The space before "// note" and the line feed after it stay. The block comment
  // disappears together with the line feed inside it, so "let r" starts the second line of the
  // result.
  const std::string source =
      "const u = \"http://x/*y*/\"; // note\n/* block\n */let r = /[/*]/g;\n";
  const std::string sourceStripped = "const u = \"http://x/*y*/\"; \nlet r = /[/*]/g;\n";
  // "x // " is 5 bytes, so cap.js has 5 + 95 = 100 bytes and is read, while over.js has 5 + 96 =
  // 101 and is refused. The cap applies to the file as stored, not to its stripped text, which
  // would be only "x ".
  const uint64_t cap = 100;
  TempWorkspace ws({
      tempFile("src/a.ts", source),
      tempFile("a.js", "a // b"),
      tempFile("plain.js", "export const a = 1;\r\n"),
      tempFile("empty.js", ""),
      tempFile("bad.js", "a = '\xff\xc3'; // \xfe\n"),
      tempFile("cap.js", "x // " + std::string(cap - 5, 'c')),
      tempFile("over.js", "x // " + std::string(cap - 4, 'c')),
      tempDir("dir.js"),
      tempLink("inside.js", "src/a.ts"),
      tempFile("../outside.js", "secret // s"),
      tempLink("escape.js", "../outside.js"),
      tempLink("dangling.js", "nothing.js"),
      tempLink("../via", "root"),
  }, TempWorkspace::WineLinks::FromHost);
  const std::string root = ws.root();
  JsonObject capped;
  capped.set("maxBytes", cap);
  // Mixes served and refused paths, so a refusal that shifted or dropped an entry would show.
  // "src//a.ts" is served and comes back with its double slash, while "./src/a.ts" is refused.
  const std::vector<std::string> files = {"src/a.ts",   "plain.js",  "empty.js",    "bad.js",
                                          "cap.js",     "over.js",   "dir.js",      "missing.js",
                                          "inside.js",  "escape.js", "dangling.js", "../outside.js",
                                          "./src/a.ts", "src//a.ts", "src/a.ts"};
  const std::vector<std::string> tooMany(50001, "a.js");
  // The expected answer when the root is named through a link or as a relative path. Files must be
  // judged against the resolved root: a.js counts as inside it and escape.js is still refused,
  // however the root was spelled.
  const std::string throughRoot =
      okLine({strippedEntry("a.js", "a "), refusedEntry("escape.js", "symlink-escape")});
  PeloOptions inBase;
  // The relative root "root" only resolves from the directory that holds the workspace root, so
  // that run has to start there.
  inBase.workingDirectory = ws.base();
  // The pair of cases with too many files differs only in the root: with one that does not exist
  // the count error still comes back, so the count is checked first.
  const std::vector<Case> cases = {
      {"entries in request order", request("strip", root, files, capped),
       okLine({
           strippedEntry("src/a.ts", sourceStripped),
           strippedEntry("plain.js", "export const a = 1;\r\n"),
           strippedEntry("empty.js", ""),
           strippedEntry("bad.js", "a = '\xef\xbf\xbd\xef\xbf\xbd'; \n"),
           strippedEntry("cap.js", "x "),
           refusedEntry("over.js", "too-large"),
           refusedEntry("dir.js", "not-file"),
           refusedEntry("missing.js", "missing"),
           strippedEntry("inside.js", sourceStripped),
           refusedEntry("escape.js", "symlink-escape"),
           refusedEntry("dangling.js", "missing"),
           refusedEntry("../outside.js", "invalid-path"),
           refusedEntry("./src/a.ts", "invalid-path"),
           strippedEntry("src//a.ts", sourceStripped),
           strippedEntry("src/a.ts", sourceStripped),
       }),
       0},
      {"root through a link", request("strip", ws.base() + "/via", {"a.js", "escape.js"}),
       throughRoot, 0},
      {"root as a relative path", request("strip", "root", {"a.js", "escape.js"}), throughRoot, 0,
       inBase},
      {"more than 50000 files", request("strip", root, tooMany),
       errorLine("bad-request", "too many files: 50001 > 50000"), 2},
      {"file count is checked before the root", request("strip", root + "/none", tooMany),
       errorLine("bad-request", "too many files: 50001 > 50000"), 2},
      {"root that does not exist", request("strip", root + "/none", {"a.js"}),
       errorLine("root-unavailable", "cannot resolve root: " + root + "/none"), 2},
      {"files missing", R"({"op":"strip","root":"r"})",
       errorLine("bad-request", "invalid strip request: missing field `files` at line 1 column 25"),
       2},
      {"threads of the wrong type", R"({"op":"strip","root":"r","files":[],"threads":-1})",
       errorLine("bad-request",
                 "invalid strip request: invalid value: integer `-1`, expected usize at line 1 "
                 "column 48"),
       2},
      {"root of the wrong type", R"({"op":"strip","root":5})",
       errorLine("bad-request",
                 "invalid strip request: invalid type: integer `5`, expected a string at line 1 "
                 "column 22"),
       2},
  };
  runCases(cases);
}

TEST(StripEndToEndTest, ThreadSettingsGiveTheSameAnswer) {
  // Files of very different sizes, so workers finish out of order.
  std::vector<TempEntry> entries;
  std::vector<std::string> files;
  std::vector<std::string> expected;
  // Body sizes run through a cycle of seven, from 1 byte at i = 0 to 240001 at i = 6, then back to
  // 1 at i = 7. Small files therefore follow large ones, and an answer written in order of
  // completion would not match.
  for (int i = 0; i < 40; ++i) {
    std::string name = "f" + std::to_string(i) + ".js";
    std::string body(static_cast<size_t>((i % 7) * 40000 + 1), 'x');
    // Each comment holds its own number, but the stripped text is the body plus the one space
    // before the comment. The path is what tells entries with equal bodies apart.
    entries.push_back(tempFile(name, body + " // " + std::to_string(i)));
    files.push_back(name);
    expected.push_back(strippedEntry(name, body + " "));
  }
  TempWorkspace ws(entries);
  const std::pair<const char*, uint64_t> settings[] = {
      {"threads 0", 0}, {"threads 3", 3}, {"threads 1000", 1000}};
  std::vector<Case> cases;
  // All settings expect the same line, built from the order of the request. The workspace is only
  // read, so the three runs can share it.
  for (const auto& [name, threads] : settings) {
    JsonObject extra;
    extra.set("threads", threads);
    cases.push_back({name, request("strip", ws.root(), files, extra), okLine(expected), 0});
  }
  runCases(cases);
}

TEST(StripEndToEndTest, FiftyThousandFilesAreServed) {
  TempWorkspace ws({tempFile("a.js", "a /* b */")});
  // Only the first and last paths exist. This keeps the run cheap and still checks both ends of
  // the list, where a lost or misplaced entry would show.
  std::vector<std::string> files(50000, "missing.js");
  files.front() = "a.js";
  files.back() = "a.js";
  PeloRun run = runPelo(request("strip", ws.root(), files));
  // The answer has 50000 entries, so only its start is printed on failure.
  ASSERT_EQ(run.exitStatus, 0) << run.out.substr(0, 300);
  std::vector<std::string> lines = run.lines();
  ASSERT_EQ(lines.size(), 1u);
  Result<JsonValue> parsed = parseJson(lines[0]);
  ASSERT_TRUE(parsed.ok());
  const JsonArray& entries = parsed->get("files")->asArray();
  ASSERT_EQ(entries.size(), 50000u);
  EXPECT_EQ(toJson(entries.front()), strippedEntry("a.js", "a "));
  EXPECT_EQ(toJson(entries[1]), refusedEntry("missing.js", "missing"));
  EXPECT_EQ(toJson(entries.back()), strippedEntry("a.js", "a "));
}

// The clamp of maxBytes: a request cannot raise the cap above the operation's
// limit.
TEST(ScanCapTest, MaxBytesAboveTheLimitBehavesAsTheLimit) {
  // 16777216 is 16 * 1024 * 1024, the limit for grep and strip. The file of exactly that size must
  // be read and the one a byte longer refused. For hash the file is one byte over 64 MiB.
  const std::string exact16MiB(16777216, 'a');
  TempWorkspace ws({tempFile("16MiB.txt", exact16MiB),
                    tempFile("16MiB-and-1.txt", exact16MiB + "a"),
                    tempFile("64MiB-and-1.txt", std::string(67108865, 'a'))});
  JsonObject grepExtra;
  grepExtra.set("needles", strings({"b"}));
  // The one being shifted must be 64 bits wide, since shifting a 32-bit int by 40 is undefined.
  // The needle "b" is absent from a file of only "a", so an empty match list without a reason
  // means the file was searched to the end.
  grepExtra.set("maxBytes", uint64_t{1} << 40);
  JsonObject hashExtra;
  hashExtra.set("maxBytes", uint64_t{1} << 40);
  JsonObject stripExtra;
  // The largest value the field can hold. It must act as the limit too, and not wrap round to a
  // small cap or fail to parse.
  stripExtra.set("maxBytes", UINT64_MAX);
  const std::vector<Case> cases = {
      {"grep", request("grep", ws.root(), {"16MiB.txt", "16MiB-and-1.txt"}, grepExtra),
       okLine({grepEntry("16MiB.txt", "[]", 16777216),
               grepEntry("16MiB-and-1.txt", "[]", 0, "too-large")}),
       0},
      {"hash", request("hash", ws.root(), {"64MiB-and-1.txt"}, hashExtra),
       okLine({hashEntry("64MiB-and-1.txt", -1, nullptr, 67108865, "too-large")}), 0},
      {"strip", request("strip", ws.root(), {"16MiB.txt", "16MiB-and-1.txt"}, stripExtra),
       okLine(
           {strippedEntry("16MiB.txt", exact16MiB), refusedEntry("16MiB-and-1.txt", "too-large")}),
       0},
  };
  // runCases does not fit here because it compares raw output, and the hash answer contains a time
  // that differs from run to run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeloRun run = runPelo(c.in);
    // The modification time is whatever the clock said when the fixture was made.
    Result<JsonValue> parsed = parseJson(run.out);
    ASSERT_TRUE(parsed.ok()) << run.out.substr(0, 300);
    JsonValue result = std::move(parsed).value();
    // The time is replaced by -1, the value in the expected line, and the answer is written out
    // again for the comparison. Only hash entries have this member; the test for null keeps it
    // from being added to grep and strip entries, which would then no longer match.
    for (JsonValue& entry : result.asObject().find("files")->asArray()) {
      if (entry.get("mtimeMs") != nullptr) entry.asObject().set("mtimeMs", -1);
    }
    EXPECT_EQ(toJson(result), c.line);
    EXPECT_EQ(run.exitStatus, c.status);
  }
}

}  // namespace
}  // namespace pelo::native
