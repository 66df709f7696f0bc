/*
 * Tests how candidate files are found: extension and exclusion rules, the filter over git's
 * listings, the directory walk, and the choice between git and the walk. The rules are shared by
 * both sources, but exclusion and hidden directories work differently in each, so the same kind of
 * tree is expected to give different lists. The choice is tested with a fake git on the search
 * path, which can fail or hang on demand, and then with the real one where it is installed.
 * Candidates are judged by path here, so a listed path need not be a readable regular file.
 */
#include "discover/enumerate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "discover/git_fixtures.h"
#include "support/resolved_root.h"
#include "support/temp_workspace.h"

namespace pelo::discover {
namespace {

using pelo::testing::tempDir;
using pelo::testing::tempFile;
using pelo::testing::tempLink;
using pelo::testing::mustResolveRoot;
using pelo::testing::TempWorkspace;
using testing::ScopedPathPrefix;
using testing::writeFakeGit;

platform::Env& env() {
  return platform::Env::system();
}

// For walk results, whose order is not part of the expectation. A set hides repeats, so a test
// that cares about them must compare sizes as well.
std::set<std::string> asSet(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

TEST(ExtensionOfTest, LastDotOfTheFileNameLoweredInAscii) {
  struct Case {
    const char* path;
    std::optional<std::string> expected;
  };
  // The dot belongs to the extension, and a leading dot counts: ".env" is its own extension.
  // "trailing." has the extension ".", yet a name that is just "." has none. Dots in directory
  // names are ignored.
  const Case cases[] = {
      {"a.ts", ".ts"},
      {"src/B.Ts", ".ts"},
      {"a.test.TSX", ".tsx"},
      {"dir.with.dots/Makefile", std::nullopt},
      {"noext", std::nullopt},
      {".", std::nullopt},
      {"src/.", std::nullopt},
      {".env", ".env"},
      {"src/.eslintrc.JSON", ".json"},
      {"trailing.", "."},
      {"\xc3\x89T\xc3\x89.\xc3\x89TS", ".\xc3\x89ts"},  // only A-Z are lowered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(extensionOf(c.path), c.expected);
  }
}

TEST(CandidateRulesTest, ExtensionsMatchWithoutRegardToAsciiCase) {
  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    const char* path;
    bool matches;
  };
  // Rule and file extension are compared whole, after lowering both. "a.test.ts" has the extension
  // ".ts", so the rule ".test.ts" cannot match it, nor can "TS", which lacks the dot.
  const Case cases[] = {
      {"upper-case rule, lower-case file", {".TS"}, "a.ts", true},
      {"mixed-case file", {".TS"}, "dir/B.Ts", true},
      {"upper-case file", {".ts"}, "c.TS", true},
      {"a rule without its dot never matches", {"TS"}, "a.ts", false},
      {"a rule without its dot, a name ending in it", {"TS"}, "aTS", false},
      {"only the last extension counts", {".test.ts"}, "a.test.ts", false},
      {"a longer extension", {".ts"}, "a.tsx", false},
      {"dotfile as its own extension", {".env"}, "config/.env", true},
      {"no extension", {".ts"}, "ts", false},
      {"no rules", {}, "a.ts", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateRules rules(c.extensions, {});
    EXPECT_EQ(rules.matchesExtension(c.path), c.matches);
  }
}

TEST(GitCandidateFilterTest, EveryPathOnceInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> paths;
    std::vector<std::string> expected;
  };
  // The first occurrence fixes a path's place in the output. Comparing with the previous path
  // alone would handle just the first case: in "m, c, n, c, z, m" neither repeat is next to its
  // first occurrence, and "c" also sorts before the "m" already seen.
  const Case cases[] = {
      {"sorted with adjacent repeats (unmerged index entries)",
       {"a.ts", "b.ts", "b.ts", "b.ts", "c.ts"},
       {"a.ts", "b.ts", "c.ts"}},
      {"a second sorted listing after the first",
       {"b.ts", "d.ts", "a.ts", "b.ts", "c.ts", "d.ts", "e.ts"},
       {"b.ts", "d.ts", "a.ts", "c.ts", "e.ts"}},
      {"out of order, then repeated after the list moved on",
       {"m.ts", "c.ts", "n.ts", "c.ts", "z.ts", "m.ts"},
       {"m.ts", "c.ts", "n.ts", "z.ts"}},
      {"a path first out of order, later in order again",
       {"m.ts", "d.ts", "x.ts", "d.ts"},
       {"m.ts", "d.ts", "x.ts"}},
      {"a path set aside, then one that sorts last and was set aside too",
       {"m.ts", "z.ts", "q.ts", "zz.ts", "q.ts"},
       {"m.ts", "z.ts", "q.ts", "zz.ts"}},
      {"sorted by bytes, not by locale",
       {"B.ts", "a.ts", "\xc3\xa9.ts", "a.ts"},
       {"B.ts", "a.ts", "\xc3\xa9.ts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateRules rules({".ts"}, {});
    // The filter remembers paths between calls to add, so each case needs a new one; a shared
    // filter would drop "a.ts" from later cases.
    GitCandidateFilter filter(rules);
    std::vector<std::string> candidates;
    for (const char* path : c.paths)
      filter.add(path, candidates);
    EXPECT_EQ(candidates, c.expected);
  }
}

TEST(GitCandidateFilterTest, DropsRepeatsOtherExtensionsAndExcludedPieces) {
  // Exclusion looks at each piece of the path here, the file name included, so "src/legacy.ts" is
  // dropped. The walk test below uses the same name and keeps the file, because the walk applies
  // exclusions to directories. Unlike extensions, excluded names are case-sensitive:
  // "src/Dist/z.ts" stays.
  CandidateRules rules({".ts"}, {"dist", "legacy.ts"});
  GitCandidateFilter filter(rules);
  std::vector<std::string> candidates;
  for (const char* path : {"a.ts", "packages/a/dist/x.ts", "src/legacy.ts", ".github/w.ts", "b.js",
                           "a.ts", "distant/y.ts", "src/Dist/z.ts", "c.ts", "b.js"}) {
    filter.add(path, candidates);
  }
  // Hidden directories are not special in this mode; "dist" excludes only the
  // exact piece.
  EXPECT_EQ(candidates, (std::vector<std::string>{"a.ts", ".github/w.ts", "distant/y.ts",
                                                  "src/Dist/z.ts", "c.ts"}));
}

TEST(WalkCandidatesTest, PrunesHiddenAndExcludedDirectoriesAndFollowsLinksInsideOnly) {
  TempWorkspace ws({
      tempFile("a.ts"),
      tempFile("B.TS"),
      tempFile("readme.md"),
      tempFile(".hidden.ts"),  // file names are checked by extension only
      tempFile("src/c.ts"),
      tempFile("src/legacy.ts"),  // an excluded name, but a file
      tempFile(".github/w.ts"),
      tempFile("node_modules/x.ts"),
      tempFile("pkg/dist/y.ts"),
      tempFile(".shared/s.ts"),
      tempLink("shared", ".shared"),  // a link inside: followed under its own name
      tempFile("../outside/o.ts"),
      tempLink("out", "../outside"),  // leads out of the workspace: not entered
      tempLink("cycle/back", ".."),   // leads to the root again: entered once
      tempLink("self", "."),
      tempLink("lnk.ts", "a.ts"),                // a link to a file is a file
      tempLink("escape.ts", "../outside/o.ts"),  // kept here; the stat phase drops it
      tempLink("broken.ts", "missing.ts"),
      tempFile("bad\xff.ts"),  // not UTF-8
  });
  // A pipe ends up in the list like a regular file, as its name matches. The walk must not open
  // it: opening a pipe for reading blocks until a writer appears.
  ASSERT_EQ(::mkfifo(ws.path("pipe.ts").c_str(), 0644), 0);
  CandidateRules rules({".ts"}, {"node_modules", "dist", "legacy.ts"});
  Deadline deadline(env(), 10'000);
  CandidateList walked;
  ASSERT_TRUE(walkCandidates(env(), mustResolveRoot(env(), ws.root()), rules, deadline, walked).ok());
  // "s.ts" is reached through the link "shared", though its real directory is pruned as hidden.
  // "cycle/back" and "self" add nothing, as the root has been entered already. The link without a
  // target and the name that is not UTF-8 are left out, and "B.TS" keeps its spelling.
  std::set<std::string> expected = {"a.ts",     "B.TS",          ".hidden.ts",
                                    "src/c.ts", "src/legacy.ts", "shared/s.ts",
                                    "lnk.ts",   "escape.ts",     "pipe.ts"};
  EXPECT_EQ(asSet(walked.candidates), expected);
  // The set comparison above would pass even if a link cycle had listed "a.ts" a second time as
  // "self/a.ts" and the set were built from cleaned paths, so the raw count is compared too.
  EXPECT_EQ(walked.candidates.size(), expected.size()) << "a path was listed twice";
}

TEST(WalkCandidatesTest, ARootGivenThroughALinkIsWalkedUnderItsOwnString) {
  TempWorkspace ws({tempFile("real/a.ts"), tempFile("real/sub/b.ts")});
  // The candidates must be relative to the root whichever string named it, so neither "via/" nor
  // "real/" may show up in them.
  std::string linked = ws.base() + "/via";
  ASSERT_EQ(::symlink(ws.path("real").c_str(), linked.c_str()), 0);
  Result<workspace::WorkspaceRoot, platform::OsError> root =
      workspace::resolveWorkspaceRoot(env(), linked);
  ASSERT_TRUE(root.ok());
  Deadline deadline(env(), 10'000);
  CandidateList walked;
  ASSERT_TRUE(
      walkCandidates(env(), root.value(), CandidateRules({".ts"}, {}), deadline, walked).ok());
  EXPECT_EQ(asSet(walked.candidates), (std::set<std::string>{"a.ts", "sub/b.ts"}));
}

TEST(WalkCandidatesTest, StopsWhenTheDeadlineIsExhausted) {
  TempWorkspace ws({tempFile("a.ts")});
  // Sleeping 5 ms on a 1 ms budget makes the deadline pass before the walk starts, so the outcome
  // does not depend on how fast one file is walked.
  Deadline deadline(env(), 1);
  env().sleepForMs(5);
  CandidateList walked;
  Result<void, DiscoverPhase> result =
      walkCandidates(env(), mustResolveRoot(env(), ws.root()), CandidateRules({".ts"}, {}), deadline, walked);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), DiscoverPhase::Walk);
}

// A workspace whose git listings come from a fake git: `tracked` and
// `untracked` are shell snippets run for the two listings.
class FakeGitEnumerateTest : public ::testing::Test {
 protected:
  void useFakeGit(const std::string& tracked, const std::string& untracked) {
    // "$*" joins the arguments into one string. A call with --others runs the untracked snippet;
    // whatever else git is called with runs the tracked one.
    writeFakeGit(bin_,
                 "case \"$*\" in *--others*) " + untracked + " ;; *) " + tracked + " ;; esac");
  }
  Result<CandidateSource, DiscoverPhase> enumerate(uint64_t budgetMs, bool useGit = true) {
    // The fake git is found through the search path, so the prefix has to be in place before the
    // enumeration starts its processes; it lasts until this function returns.
    ScopedPathPrefix path(bin_);
    Deadline deadline(env(), budgetMs);
    // Cases share this list, so what an earlier run left is cleared first.
    found_.candidates.clear();
    return enumerateCandidates(env(), mustResolveRoot(env(), ws_.root()), rules_, useGit, deadline, found_);
  }

  // No fake listing names "walked.ts", so finding it among the candidates proves that the walk
  // ran. The members below depend on this one: bin_ is built from ws_ and has to be declared after
  // it.
  TempWorkspace ws_{tempFile("walked.ts")};
  std::string bin_ = ws_.base() + "/bin";
  CandidateRules rules_{{".ts"}, {}};
  CandidateList found_;
};

TEST_F(FakeGitEnumerateTest, TrackedThenUntrackedWithoutRepeats) {
  // The shell's printf turns \0 into a NUL byte, which ends each path. "x.md" fails the extension
  // rule, and "a.ts" and "b.ts" were already tracked, so the untracked listing adds just "c.ts",
  // after the tracked ones and without sorting.
  useFakeGit("printf 'b.ts\\0a.ts\\0x.md\\0'", "printf 'a.ts\\0c.ts\\0b.ts\\0'");
  Result<CandidateSource, DiscoverPhase> e = enumerate(10'000);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value(), CandidateSource::Git);
  EXPECT_EQ(found_.candidates, (std::vector<std::string>{"b.ts", "a.ts", "c.ts"}));
}

TEST_F(FakeGitEnumerateTest, SourcesAndDeadlinePhases) {
  struct Case {
    const char* name;
    const char* tracked;
    const char* untracked;
    uint64_t budgetMs;
    bool useGit;
    std::optional<CandidateSource> source;  // nullopt: fails with `phase`
    std::vector<std::string> candidates;
    DiscoverPhase phase;
  };
  // The hanging snippets sleep for 30 s, longer than each budget, so waiting for one would run
  // into the deadline and fail the case instead of merely slowing it. `exec` puts the sleep in
  // place of the shell, so ending that one process ends the sleep too. The two timeouts differ by
  // phase: a stuck tracked listing reports Walk, a stuck untracked one Enumerate.
  const Case cases[] = {
      {"failed untracked listing counts as empty",
       "printf 'a.ts\\0'",
       "exit 1",
       10'000,
       true,
       CandidateSource::Git,
       {"a.ts"},
       {}},
      {"failed tracked listing: walk",
       "exit 128",
       "printf 'a.ts\\0'",
       10'000,
       true,
       CandidateSource::Walk,
       {"walked.ts"},
       {}},
      // Both listings start together; the untracked one must then be
      // given up at once, not waited for.
      {"failed tracked listing while the untracked one hangs: walk at once",
       "exit 128",
       "exec sleep 30",
       10'000,
       true,
       CandidateSource::Walk,
       {"walked.ts"},
       {}},
      {"git switched off: walk",
       "printf 'a.ts\\0'",
       "printf 'a.ts\\0'",
       10'000,
       false,
       CandidateSource::Walk,
       {"walked.ts"},
       {}},
      {"tracked listing outlives the deadline",
       "exec sleep 30",
       "printf 'a.ts\\0'",
       300,
       true,
       std::nullopt,
       {},
       DiscoverPhase::Walk},
      {"untracked listing outlives the deadline",
       "printf 'a.ts\\0'",
       "exec sleep 30",
       300,
       true,
       std::nullopt,
       {},
       DiscoverPhase::Enumerate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useFakeGit(c.tracked, c.untracked);
    Result<CandidateSource, DiscoverPhase> e = enumerate(c.budgetMs, c.useGit);
    // After a failure just the phase is checked; what the list holds then is left open.
    if (c.source.has_value()) {
      ASSERT_TRUE(e.ok());
      EXPECT_EQ(e.value(), *c.source);
      EXPECT_EQ(found_.candidates, c.candidates);
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error(), c.phase);
    }
  }
}

TEST(GitEnumerateTest, RealRepositoryTrackedUntrackedIgnoredAndDeleted) {
  if (!testing::haveRealGit()) GTEST_SKIP() << "git is not on the search path";
  TempWorkspace ws({
      tempFile("a.ts"),
      tempFile("src/b.ts"),
      tempFile(".github/w.ts"),
      tempFile("packages/p/dist/x.ts"),
      tempFile("deleted.ts"),
      tempFile(".gitignore", "ignored.ts\nbuild/\n"),
  });
  // The order matters: committing first puts "deleted.ts" in git's index before the file goes
  // away, and leaves the files added afterwards untracked. "new.ts" therefore comes last in git's
  // result, behind the sorted tracked files.
  ASSERT_TRUE(testing::commitAll(ws));
  ws.remove("deleted.ts");
  ws.add(tempFile("new.ts"));
  ws.add(tempFile("ignored.ts"));
  ws.add(tempFile("build/z.ts"));
  CandidateRules rules({".ts"}, {"dist"});
  workspace::WorkspaceRoot root = mustResolveRoot(env(), ws.root());

  // Both enumerations below draw on this one deadline, so the 20 s cover git and the walk
  // together.
  Deadline deadline(env(), 20'000);
  CandidateList git;
  Result<CandidateSource, DiscoverPhase> gitSource =
      enumerateCandidates(env(), root, rules, true, deadline, git);
  ASSERT_TRUE(gitSource.ok());
  EXPECT_EQ(gitSource.value(), CandidateSource::Git);
  // Git lists in its own sorted order; a deleted tracked file is still listed
  // (the stat phase drops it) and ignored files are not.
  EXPECT_EQ(git.candidates,
            (std::vector<std::string>{".github/w.ts", "a.ts", "deleted.ts", "src/b.ts", "new.ts"}));

  // The same tree without git: ignore rules have no effect, so "ignored.ts" and "build/z.ts"
  // appear, while ".github" is skipped as hidden and "deleted.ts" is no longer on disk.
  CandidateList walk;
  Result<CandidateSource, DiscoverPhase> walkSource =
      enumerateCandidates(env(), root, rules, false, deadline, walk);
  ASSERT_TRUE(walkSource.ok());
  EXPECT_EQ(walkSource.value(), CandidateSource::Walk);
  EXPECT_EQ(asSet(walk.candidates),
            (std::set<std::string>{"a.ts", "src/b.ts", "new.ts", "ignored.ts", "build/z.ts"}));
}

TEST(GitEnumerateTest, ADirectoryOutsideAnyWorkingTreeIsWalked) {
  if (!testing::haveRealGit()) GTEST_SKIP() << "git is not on the search path";
  TempWorkspace ws({tempFile("a.ts")});
  // Git is switched on and runs, but fails for want of a repository, which must lead to the walk
  // and not to an error. This relies on the temporary directory not lying inside a working tree
  // itself.
  Deadline deadline(env(), 20'000);
  CandidateList found;
  Result<CandidateSource, DiscoverPhase> e = enumerateCandidates(
      env(), mustResolveRoot(env(), ws.root()), CandidateRules({".ts"}, {}), true, deadline, found);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value(), CandidateSource::Walk);
  EXPECT_EQ(found.candidates, (std::vector<std::string>{"a.ts"}));
}

}  // namespace
}  // namespace pelo::discover
