/*
 * Pins down how impact requests and record files are read from JSON, down to the error text. Some
 * tests hand request bodies straight to decodeRecord, where a record may be an object or a
 * positional array and an error carries its line and column. Others go through loadRecordFile,
 * which passes decoded records one at a time to a callback and puts the file's path in front of an
 * error. Decoding messages are compared whole, so a change of wording or position in the decoder
 * breaks them.
 */
#include "impact/request.h"

#include <gtest/gtest.h>

#include "support/temp_workspace.h"

namespace pelo::impact {
namespace {

using testing::tempDir;
using testing::tempFile;
using testing::TempWorkspace;

TEST(ImpactRequestTest, DecodesObjectAndPositionalForms) {
  // The body leaves out `persist` and `changed` yet decodes, which fixes their defaults as true
  // and empty. `op` has no place in the 14-element positional form further down, and `extra` is no
  // part of an edge; both must be skipped rather than refused.
  Result<ImpactRequest> r = protocol::decodeRecord<ImpactRequest>(
      R"({"op":"impact","root":"w","projectId":"p","stateDir":"s",)"
      R"("edges":[["a.ts","./b"],["a.ts","./c",null],["a.ts","./d","dynamic",true],)"
      R"({"from":"x.ts","to":"y","kind":"require","extra":1}],)"
      R"("testsMap":[["src/db.ts"],{"sourceFile":"s.ts","tests":["t.test.ts"]}],"gc":true})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->root, "w");
  EXPECT_TRUE(r->persist);
  EXPECT_TRUE(r->gc);
  EXPECT_TRUE(r->changed.empty());
  EXPECT_FALSE(r->edgesPath.has_value());
  ASSERT_EQ(r->edges->size(), 4u);
  const std::vector<Edge>& e = *r->edges;
  EXPECT_EQ(e[0].to, "./b");
  EXPECT_FALSE(e[0].kind.has_value());
  EXPECT_FALSE(e[0].dynamic);
  EXPECT_FALSE(e[1].kind.has_value());
  EXPECT_EQ(e[2].kind, "dynamic");
  EXPECT_TRUE(e[2].dynamic);
  EXPECT_EQ(e[3].kind, "require");
  ASSERT_EQ(r->testsMap->size(), 2u);
  EXPECT_TRUE((*r->testsMap)[0].tests.empty());
  EXPECT_EQ((*r->testsMap)[1].tests, std::vector<std::string>{"t.test.ts"});

  // The whole request positionally: 14 elements in declaration order.
  Result<ImpactRequest> p = protocol::decodeRecord<ImpactRequest>(
      R"(["w","p","s",["c.ts"],null,"e.json",null,null,["f.ts"],false,"snap","pv","qv",true])");
  ASSERT_TRUE(p.ok()) << p.error().message;
  // Counting from 0, changed is element 3, edgesPath 5, persist 9, snapshotId 10 and policyVersion
  // 12. Moving or inserting a field changes what an existing positional request means, and these
  // checks catch it.
  EXPECT_EQ(p->changed, std::vector<std::string>{"c.ts"});
  EXPECT_EQ(p->edgesPath, "e.json");
  EXPECT_FALSE(p->persist);
  EXPECT_EQ(p->snapshotId, "snap");
  EXPECT_EQ(p->policyVersion, "qv");
}

TEST(ImpactRequestTest, DecodingMessages) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Columns count from 1 and point at the character where decoding gave up. In the first body
  // `stateDir` is known to be missing only at the closing brace, the 28th character; in the
  // second, the bracket that closes ["a"] is the 57th.
  const Case cases[] = {
      {R"({"root":"w","projectId":"p"})", "missing field `stateDir` at line 1 column 28"},
      {R"({"root":"w","projectId":"p","stateDir":"s","edges":[["a"]]})",
       "invalid length 1, expected struct Edge with 4 elements at line 1 column 57"},
      {R"({"root":"w","projectId":"p","stateDir":"s","edges":[[]]})",
       "invalid length 0, expected struct Edge with 4 elements at line 1 column 54"},
      {R"({"root":"w","projectId":"p","stateDir":"s","testsMap":[[]]})",
       "invalid length 0, expected struct TestsEntry with 2 elements at line 1 column 57"},
      {R"({"root":"w","projectId":"p","stateDir":"s","snapshotId":null})",
       "invalid type: null, expected a string at line 1 column 60"},
      {R"({"root":"w","projectId":"p","stateDir":"s","edges":["a.ts"]})",
       "invalid type: string \"a.ts\", expected struct Edge at line 1 column 58"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<ImpactRequest> r = protocol::decodeRecord<ImpactRequest>(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ImpactRequestTest, ProjectIdRule) {
  for (const char* good : {"web.app_2-x", "a", "A-Z.0_9"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(isValidProjectId(good));
  }
  // The id becomes part of file names such as checkpoint-web.json, so slash, backslash, colon and
  // space are refused. So are letters outside ASCII: c3 a9 in the fourth entry is one accented
  // letter in UTF-8.
  for (const char* bad : {"", "web/app", "web app", "caf\xc3\xa9", "a:b", "..\\x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isValidProjectId(bad));
  }
}

// Loads `content` as an edges file; "OK <count> <from>|<to>|..." or the error.
std::string loadEdges(const TempWorkspace& ws, const std::string& content) {
  std::string path = ws.path("edges.json");
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  std::string seen;
  size_t count = 0;
  Result<void> r = loadRecordFile<Edge>(platform::Env::system(), path, [&](const Edge& e) {
    ++count;
    // An absent kind prints as "-" and "|d" is added only for a dynamic edge, so a value carried
    // over from the record before would show in the text.
    seen += " " + e.from + "|" + e.to + "|" + e.kind.value_or("-") + (e.dynamic ? "|d" : "");
  });
  // Cutting off the path leaves ": " and the message, so the table does not depend on where the
  // workspace lies. Records seen before the error are dropped from the result.
  if (!r.ok()) return r.error().message.substr(path.size());
  return "OK " + std::to_string(count) + seen;
}

TEST(LoadRecordFileTest, EdgesFileForms) {
  TempWorkspace ws;
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // For the repeated `items` the count is 1, not 2: the callback must not be given records of a
  // list that is overridden later. Problems of form come without a position here, while syntax
  // errors keep theirs: `[] []` fails at column 4, where the second list starts.
  const Case cases[] = {
      {"array", R"([{"from":"a.ts","to":"./b"},["c.ts","./d"]])", "OK 2 a.ts|./b|- c.ts|./d|-"},
      {"items beside other members",
       " {\"version\":3,\"items\":[[\"a.ts\",\"x\",\"dynamic\",true]]}\n", "OK 1 a.ts|x|dynamic|d"},
      {"repeated items keeps the last", R"({"items":[["a","b"]],"items":[["c","d"]]})",
       "OK 1 c|d|-"},
      {"empty array", "[]", "OK 0"},
      // One record is reused for every element: what one element sets must
      // not show in the next.
      {"defaulted fields per element",
       R"([["a","x","dynamic",true],["c","d"],{"from":"e","to":"f","kind":"k"},{"to":"h","from":"g"}])",
       "OK 4 a|x|dynamic|d c|d|- e|f|k g|h|-"},
      {"array under another key", R"({"edges":[["a","b"]]})",
       ": invalid type: map, expected a sequence"},
      {"items is not a list", R"({"items":null})", ": invalid type: null, expected a sequence"},
      {"a number", "5", ": invalid type: integer `5`, expected a sequence"},
      {"short element", R"([["a.ts"]])",
       ": invalid length 1, expected struct Edge with 4 elements"},
      {"element neither object nor array", R"([true])",
       ": invalid type: boolean `true`, expected struct Edge"},
      {"missing to", R"([{"from":"a"}])", ": missing field `to`"},
      {"mistyped dynamic", R"([{"from":"a","to":"b","dynamic":"yes"}])",
       ": invalid type: string \"yes\", expected a boolean"},
      {"syntax error", "[\n  [\"a\",\"b\"],\n  [\"c\" \"d\"]\n]",
       ": expected `,` or `]` at line 3 column 8"},
      // The document is read whole before it is decoded: a syntax error
      // behind a decoding problem still decides the message.
      {"syntax error after a decoding problem", R"([["a"], [)",
       ": EOF while parsing a list at line 1 column 9"},
      {"syntax error beside items", R"({"items":[["a"]],"x":tru})",
       ": expected ident at line 1 column 25"},
      {"trailing text", R"([] [])", ": trailing characters at line 1 column 4"},
      {"invalid UTF-8 in a string", "[[\"a\xff\",\"b\"]]",
       ": invalid unicode code point at line 1 column 6"},
      {"empty file", "", ": EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadEdges(ws, c.content), c.expected);
  }
}

TEST(LoadRecordFileTest, TestsMapFileAndUnreadablePaths) {
  TempWorkspace ws{tempFile("map.json", R"({"items":[["s.ts",["t"]],{"sourceFile":"src/db.ts"}]})"),
                   tempDir("dir")};
  std::vector<TestsEntry> entries;
  Result<void> ok = loadRecordFile<TestsEntry>(platform::Env::system(), ws.path("map.json"),
                                               [&](const TestsEntry& e) { entries.push_back(e); });
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tests, std::vector<std::string>{"t"});
  EXPECT_EQ(entries[1].sourceFile, "src/db.ts");
  EXPECT_TRUE(entries[1].tests.empty());

  // Both a missing name and a directory must come back as an error and not as an empty list, which
  // a caller could not tell from a file holding [].
  for (const std::string& path : {ws.path("absent.json"), ws.path("dir")}) {
    SCOPED_TRACE(path);
    Result<void> r =
        loadRecordFile<TestsEntry>(platform::Env::system(), path, [](const TestsEntry&) {});
    ASSERT_FALSE(r.ok());
    // The path as given, then the system's text.
    EXPECT_EQ(r.error().message.rfind(path + ": ", 0), 0u) << r.error().message;
    EXPECT_GT(r.error().message.size(), path.size() + 2);
  }
}

}  // namespace
}  // namespace pelo::impact
