// The discover operation through the built executable, on real directories,
// real git repositories and a fake git placed first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/json.h"
#include "discover/git_fixtures.h"
#include "support/run_pelo.h"
#include "support/temp_workspace.h"

namespace pelo::native {
namespace {

using pelo::discover::testing::commitAll;
using pelo::discover::testing::haveRealGit;
using pelo::discover::testing::writeFakeGit;
using pelo::testing::PeloOptions;
using pelo::testing::PeloRun;
using pelo::testing::runPelo;
using pelo::testing::tempFile;
using pelo::testing::tempLink;
using pelo::testing::TempWorkspace;

constexpr const char* HELLO_SHA256 =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Discovered {
  int exitStatus = -1;
  std::string line;
  JsonValue response;
  // "files" by path, in order.
  std::vector<std::string> paths;
  std::map<std::string, JsonValue> byPath;
};

JsonObject request(const std::string& root, std::vector<std::string> extensions) {
  JsonObject r;
  r.set("op", "discover");
  r.set("root", root);
  JsonArray ext;
  for (std::string& e : extensions)
    ext.push_back(std::move(e));
  r.set("extensions", std::move(ext));
  return r;
}

JsonArray strings(std::initializer_list<const char*> items) {
  JsonArray a;
  for (const char* s : items)
    a.push_back(s);
  return a;
}

// PATH for the child: `first` ahead of the test's own search path, or
// `first` alone.
std::string pathVariable(const std::string& first, bool alone = false) {
  const char* own = std::getenv("PATH");
  return "PATH=" + first + (alone || own == nullptr ? "" : std::string(":") + own);
}

Discovered discover(const JsonObject& body, std::vector<std::string> env = {}) {
  PeloOptions options;
  options.env = std::move(env);
  PeloRun run = runPelo(toJson(body) + "\n", options);
  Discovered d;
  d.exitStatus = run.exitStatus;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> lines = run.lines();
  EXPECT_EQ(lines.size(), 1u) << run.out;
  if (lines.empty()) return d;
  d.line = lines[0];
  Result<JsonValue> parsed = parseJson(d.line);
  EXPECT_TRUE(parsed.ok()) << d.line;
  if (!parsed.ok()) return d;
  d.response = std::move(parsed).value();
  if (const JsonValue* files = d.response.get("files")) {
    for (const JsonValue& f : files->asArray()) {
      d.paths.push_back(f.get("path")->asString());
      d.byPath[d.paths.back()] = f;
    }
  }
  return d;
}

std::set<std::string> asSet(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

uint64_t stat(const Discovered& d, const char* key) {
  return d.response.get("stats")->get(key)->asUnsigned();
}

// The workspace of the two mode tests: tracked, untracked, ignored and
// deleted files, hidden and excluded directories, an excluded file name, links
// inside and outside, a link cycle, a file from before 1970, one above the
// hashing limit and a FIFO where git still lists a file.
class DiscoverModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveRealGit()) GTEST_SKIP() << "git is not on the search path";
    ws_ = std::make_unique<TempWorkspace>(std::initializer_list<pelo::testing::TempEntry>{
        tempFile("a.ts", "hello"),
        tempFile("src/b.TS", "x"),
        tempFile("src/legacy.ts", "x"),
        tempFile("src/readme.md", "x"),
        tempFile(".github/w.ts", "x"),
        tempFile(".shared/s.ts", "x"),
        tempFile("packages/p/dist/x.ts", "x"),
        tempFile("old.ts", "", -86'400'000),
        tempFile("big.ts", "hello world"),
        tempFile("deleted.ts", "x"),
        tempFile("pipe.ts", "x"),
        tempFile(".gitignore", "ignored.ts\n"),
        tempFile("../outside/o.ts", "secret"),
        tempLink("inside.ts", "a.ts"),
        tempLink("escape.ts", "../outside/o.ts"),
        tempLink("shared", ".shared"),
        tempLink("outdir", "../outside"),
        tempLink("loop", "."),
    });
    ASSERT_TRUE(commitAll(*ws_));
    ws_->remove("deleted.ts");
    ws_->remove("pipe.ts");
    ASSERT_EQ(::mkfifo(ws_->path("pipe.ts").c_str(), 0644), 0);
    ws_->add(tempFile("new.ts", "x"));
    ws_->add(tempFile("ignored.ts", "x"));
  }

  JsonObject modeRequest(bool noGit) {
    JsonObject r = request(ws_->root(), {".ts"});
    r.set("excludedDirs", strings({"dist", "legacy.ts"}));
    r.set("maxHashBytes", 10);
    r.set("threads", 64);
    r.set("noGit", noGit);
    return r;
  }

