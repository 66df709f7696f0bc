/*
 * Runs detectChanges on pairs of stored and current path-to-digest entries and checks how it sorts
 * the differences into edits, additions, deletions and renames, and which reasons it adds. A
 * rename is a deleted path and an added path with equal digests; each path takes part in one pair
 * at most. Separate tests cover the order of renames and the file names that isConfigFile accepts.
 */
#include "impact/changes.h"

#include <gtest/gtest.h>

namespace pelo::impact {
namespace {

using Paths = std::vector<std::string>;

Paths strings(const std::vector<std::string_view>& views) {
  return Paths(views.begin(), views.end());
}

TEST(DetectChangesTest, Table) {
  struct Case {
    const char* name;
    store::StateEntries previous;
    std::optional<store::ColdReason> coldReason;
    store::StateEntries current;
    std::set<std::string> indexed;
    Paths modified, added, deleted, renamed;  // renamed as "from>to"
    Paths reasons;
    // Counts the current entries whose path and digest both match the previous state: one edit
    // among three files leaves 2, and so does one move.
    uint64_t cacheHits;
  };
  const store::StateEntries three = {{"src/a.ts", "d1"}, {"src/b.ts", "d2"}, {"src/c.ts", "d3"}};
  // Paths the graph is said to know. Changes within this set raise no unindexed-change reason,
  // which keeps such reasons out of the cases that use it.
  const std::set<std::string> all = {"src/a.ts", "src/b.ts", "src/c.ts", "lib/a.ts",
                                     "src/z.ts", "src/x.ts", "src/y.ts"};
  const Case cases[] = {
      {"first run", {}, std::nullopt, three, all, {}, {}, {}, {}, {"cold-state"}, 0},
      {"state refused by its versions",
       {},
       store::ColdReason::VersionChanged,
       three,
       all,
       {},
       {},
       {},
       {},
       {"cold-reason:version-changed", "cold-state"},
       0},
      {"nothing changed", three, std::nullopt, three, all, {}, {}, {}, {}, {}, 3},
      {"one edit",
       three,
       std::nullopt,
       {{"src/a.ts", "d1"}, {"src/b.ts", "d9"}, {"src/c.ts", "d3"}},
       all,
       {"src/b.ts"},
       {},
       {},
       {},
       {},
       2},
      {"moved unchanged",
       three,
       std::nullopt,
       {{"lib/a.ts", "d1"}, {"src/b.ts", "d2"}, {"src/c.ts", "d3"}},
       all,
       {},
       {},
       {},
       {"src/a.ts>lib/a.ts"},
       {},
       2},
      {"moved and changed is not a move",
       three,
       std::nullopt,
       {{"lib/a.ts", "d7"}, {"src/b.ts", "d2"}, {"src/c.ts", "d3"}},
       all,
       {},
       {"lib/a.ts"},
       {"src/a.ts"},
       {},
       {},
       2},
      {"two deletions with equal content and one addition",
       {{"src/x.ts", "same"}, {"src/y.ts", "same"}, {"src/c.ts", "d3"}},
       std::nullopt,
       {{"src/z.ts", "same"}, {"src/c.ts", "d3"}},
       all,
       {},
       {},
       {"src/y.ts"},
       {"src/x.ts>src/z.ts"},
       {},
       1},
      {"one deletion and two additions with its content",
       {{"src/c.ts", "same"}},
       std::nullopt,
       {{"src/x.ts", "same"}, {"src/y.ts", "same"}},
       all,
       {},
       {"src/y.ts"},
       {},
       {"src/c.ts>src/x.ts"},
       {},
       0},
      {"configuration and lock files",
       three,
       std::nullopt,
       {{"src/a.ts", "d1"},
        {"src/b.ts", "d2"},
        {"src/c.ts", "d3"},
        {"packages/web/package.json", "p"},
        {"tsconfig.base.json", "t"},
        {"vite.config.ts", "v"},
        {"vite.config", "w"}},
       {"packages/web/package.json", "tsconfig.base.json", "vite.config.ts", "vite.config"},
       {},
       {"packages/web/package.json", "tsconfig.base.json", "vite.config", "vite.config.ts"},
       {},
       {},
       {"config-change:packages/web/package.json", "config-change:tsconfig.base.json",
        "config-change:vite.config.ts"},
       3},
      {"changes the graph does not know",
       three,
       std::nullopt,
       {{"src/a.ts", "d1"}, {"src/new.ts", "n"}, {"src/new.test.ts", "t"}, {"yarn.lock", "y"}},
       {"src/a.ts"},
       {},
       {"src/new.test.ts", "src/new.ts", "yarn.lock"},
       {"src/b.ts", "src/c.ts"},
       {},
       // A deleted source that no edge or entry names is unindexed too; a
       // test path never is.
       {"config-change:yarn.lock", "unindexed-change:src/b.ts", "unindexed-change:src/c.ts",
        "unindexed-change:src/new.ts", "unindexed-change:yarn.lock"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::LoadedState loaded;
    loaded.entries = c.previous;
    loaded.coldReason = c.coldReason;
    Reasons reasons;
    // The set has no lookup by string_view, so the predicate builds a string for each query.
    ChangeSummary s = detectChanges(
        loaded, c.current, [&](std::string_view p) { return c.indexed.count(std::string(p)) > 0; },
        reasons);
    // Warmth depends on stored entries alone: with none, the run is cold whether or not a
    // coldReason was given.
    EXPECT_EQ(s.warm, !c.previous.empty());
    EXPECT_EQ(strings(s.modified), c.modified);
    EXPECT_EQ(strings(s.added), c.added);
    EXPECT_EQ(strings(s.deleted), c.deleted);
    Paths renamed;
    for (const Rename& r : s.renamed)
      renamed.push_back(std::string(r.from) + ">" + std::string(r.to));
    EXPECT_EQ(renamed, c.renamed);
    EXPECT_EQ(Paths(reasons.begin(), reasons.end()), c.reasons);
    EXPECT_EQ(s.cacheHits, c.cacheHits);
    // changedPaths must be the sorted union of the lists, with both ends of a rename and no
    // repeats. The case of an unchanged move gives lib/a.ts and src/a.ts; std::set supplies the
    // order and drops duplicates.
    std::set<std::string> changed;
    for (const Paths* list : {&c.modified, &c.added, &c.deleted})
      changed.insert(list->begin(), list->end());
    for (const std::string& r : c.renamed) {
      // The first '>' splits the pair, so the paths in this table must not contain one.
      changed.insert(r.substr(0, r.find('>')));
      changed.insert(r.substr(r.find('>') + 1));
    }
    EXPECT_EQ(strings(s.changedPaths), Paths(changed.begin(), changed.end()));
  }
}

TEST(DetectChangesTest, RenamesAreSortedByFromThenTo) {
  store::LoadedState loaded;
  // The digests pair a.ts with z.ts and b.ts with c.ts. Ordering by the from side puts a.ts first,
  // while ordering by the to side would put c.ts first, so the two orders can be told apart.
  loaded.entries = {{"b.ts", "1"}, {"a.ts", "2"}, {"keep.ts", "k"}};
  store::StateEntries current = {{"z.ts", "2"}, {"c.ts", "1"}, {"keep.ts", "k"}};
  Reasons reasons;
  ChangeSummary s = detectChanges(
      loaded, current, [](std::string_view) { return true; }, reasons);
  ASSERT_EQ(s.renamed.size(), 2u);
  EXPECT_EQ(s.renamed[0].from, "a.ts");
  EXPECT_EQ(s.renamed[0].to, "z.ts");
  EXPECT_EQ(s.renamed[1].from, "b.ts");
  EXPECT_EQ(s.renamed[1].to, "c.ts");
}

TEST(IsConfigFileTest, Table) {
  struct Case {
    const char* path;
    bool expected;
  };
  // Only the last path component counts, and its case matters: package.json/x.ts ends in x.ts and
  // is refused, as is Package.json. A tsconfig or jsconfig name must start the component and end
  // in .json, with room for a middle part such as .base.
  const Case cases[] = {
      {"package.json", true},
      {"packages/web/package.json", true},
      {"a/package-lock.json", true},
      {"npm-shrinkwrap.json", true},
      {"yarn.lock", true},
      {"pnpm-lock.yaml", true},
      {".babelrc", true},
      {"go.mod", true},
      {"go.sum", true},
      {"Cargo.toml", true},
      {"Cargo.lock", true},
      {"pyproject.toml", true},
      {"poetry.lock", true},
      {"Pipfile.lock", true},
      {"requirements.txt", true},
      {"tsconfig.json", true},
      {"tsconfig.base.json", true},
      {"web/jsconfig.app.json", true},
      {"vite.config.ts", true},
      {"vitest.config.mjs", true},
      {"jest.config.js", true},
      {"babel.config.cjs", true},
      {"vite.config", false},
      {"tsconfig.yaml", false},
      {"my-tsconfig.json", false},
      {"Package.json", false},
      {"package.json/x.ts", false},
      {"src/config.ts", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isConfigFile(c.path), c.expected);
  }
}

}  // namespace
}  // namespace pelo::impact
