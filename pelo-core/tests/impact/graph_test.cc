/*
 * Checks the dependency graph from the bottom up: PathTable gives each text a dense id,
 * normalizeSpecifierPath and specifierCandidates turn an import into paths to try,
 * resolveSpecifier looks for these among the known nodes, and GraphBuilder combines the steps into
 * importer, test and unresolved indexes. Specifiers are resolved in build(), once the node set is
 * complete. An id means something only together with the table that issued it.
 */
#include "impact/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace pelo::impact {
namespace {

// Ids follow the order of the list, starting at 0, because intern numbers new texts as they come.
PathTable tableOf(std::initializer_list<std::string_view> paths) {
  PathTable t;
  for (std::string_view p : paths)
    (void)t.intern(p);
  return t;
}

TEST(PathTableTest, InternsOnceAndKeepsTextsStableWhileGrowing) {
  PathTable t;
  EXPECT_EQ(t.find("a"), NO_PATH);
  std::vector<std::string> texts;
  std::vector<std::string_view> views;
  // Enough texts to grow the slot array many times and to fill several
  // storage blocks, so that moved slots or texts would show.
  for (int i = 0; i < 60000; ++i) {
    texts.push_back("src/dir" + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".ts");
    EXPECT_EQ(t.intern(texts.back()), static_cast<uint32_t>(i));
    views.push_back(t.text(static_cast<uint32_t>(i)));
  }
  // An empty text is an ordinary entry with an id of its own, distinct from the NO_PATH that find
  // returns for an unknown text.
  EXPECT_EQ(t.intern(""), 60000u);
  EXPECT_EQ(t.find(""), 60000u);
  EXPECT_EQ(t.size(), 60001u);
  for (int i = 0; i < 60000; i += 997) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(t.intern(texts[i]), static_cast<uint32_t>(i));
    EXPECT_EQ(t.find(texts[i]), static_cast<uint32_t>(i));
    EXPECT_EQ(views[i], texts[i]);
    // Equal pointers show that the text stayed in place; equal characters alone could come from a
    // copy.
    EXPECT_EQ(views[i].data(), t.text(static_cast<uint32_t>(i)).data());
  }
  EXPECT_EQ(t.find("src/dir0/file-0.t"), NO_PATH);
  std::string big(3 << 20, 'x');  // larger than a storage block
  uint32_t bigId = t.intern(big);
  EXPECT_EQ(t.text(bigId), big);
  EXPECT_EQ(views[5], texts[5]);
}