  void expectCommonEntries(const Discovered& d) {
    for (const char* path : {"a.ts", "inside.ts", "big.ts", "old.ts"}) {
      ASSERT_EQ(d.byPath.count(path), 1u) << path;
    }
    const JsonValue& a = d.byPath.at("a.ts");
    EXPECT_EQ(a.get("sha256")->asString(), HELLO_SHA256);
    EXPECT_EQ(a.get("size")->asUnsigned(), 5u);
    // A link inside the root reports what it points at.
    JsonValue throughLink = a;
    throughLink.asObject().set("path", "inside.ts");
    EXPECT_EQ(d.byPath.at("inside.ts"), throughLink);
    const JsonValue& big = d.byPath.at("big.ts");
    EXPECT_TRUE(big.get("sha256")->isNull());
    EXPECT_EQ(big.get("size")->asUnsigned(), 11u);
    const JsonValue& old = d.byPath.at("old.ts");
    EXPECT_EQ(old.get("mtimeMs")->asSigned(), -1);
    EXPECT_EQ(old.get("sha256")->asString(), EMPTY_SHA256);
    EXPECT_EQ(stat(d, "fileCount"), d.paths.size());
    EXPECT_EQ(stat(d, "hashSkipped"), 1u);
    EXPECT_EQ(stat(d, "threads"), 16u);
    uint64_t hashed = 0;
    for (const auto& [path, entry] : d.byPath) {
      if (!entry.get("sha256")->isNull()) hashed += entry.get("size")->asUnsigned();
    }
    EXPECT_EQ(stat(d, "hashedBytes"), hashed);
    const JsonValue* enumerateMs = d.response.get("stats")->get("enumerateMs");
    const JsonValue* totalMs = d.response.get("stats")->get("totalMs");
    ASSERT_EQ(enumerateMs->kind(), JsonValue::Kind::Double);
    ASSERT_EQ(totalMs->kind(), JsonValue::Kind::Double);
    EXPECT_LE(enumerateMs->asDouble(), totalMs->asDouble());
  }

  std::unique_ptr<TempWorkspace> ws_;
};

TEST_F(DiscoverModesTest, GitModeListsTrackedThenUntrackedInGitsOrder) {
  Discovered d = discover(modeRequest(false));
  EXPECT_EQ(d.exitStatus, 0);
  EXPECT_EQ(d.response.get("source")->asString(), "git");
  // Hidden directories are listed by git; dist and a file named legacy.ts are
  // excluded; the deleted file, the FIFO and the link leading outside are not
  // regular files inside the root; ignored.ts is ignored.
  EXPECT_EQ(d.paths, (std::vector<std::string>{".github/w.ts", ".shared/s.ts", "a.ts", "big.ts",
                                               "inside.ts", "old.ts", "src/b.TS", "new.ts"}));
  expectCommonEntries(d);
}

TEST_F(DiscoverModesTest, WalkModePrunesHiddenAndExcludedDirectories) {
  Discovered d = discover(modeRequest(true));
  EXPECT_EQ(d.exitStatus, 0);
  EXPECT_EQ(d.response.get("source")->asString(), "walk");
  // The walk sees ignored files, keeps a file merely named like an excluded
  // directory, enters a hidden directory only through a link with a plain
  // name, never leaves the root and enters the root once.
  EXPECT_EQ(asSet(d.paths),
            (std::set<std::string>{"a.ts", "big.ts", "inside.ts", "old.ts", "src/b.TS",
                                   "src/legacy.ts", "new.ts", "ignored.ts", "shared/s.ts"}));
  EXPECT_EQ(d.paths.size(), 9u);
  expectCommonEntries(d);
}

