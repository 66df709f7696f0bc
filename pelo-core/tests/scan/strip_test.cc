// The strip operation through the real executable, on real temporary
// workspaces with real links.
#include "scan/strip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/run_pelo.h"
#include "support/temp_workspace.h"

namespace pelo::scan {
namespace {

using testing::PeloRun;
using testing::runPelo;
using testing::tempDir;
using testing::TempEntry;
using testing::tempFile;
using testing::tempLink;
using testing::TempWorkspace;

// Builds the request text. The optional members come in by value, so the object of the caller
// stays as it was and can be used again.
std::string stripRequest(const std::string& root, const std::vector<std::string>& files,
                         JsonObject extra = {}) {
  extra.set("op", "strip");
  extra.set("root", root);
  JsonArray list(files.begin(), files.end());
  extra.set("files", std::move(list));
  return toJson(JsonValue(std::move(extra)));
}

// The entry of a served file: it has the text and no reason, even when the text is empty.
JsonValue stripped(const std::string& path, const std::string& text) {
  JsonObject entry;
  entry.set("path", path);
  entry.set("stripped", text);
  return entry;
}

// The entry of a file that was not served: a reason takes the place of the text.
JsonValue refused(const std::string& path, const char* reason) {
  JsonObject entry;
  entry.set("path", path);
  entry.set("reason", reason);
  return entry;
}

// The complete answer of a request that was carried out. Answers are compared as whole lines of
// JSON, so an additional member would fail the test too.
std::string successLine(JsonArray files) {
  JsonObject result;
  result.set("files", std::move(files));
  result.set("ok", true);
  result.set("protocol", 1);
  return toJson(JsonValue(std::move(result)));
}

// The answer when the request as a whole is rejected; it has no "files" member.
std::string errorLine(const char* code, const std::string& message) {
  JsonObject error;
  error.set("code", code);
  error.set("message", message);
  JsonObject result;
  result.set("error", std::move(error));
  result.set("ok", false);
  result.set("protocol", 1);
  return toJson(JsonValue(std::move(result)));
}

// Expects one line on standard output and nothing on standard error, for rejected requests as
// well. The ASSERT protects lines[0] and leaves just this helper; the calling test goes on.
void expectAnswer(const PeloRun& run, const std::string& line, int status) {
  std::vector<std::string> lines = run.lines();
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_EQ(lines[0], line);
  EXPECT_EQ(run.exitStatus, status);
  EXPECT_EQ(run.err, "");
}

// Each requested path gets its own entry, repeated paths included. Refused files do not fail the
// request: the exit status is still 0.
TEST(StripTest, EntriesInRequestOrder) {
  // The line comment leaves its line feed, while the block comment takes its own away, so "let"
  // starts the second line. The openers in the string and in the regex class stay.
  const std::string source =
      "const u = \"http://x/*y*/\"; // note\n/* block\n */let r = /[/*]/g;\n";
  const std::string sourceStripped = "const u = \"http://x/*y*/\"; \nlet r = /[/*]/g;\n";
  // The cap is inclusive: "x // " has 5 bytes, so 95 more make exactly 100 and pass, and 96 more
  // make 101 and are refused.
  const uint64_t cap = 100;
  // The paths starting with "../" lie beside the root. outside.js really exists, so its refusal
  // cannot come from an absent file.
  TempWorkspace ws({
      tempFile("src/a.ts", source),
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
  });
  JsonObject extra;
  extra.set("maxBytes", cap);
  // Spelling matters here: "./src/a.ts" is an invalid path, but the double slash in "src//a.ts" is
  // accepted and echoed. A link that stays inside the root is followed, one that leaves it is an
  // escape, and one without a target counts as missing.
  const std::vector<std::string> files = {"src/a.ts",   "plain.js",  "empty.js",    "bad.js",
                                          "cap.js",     "over.js",   "dir.js",      "missing.js",
                                          "inside.js",  "escape.js", "dangling.js", "../outside.js",
                                          "./src/a.ts", "src//a.ts", "src/a.ts"};
  expectAnswer(runPelo(stripRequest(ws.root(), files, extra)),
               successLine({
                   stripped("src/a.ts", sourceStripped),
                   stripped("plain.js", "export const a = 1;\r\n"),
                   stripped("empty.js", ""),
                   stripped("bad.js", "a = '\xef\xbf\xbd\xef\xbf\xbd'; \n"),
                   stripped("cap.js", "x "),
                   refused("over.js", "too-large"),
                   refused("dir.js", "not-file"),
                   refused("missing.js", "missing"),
                   stripped("inside.js", sourceStripped),
                   refused("escape.js", "symlink-escape"),
                   refused("dangling.js", "missing"),
                   refused("../outside.js", "invalid-path"),
                   refused("./src/a.ts", "invalid-path"),
                   stripped("src//a.ts", sourceStripped),
                   stripped("src/a.ts", sourceStripped),
               }),
               0);
}

TEST(StripTest, RequestChecks) {
  TempWorkspace ws({tempFile("a.js", "a // b")});
  // One file above the limit. The name exists in the workspace, so the count alone can be the
  // cause of the error.
  const std::vector<std::string> tooMany(MAX_STRIP_FILES + 1, "a.js");
  struct Case {
    const char* name;
    std::string request;
    std::string line;
  };
  // Columns count from 1 and point at the last character read. The request without files is 25
  // characters long, and column 25 is its closing brace; for threads, column 48 is the last digit
  // of -1. The root given as 5 is reported before the absence of files is noticed.
  const Case cases[] = {
      {"more than 50000 files", stripRequest(ws.root(), tooMany),
       errorLine("bad-request", "too many files: 50001 > 50000")},
      {"file count is checked before the root", stripRequest(ws.root() + "/none", tooMany),
       errorLine("bad-request", "too many files: 50001 > 50000")},
      {"root that does not exist", stripRequest(ws.root() + "/none", {"a.js"}),
       errorLine("root-unavailable", "cannot resolve root: " + ws.root() + "/none")},
      {"files missing", "{\"op\":\"strip\",\"root\":\"r\"}",
       errorLine("bad-request",
                 "invalid strip request: missing field `files` at line 1 column 25")},
      {"threads of the wrong type", "{\"op\":\"strip\",\"root\":\"r\",\"files\":[],\"threads\":-1}",
       errorLine("bad-request",
                 "invalid strip request: invalid value: integer `-1`, expected usize at line 1 "
                 "column 48")},
      {"root of the wrong type", "{\"op\":\"strip\",\"root\":5}",
       errorLine("bad-request",
                 "invalid strip request: invalid type: integer `5`, expected a string at line 1 "
                 "column 22")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectAnswer(runPelo(c.request), c.line, 2);
  }
}

// Exactly the permitted number of files. Just the first and last exist, which keeps the run cheap
// and still shows that the order holds over the whole list.
TEST(StripTest, FiftyThousandFilesAreServed) {
  TempWorkspace ws({tempFile("a.js", "a /* b */")});
  std::vector<std::string> files(MAX_STRIP_FILES, "missing.js");
  files.front() = "a.js";
  files.back() = "a.js";
  PeloRun run = runPelo(stripRequest(ws.root(), files));
  // The output holds 50,000 entries, so a failure prints no more than its first 300 characters.
  ASSERT_EQ(run.exitStatus, 0) << run.out.substr(0, 300);
  std::vector<std::string> lines = run.lines();
  ASSERT_EQ(lines.size(), 1u);
  Result<JsonValue> parsed = parseJson(lines[0]);
  ASSERT_TRUE(parsed.ok());
  const JsonArray& entries = parsed->get("files")->asArray();
  // front, back and the index 1 below need a list that is not empty.
  ASSERT_EQ(entries.size(), MAX_STRIP_FILES);
  EXPECT_EQ(entries.front(), stripped("a.js", "a "));
  EXPECT_EQ(entries[1], refused("missing.js", "missing"));
  EXPECT_EQ(entries.back(), stripped("a.js", "a "));
}

// Even the largest possible maxBytes does not lift the limit: a file of MAX_STRIP_BYTES passes and
// one byte more is too large.
TEST(StripTest, CapIsClampedTo16MiB) {
  const std::string exact(MAX_STRIP_BYTES, 'a');
  TempWorkspace ws({tempFile("exact.js", exact), tempFile("over.js", exact + "a")});
  JsonObject extra;
  extra.set("maxBytes", UINT64_MAX);
  expectAnswer(runPelo(stripRequest(ws.root(), {"exact.js", "over.js"}, extra)),
               successLine({stripped("exact.js", exact), refused("over.js", "too-large")}), 0);
}

TEST(StripTest, ThreadSettingsGiveTheSameAnswer) {
  // Files of very different sizes, so workers finish out of order.
  std::vector<TempEntry> entries;
  std::vector<std::string> files;
  JsonArray expected;
  for (int i = 0; i < 40; ++i) {
    std::string name = "f" + std::to_string(i) + ".js";
    // Sizes go from 1 to 240,001 bytes and start over every seven files, so a tiny file follows
    // right after the largest.
    std::string body(static_cast<size_t>((i % 7) * 40000 + 1), 'x');
    entries.push_back(tempFile(name, body + " // " + std::to_string(i)));
    files.push_back(name);
    // The space before the comment is code and stays.
    expected.push_back(stripped(name, body + " "));
  }
  TempWorkspace ws(entries);
  // 0, a small number and far more threads than the 40 files must all give the same line, in
  // request order.
  for (uint64_t threads : {0, 3, 1000}) {
    SCOPED_TRACE(threads);
    JsonObject extra;
    extra.set("threads", threads);
    expectAnswer(runPelo(stripRequest(ws.root(), files, extra)), successLine(expected), 0);
  }
}

// The root may be a link or a relative path. Escapes are judged by where the root really lies, so
// a.js is served through the link and up.js is still refused. The answer does not name the root,
// which lets both runs share one expected line.
TEST(StripTest, RootThroughALinkAndAsARelativePath) {
  TempWorkspace ws({tempFile("a.js", "a // b"), tempLink("../via", "root"),
                    tempFile("../outside.js", "x"), tempLink("up.js", "../outside.js")});
  const std::string line =
      successLine({stripped("a.js", "a "), refused("up.js", "symlink-escape")});
  expectAnswer(runPelo(stripRequest(ws.base() + "/via", {"a.js", "up.js"})), line, 0);
  // The relative root "root" is resolved against the working directory of the process, so that has
  // to be the directory holding it.
  testing::PeloOptions inBase;
  inBase.workingDirectory = ws.base();
  expectAnswer(runPelo(stripRequest("root", {"a.js", "up.js"}), inBase), line, 0);
}

}  // namespace
}  // namespace pelo::scan
