// The strip answer is written while the files are read: through the built
// executable, its line must be byte for byte the answer built whole, in both
// protocols, whatever the entries (refusals, escapes, a file larger than the
// writer's chunks and the kept buffers, an empty list).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/result_lines.h"
#include "support/run_pelo.h"
#include "support/temp_workspace.h"

namespace pelo::native {
namespace {

using testing::PeloOptions;
using testing::PeloRun;
using testing::runPelo;
using testing::tempDir;
using testing::TempEntry;
using testing::tempFile;
using testing::tempLink;
using testing::TempWorkspace;

struct File {
  std::string path;
  // The stripped text, or the refusal's reason when `reason` is set.
  std::string text;
  const char* reason = nullptr;
};

JsonObject entryOf(const File& f) {
  JsonObject entry;
  entry.set("path", f.path);
  if (f.reason != nullptr) {
    entry.set("reason", f.reason);
  } else {
    entry.set("stripped", f.text);
  }
  return entry;
}

// The protocol-1 answer built whole, as the writer writes any JsonValue.
JsonObject wholeAnswer(const std::vector<File>& files) {
  JsonArray entries;
  for (const File& f : files) entries.emplace_back(entryOf(f));
  JsonObject answer;
  answer.set("files", std::move(entries));
  answer.set("ok", true);
  answer.set("protocol", 1);
  return answer;
}

JsonObject stripBody(const std::string& root, const std::vector<File>& files, uint64_t threads) {
  JsonArray paths;
  for (const File& f : files) paths.emplace_back(f.path);
  JsonObject body;
  body.set("root", root);
  body.set("files", std::move(paths));
  body.set("threads", threads);
  return body;
}

TEST(StripStreamEndToEndTest, TheStreamedLineIsTheAnswerBuiltWhole) {
  // Every byte that the writer escapes, and text that it copies as it is (no
  // comment: the lexer leaves it whole).
  std::string escapes = "q\" b\\ \b\f\n\r\t";
  for (int c = 1; c < 0x20; ++c) escapes += static_cast<char>(c);
  escapes += "\x7f \xc3\xa9 \xf0\x9f\x98\x80 </script>";
  // Larger than the writer's 1 MiB pieces and the 4 MiB a worker keeps, with
  // a comment only at its end.
  std::string large;
  while (large.size() < (size_t{5} << 20)) large += "let a = \"x\\ty\"; /* c */ b\n";
  TempWorkspace ws({
      tempFile("a.js", "a /* b */ + c // d\n"),
      tempFile("escapes.js", escapes),
      tempFile("bad.js", "x = '\xff'"),
      tempFile("empty.js", ""),
      tempFile("large.js", large),
      tempDir("dir.js"),
      tempFile("../outside.js", "o"),
      tempLink("escape.js", "../outside.js"),
  });
  // The stripped text of large.js: each line loses " /* c */" but keeps a
  // space where the comment was.
  std::string largeText;
  {
    const std::string line = "let a = \"x\\ty\"; /* c */ b\n";
    const std::string strippedLine = "let a = \"x\\ty\";  b\n";
    for (size_t i = 0; i < large.size(); i += line.size()) largeText += strippedLine;
  }
  const File a{"a.js", "a  + c \n"};
  const File esc{"escapes.js", escapes};
  const File bad{"bad.js", "x = '\xef\xbf\xbd'"};
  const File empty{"empty.js", ""};
  const File big{"large.js", largeText};
  const File dir{"dir.js", "", "not-file"};
  const File missing{"missing.js", "", "missing"};
  const File escape{"escape.js", "", "symlink-escape"};
  const File invalid{"../outside.js", "", "invalid-path"};
  struct Case {
    const char* name;
    std::vector<File> files;
    uint64_t threads;
  };
  const std::vector<Case> cases = {
      {"every kind of entry, one worker",
       {a, esc, bad, empty, big, dir, missing, escape, invalid, a},
       1},
      {"every kind of entry, four workers",
       {big, a, esc, missing, bad, big, empty, dir, escape, invalid, a, big},
       4},
      {"only refusals", {missing, dir, invalid}, 2},
      {"the large file alone", {big}, 2},
      {"an empty list", {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonObject whole = wholeAnswer(c.files);
    {
      SCOPED_TRACE("protocol 1");
      JsonObject request = stripBody(ws.root(), c.files, c.threads);
      request.set("op", "strip");
      PeloRun run = runPelo(toJson(JsonValue(request)) + "\n");
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(run.out == toJson(JsonValue(whole)) + "\n")
          << "the line differs from the answer built whole; it begins "
          << run.out.substr(0, 200);
    }
    {
      SCOPED_TRACE("protocol 2");
      JsonObject request;
      request.set("v", 2);
      request.set("requestId", "r-7");
      request.set("candidateId", "c-\"1\"");  // echoed through the writer
      request.set("snapshotId", 3);
      request.set("action", "strip");
      request.set("payload", stripBody(ws.root(), c.files, c.threads));
      PeloRun run = runPelo(toJson(JsonValue(request)) + "\n", PeloOptions{});
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(run.err, "");
      // The elapsed time is the one member the test cannot know: read it
      // from the answer and build the rest around it.
      Result<JsonValue> parsed = parseJson(run.out);
      ASSERT_TRUE(parsed.ok()) << run.out.substr(0, 200);
      const JsonValue* payload = parsed->get("payload");
      ASSERT_TRUE(payload != nullptr && payload->get("elapsedMs") != nullptr);
      ASSERT_TRUE(payload->get("elapsedMs")->isUnsigned());
      JsonObject wholePayload = whole;
      wholePayload.erase("protocol");
      wholePayload.set("elapsedMs", payload->get("elapsedMs")->asUnsigned());
      const std::string expected =
          R"({"candidateId":"c-\"1\"","ok":true,"payload":)" +
          toJson(JsonValue(std::move(wholePayload))) +
          R"(,"projectId":null,"requestId":"r-7","snapshotId":3,"status":"ok",)"
          R"("type":"result","v":2})"
          "\n";
      EXPECT_TRUE(run.out == expected)
          << "the line differs from the envelope built whole; it begins "
          << run.out.substr(0, 200);
    }
  }
}

// Request-level failures are known before anything is streamed: one error
// line in each protocol, as for any other operation.
TEST(StripStreamEndToEndTest, RequestLevelFailuresStreamNothing) {
  TempWorkspace ws({tempFile("a.js", "a")});
  const std::string missingRoot = ws.root() + "/none";
  JsonObject protocol1;
  protocol1.set("op", "strip");
  protocol1.set("root", missingRoot);
  protocol1.set("files", JsonArray{JsonValue("a.js")});
  JsonObject payload = protocol1;
  payload.erase("op");
  JsonObject protocol2 = testing::protocol2Request("strip", payload);
  struct Case {
    const char* name;
    JsonObject request;
    std::string line;
  };
  const Case cases[] = {
      {"protocol 1", protocol1,
       R"({"error":{"code":"root-unavailable","message":"cannot resolve root: )" + missingRoot +
           R"("},"ok":false,"protocol":1})"},
      {"protocol 2", protocol2,
       R"({"candidateId":"c1","error":{"code":"startup","message":"cannot resolve root: )" +
           missingRoot +
           R"("},"ok":false,"payload":null,"projectId":null,"requestId":"r1","snapshotId":null,)"
           R"("status":"infra-failure","type":"result","v":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeloRun run = runPelo(toJson(JsonValue(c.request)) + "\n");
    EXPECT_EQ(run.out, c.line + "\n");
    EXPECT_EQ(run.exitStatus, 2);
  }
}

}  // namespace
}  // namespace pelo::native