TEST(DiscoverTest, RequestSettingsShowInTheResult) {
  TempWorkspace ws({tempFile("a.ts", "hello"), tempFile("b.Ts", "x")});
  struct Case {
    const char* name;
    std::optional<uint64_t> threads;
    bool hash;
    uint64_t threadStat, hashSkipped, hashedBytes;
  };
  const Case cases[] = {
      {"threads 0 counts as one", 0, true, 1, 0, 6},
      {"threads 64 capped at 16", 64, true, 16, 0, 6},
      {"no digests", 2, false, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonObject r = request(ws.root(), {".TS"});
    r.set("noGit", true);
    r.set("hash", c.hash);
    if (c.threads.has_value()) r.set("threads", *c.threads);
    Discovered d = discover(r);
    EXPECT_EQ(d.exitStatus, 0);
    EXPECT_EQ(asSet(d.paths), (std::set<std::string>{"a.ts", "b.Ts"}));
    EXPECT_EQ(stat(d, "threads"), c.threadStat);
    EXPECT_EQ(stat(d, "hashSkipped"), c.hashSkipped);
    EXPECT_EQ(stat(d, "hashedBytes"), c.hashedBytes);
    for (const auto& [path, entry] : d.byPath) {
      EXPECT_EQ(entry.get("sha256")->isNull(), !c.hash) << path;
    }
  }
}

TEST(DiscoverTest, WithoutAUsableGitTheTreeIsWalked) {
  TempWorkspace ws({tempFile("a.ts", "hello")});
  std::string empty = ws.base() + "/empty-bin";
  std::string failing = ws.base() + "/failing-bin";
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  writeFakeGit(failing, "echo 'fatal: not a git repository' >&2; exit 128");
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"git not on the search path", pathVariable(empty, /*alone=*/true)},
      {"git fails", pathVariable(failing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Discovered d = discover(request(ws.root(), {".ts"}), {c.path});
    EXPECT_EQ(d.exitStatus, 0);
    EXPECT_EQ(d.response.get("source")->asString(), "walk");
    EXPECT_EQ(d.paths, (std::vector<std::string>{"a.ts"}));
  }
}

// A runner started from a git hook inherits the variables with which git
// points the hook at its own repository and index; the listing still
// describes the root's repository. The root is a package inside the
// repository, and its test file is tracked although an ignore rule matches
// it, so that the untracked listing cannot bring it back once the tracked
// one looks elsewhere.
TEST(DiscoverTest, TheCallersGitLocationDoesNotRedirectTheListing) {
  if (!haveRealGit()) GTEST_SKIP() << "git is not on the search path";
  TempWorkspace ws({tempFile("pkg/a.test.ts", "x"), tempFile("pkg/src/b.ts", "x")});
  ASSERT_TRUE(commitAll(ws));
  ws.add(tempFile("pkg/.gitignore", "*.test.ts\n"));
  TempWorkspace other({tempFile("other.ts", "x")});
  ASSERT_TRUE(commitAll(other));
  const std::string cases[] = {
      "GIT_DIR=" + other.root() + "/.git",
      "GIT_WORK_TREE=" + other.root(),
      "GIT_INDEX_FILE=" + other.root() + "/.git/index",
  };
  for (const std::string& variable : cases) {
    SCOPED_TRACE(variable);
    Discovered d = discover(request(ws.path("pkg"), {".ts"}), {variable});
    EXPECT_EQ(d.exitStatus, 0);
    EXPECT_EQ(d.response.get("source")->asString(), "git");
    EXPECT_EQ(d.paths, (std::vector<std::string>{"a.test.ts", "src/b.ts"}));
  }
}

// Exactly the variables that relocate the repository, work tree, index or
// object store are withheld from git; every other one reaches it.
TEST(DiscoverTest, GitGetsTheCallersEnvironmentWithoutItsLocationVariables) {
  TempWorkspace ws({tempFile("a.ts", "x")});
  std::string bin = ws.base() + "/bin";
  std::string log = ws.base() + "/env.log";
  writeFakeGit(bin, "env > '" + log + "'; printf 'a.ts\\0'");
  const char* removed[] = {"GIT_DIR",        "GIT_WORK_TREE",
                           "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_COMMON_DIR", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};
  const char* kept[] = {"GIT_CEILING_DIRECTORIES", "GIT_CONFIG_NOSYSTEM", "GIT_DIR_X",
                        "PELO_PROBE"};
  std::vector<std::string> env = {pathVariable(bin)};
  for (const char* name : removed)
    env.push_back(std::string(name) + "=/elsewhere");
  for (const char* name : kept)
    env.push_back(std::string(name) + "=/kept");
  Discovered d = discover(request(ws.root(), {".ts"}), env);
  EXPECT_EQ(d.response.get("source")->asString(), "git");
  std::string seen = "\n" + testing::fileText(log);
  for (const char* name : removed) {
    EXPECT_EQ(seen.find("\n" + std::string(name) + "="), std::string::npos) << name;
  }
  for (const char* name : kept) {
    EXPECT_NE(seen.find("\n" + std::string(name) + "=/kept\n"), std::string::npos) << name;
  }
}

// git is looked up before the child changes into the root, in the absolute
// directories of PATH only: a relative entry would otherwise run a program
// the workspace itself provides.
TEST(DiscoverTest, RelativeSearchPathEntriesNeverRunTheWorkspacesGit) {
  if (!haveRealGit()) GTEST_SKIP() << "git is not on the search path";
  TempWorkspace ws({tempFile("a.ts", "x")});
  ASSERT_TRUE(commitAll(ws));
  std::string marker = ws.base() + "/workspace-git-ran";
  // Leaves the marker (by redirection: PATH may hold no directory with
  // programs) and lists a file that is not there instead of the tracked one.
  std::string planted = ": > '" + marker + "'; printf 'bogus.ts\\0'";
  writeFakeGit(ws.root(), planted);
  writeFakeGit(ws.path("bin"), planted);
  struct Case {
    const char* name;
    std::string path;
    const char* source;
  };
  const Case cases[] = {
      {"dot first", pathVariable("."), "git"},
      {"empty entry first", pathVariable(""), "git"},
      {"relative directory first", pathVariable("bin"), "git"},
      // No absolute entry holds git: as if git were not installed.
      {"only relative entries", pathVariable(".:bin:", /*alone=*/true), "walk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Discovered d = discover(request(ws.root(), {".ts"}), {c.path});
    EXPECT_EQ(d.exitStatus, 0);
    EXPECT_EQ(d.response.get("source")->asString(), c.source);
    EXPECT_EQ(d.paths, (std::vector<std::string>{"a.ts"}));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the workspace's own git ran";
    ::unlink(marker.c_str());
  }
}

TEST(DiscoverTest, AnExhaustedDeadlineNamesItsPhase) {
  TempWorkspace ws({tempFile("a.ts", "hello")});
  // Thirty-two names for one sparse file of 1 GiB: hashing them all takes
  // several times the 3 s deadline below even at the speed of memory.
  int fd = ::open(ws.path("big0.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
  ::close(fd);
  std::string bigListing;
  for (int i = 0; i < 32; ++i) {
    std::string name = "big" + std::to_string(i) + ".bin";
    if (i > 0) {
      ASSERT_EQ(::link(ws.path("big0.bin").c_str(), ws.path(name).c_str()), 0);
    }
    bigListing += name + "\\0";
  }
  std::string bin = ws.base() + "/bin";
  struct Case {
    const char* name;
    std::string tracked, untracked;
    uint64_t deadlineMs;
    std::vector<std::string> extensions;
    const char* message;
    const char* phase;
  };
  // Where a listing has to finish before the deadline, the deadline is 3 s:
  // the fake git's few milliseconds fit many times over even on a loaded
  // machine or under a sanitizer, while what has to outlive it sleeps 30 s
  // or hashes 32 GiB.
  const Case cases[] = {
      {"the tracked listing outlives it",
       "exec sleep 30",
       "exit 0",
       300,
       {".ts"},
       "discovery deadline 300ms exceeded in walk",
       "walk"},
      {"0 ms counts as 1 ms",
       "exec sleep 30",
       "exit 0",
       0,
       {".ts"},
       "discovery deadline 1ms exceeded in walk",
       "walk"},
      {"the untracked listing outlives it",
       "printf 'a.ts\\0'",
       "exec sleep 30",
       3000,
       {".ts"},
       "discovery deadline 3000ms exceeded in enumerate",
       "enumerate"},
      {"hashing outlives it",
       "printf '" + bigListing + "'",
       "exit 0",
       3000,
       {".bin"},
       "discovery deadline 3000ms exceeded in stat-hash",
       "stat-hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFakeGit(bin,
                 "case \"$*\" in *--others*) " + c.untracked + " ;; *) " + c.tracked + " ;; esac");
    JsonObject r = request(ws.root(), c.extensions);
    r.set("deadlineMs", c.deadlineMs);
    r.set("maxHashBytes", 1ULL << 31);
    r.set("threads", 1);
    Discovered d = discover(r, {pathVariable(bin)});
    JsonObject error;
    error.set("code", "timeout");
    error.set("message", c.message);
    error.set("phase", c.phase);
    JsonObject expected;
    expected.set("error", std::move(error));
    expected.set("ok", false);
    expected.set("protocol", 1);
    EXPECT_EQ(d.line, toJson(expected));
    EXPECT_EQ(d.exitStatus, 2);
  }
}

TEST(DiscoverTest, RequestLevelErrors) {
  struct Case {
    const char* name;
    std::string in;
    std::string line;
  };
  const Case cases[] = {
      {"missing extensions", R"({"op":"discover","root":"r"})",
       R"({"error":{"code":"bad-request","message":"invalid discover request: missing field )"
       R"(`extensions` at line 1 column 28"},"ok":false,"protocol":1})"},
      {"unresolvable root", R"({"op":"discover","root":"/nonexistent-pelo/x","extensions":[]})",
       R"({"error":{"code":"root-unavailable","message":"/nonexistent-pelo/x: No such file or )"
       R"(directory"},"ok":false,"protocol":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeloRun run = runPelo(c.in);
    EXPECT_EQ(run.out, c.line + "\n");
    EXPECT_EQ(run.exitStatus, 2);
  }
}

}  // namespace
}  // namespace pelo::native