// The order is the texts' byte order whatever their first 16 bytes share:
// texts that tie there, prefixes of each other, bytes above 0x7f (which
// order above ASCII) and NUL bytes (which the zero padding must not confuse
// with a shorter text).
TEST(PathTableTest, IdsInTextOrderAreInByteOrder) {
  // packages/app/src is exactly 16 bytes, so the longer texts that start with it tie there. The
  // one-byte a, padded with 15 zeros, equals the 16-byte text of a and 15 NULs, and only the
  // length can order them. Texts with NULs give their length, since a plain literal would end at
  // the first one.
  const std::vector<std::string> texts = {
      "packages/app/src/b.ts",
      "packages/app/src/a.ts",
      "packages/app/src/a.tsx",
      "packages/app/src/",
      "packages/app/src",
      "packages/app/sr\xc3\xa9.ts",
      "packages/app/sr~",
      "b",
      "a",
      "",
      std::string("a\0", 2),
      std::string("a\0b", 3),
      std::string("a\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16),
      std::string("a\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 17),
      "\xff",
      "a/b/c/d/e/f/g/h/i",
      "a/b/c/d/e/f/g/h/",
  };
  PathTable table;
  for (const std::string& text : texts)
    table.intern(text);
  std::vector<std::string> expected = texts;
  // std::string compares its characters as unsigned bytes, so \xff sorts last here and the plain
  // sort can serve as the reference.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got;
  for (uint32_t id : table.idsInTextOrder())
    got.emplace_back(table.text(id));
  EXPECT_EQ(got, expected);
}

TEST(NormalizeSpecifierPathTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // In a/../../x the first .. removes a and the second finds nothing to remove, so the result is
  // nullopt although x follows. Empty and . segments drop out, while names such as ... and ..a are
  // kept as they are.
  const Case cases[] = {
      {"src/m/./a/../b//c", "src/m/b/c"},
      {"a/..", ""},
      {"", ""},
      {"/x/", "x"},
      {".../..a/.a/a..b", ".../..a/.a/a..b"},
      {"..", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/b/../../c", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalizeSpecifierPath(c.text), c.expected);
  }
}

TEST(ResolveSpecifierTest, CandidatesInOrder) {
  std::vector<std::string> c = specifierCandidates("src/app/util");
  // One base, 11 extensions and 11 index files make 23: the extensions take places 1 to 11 and the
  // index files 12 to 22, each run going from .js to .svelte.
  ASSERT_EQ(c.size(), 23u);
  EXPECT_EQ(c[0], "src/app/util");
  EXPECT_EQ(c[1], "src/app/util.js");
  EXPECT_EQ(c[4], "src/app/util.ts");
  EXPECT_EQ(c[11], "src/app/util.svelte");
  EXPECT_EQ(c[12], "src/app/util/index.js");
  EXPECT_EQ(c[22], "src/app/util/index.svelte");
  EXPECT_EQ(std::set<std::string>(c.begin(), c.end()).size(), 23u);
}

TEST(ResolveSpecifierTest, Table) {
  using Kind = Resolution::Kind;
  PathTable nodes =
      tableOf({"src/app/util.ts", "src/a.js", "src/a.ts", "src/lib/index.tsx", "shared/util.mjs",
               "react-dom", "x.json", "src/b/c.cts", "src/.env", "d/index.ts", "e/index.svelte",
               "e/index.js", "e.vue", "f.ts", "f.ts.js", ".ts"});
  SpecifierIndex index(nodes);
  struct Case {
    const char* from;
    const char* to;
    Kind kind;
    const char* target;  // Resolved: the target; Unresolved: the base, or "" for none
  };
  // Relative specifiers start at the importer's directory: from src/m.ts, ./a/../b//c becomes
  // src/b/c and then matches src/b/c.cts. A leading slash means the root, and a leading dot is
  // enough to be relative, so .env from src/y.ts finds src/.env. From a.ts, ./ has the empty base,
  // whose candidate .ts is a node here.
  const Case cases[] = {
      {"src/app/main.ts", "./util", Kind::Resolved, "src/app/util.ts"},
      {"src/app/main.ts", "./util.ts", Kind::Resolved, "src/app/util.ts"},
      // The extension order decides, not the importer's own extension.
      {"src/b.ts", "./a", Kind::Resolved, "src/a.js"},
      {"src/x.ts", "./lib", Kind::Resolved, "src/lib/index.tsx"},
      {"src/deep/x.ts", "../lib/index", Kind::Resolved, "src/lib/index.tsx"},
      {"src/m.ts", "./a/../b//c", Kind::Resolved, "src/b/c.cts"},
      {"main.ts", "./x", Kind::Resolved, "x.json"},
      {"any/where.ts", "/shared/util", Kind::Resolved, "shared/util.mjs"},
      {"src/y.ts", ".env", Kind::Resolved, "src/.env"},
      {"src/y.ts", "react-dom", Kind::Resolved, "react-dom"},
      // A bare specifier is never tried with extensions.
      {"src/y.ts", "shared/util", Kind::Ignored, ""},
      {"src/y.ts", "react", Kind::Ignored, ""},
      {"a.ts", "./d/index", Kind::Resolved, "d/index.ts"},
      {"a.ts", "./d", Kind::Resolved, "d/index.ts"},
      // Every plain extension comes before every index file.
      {"a.ts", "./e", Kind::Resolved, "e.vue"},
      {"a.ts", "./e/index", Kind::Resolved, "e/index.js"},
      // The base itself comes first.
      {"a.ts", "./f.ts", Kind::Resolved, "f.ts"},
      {"a.ts", "./f", Kind::Resolved, "f.ts"},
      {"a.ts", "./", Kind::Resolved, ".ts"},
      {"src/y.ts", "./missing", Kind::Unresolved, "src/missing"},
      {"main.ts", "./nope", Kind::Unresolved, "nope"},
      {"src/y.ts", "../../x", Kind::Unresolved, ""},
      {"src/y.ts", "/../x", Kind::Unresolved, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " imports " + c.to);
    Resolution r = resolveSpecifier(c.from, c.to, index);
    ASSERT_EQ(r.kind, c.kind);
    if (c.kind == Kind::Resolved) {
      EXPECT_EQ(nodes.text(r.target), c.target);
    } else if (c.kind == Kind::Unresolved && *c.target == '\0') {
      EXPECT_FALSE(r.base.has_value());
      EXPECT_TRUE(r.candidates().empty());
    } else if (c.kind == Kind::Unresolved) {
      EXPECT_EQ(r.base, c.target);
      EXPECT_EQ(r.candidates(), specifierCandidates(c.target));
    }
  }
  // Nothing resolves against an empty node set.
  PathTable empty;
  SpecifierIndex none(empty);
  EXPECT_EQ(resolveSpecifier("a.ts", "./b", none).kind, Kind::Unresolved);
  // A bare name that matches no node is ignored rather than reported as unresolved.
  EXPECT_EQ(resolveSpecifier("a.ts", "b", none).kind, Kind::Ignored);
}

std::vector<std::string> texts(const DependencyGraph& g, std::span<const uint32_t> ids) {
  std::vector<std::string> out;
  for (uint32_t id : ids)
    out.emplace_back(g.paths.text(id));
  return out;
}

TEST(GraphBuilderTest, BuildsTheIndexes) {
  GraphBuilder b;
  // An edge goes to the uncertain list when its specifier is empty, a template or a glob, when its
  // third field is dynamic, or when its last field is true. A require edge is resolved like one
  // with no third field.
  const Edge edges[] = {
      {"src/a.ts", "./util", std::nullopt, false},
      {"src/b.ts", "./util", std::nullopt, false},
      {"src/a.ts", "./util", std::nullopt, false},              // listed twice: appended twice
      {"src/c.ts", "./pages/${name}.ts", std::nullopt, false},  // template: uncertain
      {"src/c.ts", "./pages/*.ts", std::nullopt, false},
      {"src/d.ts", "", std::nullopt, false},
      {"src/e.ts", "./util", "dynamic", false},
      {"src/f.ts", "./util", std::nullopt, true},
      {"src/g.ts", "./util", "require", false},
      {"src/run.test.ts", "node:child_process", std::nullopt, false},
      {"src/run.ts", "child_process", std::nullopt, false},  // not a test path
      {"src/h.ts", "./missing", std::nullopt, false},
      {"src/i.ts", "../missing", std::nullopt, false},
      {"src/j.ts", "../../above", std::nullopt, false},
      {"src/k.ts", "react", std::nullopt, false},
  };
  for (const Edge& e : edges)
    b.addEdge(e);
  b.addTestsEntry({"src/db.ts", {"a.test.ts"}});
  b.addTestsEntry({"src/db.ts", {"b.test.ts", "a.test.ts"}});
  b.addTestsEntry({"src/solo.ts", {}});
  b.addPath("src/util.ts");
  b.addPath("src/a.ts");
  // The to side of an edge never enters the node set: util.ts is a node only
  // because it is listed.
  EXPECT_EQ(b.nodeCount(), 18u);
  DependencyGraph g = std::move(b).build();
  // The 18 are 13 distinct from paths, src/db.ts and src/solo.ts, two tests, and src/util.ts.
  ASSERT_EQ(g.nodeCount, 18u);
  EXPECT_EQ(g.paths.find("./util"), NO_PATH);
  EXPECT_EQ(g.paths.find("react"), NO_PATH);

  uint32_t util = g.paths.find("src/util.ts");
  EXPECT_EQ(texts(g, g.importers.of(util)),
            (std::vector<std::string>{"src/a.ts", "src/b.ts", "src/a.ts", "src/g.ts"}));
  EXPECT_EQ(texts(g, g.uncertainImporters),
            (std::vector<std::string>{"src/c.ts", "src/c.ts", "src/d.ts", "src/e.ts", "src/f.ts"}));
  EXPECT_EQ(texts(g, g.spawningTests), std::vector<std::string>{"src/run.test.ts"});

  // Only h, i and j remain: react and child_process are bare names without a node, so they leave
  // no entry.
  ASSERT_EQ(g.unresolved.size(), 3u);
  EXPECT_EQ(g.paths.text(g.unresolved[0].from), "src/h.ts");
  // Base ids belong to unresolvedBases, not to paths; reading them from the other table would mix
  // up two numberings.
  EXPECT_EQ(g.unresolvedBases.text(g.unresolved[0].base), "src/missing");
  EXPECT_EQ(g.paths.text(g.unresolved[1].from), "src/i.ts");
  EXPECT_EQ(g.unresolvedBases.text(g.unresolved[1].base), "missing");
  EXPECT_EQ(g.unresolved[2].base, NO_PATH);  // climbed above the root

  std::set<std::string> indexed;
  for (uint32_t id = 0; id < g.nodeCount; ++id) {
    if (g.isIndexed(id)) indexed.emplace(g.paths.text(id));
  }
  // Every from, every resolved target and every sourceFile; not the tests.
  EXPECT_EQ(indexed, (std::set<std::string>{
                         "src/a.ts", "src/b.ts", "src/c.ts", "src/d.ts", "src/e.ts", "src/f.ts",
                         "src/g.ts", "src/run.test.ts", "src/run.ts", "src/h.ts", "src/i.ts",
                         "src/j.ts", "src/k.ts", "src/util.ts", "src/db.ts", "src/solo.ts"}));

  // Both entries of src/db.ts count, each test once.
  std::vector<std::string> dbTests = texts(g, g.testsBySource.of(g.paths.find("src/db.ts")));
  // Sorted first because this check does not fix the order of tests merged from two entries.
  std::sort(dbTests.begin(), dbTests.end());
  EXPECT_EQ(dbTests, (std::vector<std::string>{"a.test.ts", "b.test.ts"}));
  EXPECT_TRUE(g.isMappedTest(g.paths.find("a.test.ts")));
  EXPECT_TRUE(g.isMappedTest(g.paths.find("b.test.ts")));
  EXPECT_FALSE(g.isMappedTest(g.paths.find("src/db.ts")));
  // NO_PATH is accepted as input, so the result of a failed find can be passed on directly.
  EXPECT_FALSE(g.isMappedTest(NO_PATH));
}

TEST(GraphBuilderTest, SpecifiersResolveAgainstTheWholeNodeSet) {
  // The target is listed after the edge that imports it.
  GraphBuilder b;
  b.addEdge({"a.ts", "./b.ts", std::nullopt, false});
  DependencyGraph alone = std::move(b).build();
  EXPECT_EQ(alone.nodeCount, 1u);
  EXPECT_EQ(alone.unresolved.size(), 1u);

  GraphBuilder c;
  // At this call b.ts is not a node yet; the edge resolves because build() looks it up after
  // addPath.
  c.addEdge({"a.ts", "./b.ts", std::nullopt, false});
  c.addPath("b.ts");
  DependencyGraph g = std::move(c).build();
  EXPECT_TRUE(g.unresolved.empty());
  EXPECT_EQ(texts(g, g.importers.of(g.paths.find("b.ts"))), std::vector<std::string>{"a.ts"});
}

}  // namespace
}  // namespace pelo::impact
