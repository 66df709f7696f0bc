#include "impact/node_hashing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>  // mkfifo: the fixture needs a FIFO, which TempWorkspace does not make

#include <stop_token>

#include "base/sha256.h"
#include "impact/impact_fixtures.h"
#include "impact/store/digest_cache.h"
#include "support/fault_env.h"
#include "support/resolved_root.h"
#include "support/temp_workspace.h"
#include "workspace/final_path.h"

namespace pelo::impact {
namespace {

using Kind = NodeHashOutcome::Kind;
using pelo::testing::EnvCall;
using pelo::testing::FaultEnv;
using pelo::testing::tempDir;
using pelo::testing::tempFile;
using pelo::testing::tempLink;
using pelo::testing::TempWorkspace;

workspace::WorkspaceRoot hashRootOf(const TempWorkspace& ws) {
  workspace::WorkspaceRoot root;
  root.root = root.canonical = ws.canonicalRoot();
  root.directories = std::make_shared<workspace::DirectoryCache>(root.canonical);
  return root;
}

// The same root with its handle, as a request resolves it: ordinary paths are
// then opened in one step below the handle.
workspace::WorkspaceRoot handleRootOf(const TempWorkspace& ws) {
  workspace::WorkspaceRoot root =
      pelo::testing::mustResolveRoot(platform::Env::system(), ws.canonicalRoot());
  EXPECT_NE(root.handle, nullptr);
  return root;
}

TEST(HashNodeTest, Outcomes) {
  TempWorkspace ws{tempFile("src/a.ts", "alpha"),
                   tempFile("src/empty.ts", ""),
                   tempDir("src/dir"),
                   tempLink("src/in.ts", "a.ts"),
                   tempLink("linked", "src"),
                   tempLink("src/out.ts", "../../outside.ts"),
                   tempFile("../outside.ts", "secret"),
                   tempLink("src/dangling.ts", "nowhere.ts"),
                   tempLink("src/dirlink", "dir"),
                   tempLink("self", "."),
                   tempLink("outdir", "..")};
  ASSERT_EQ(mkfifo(ws.path("src/pipe.ts").c_str(), 0644), 0);
  struct Case {
    const char* path;
    Kind kind;
    const char* content;  // Digest: the content hashed
  };
  const Case cases[] = {
      {"src/a.ts", Kind::Digest, "alpha"},
      {"src/empty.ts", Kind::Digest, ""},
      {"src/./a.ts", Kind::Digest, "alpha"},
      {"src//a.ts", Kind::Digest, "alpha"},
      {"src/in.ts", Kind::Digest, "alpha"},
      {"linked/a.ts", Kind::Digest, "alpha"},
      {"src/missing.ts", Kind::Absent, nullptr},
      {"nodir/missing.ts", Kind::Absent, nullptr},
      {"src/a.ts/x", Kind::Absent, nullptr},
      {"src/dir", Kind::Absent, nullptr},
      {"src/dir/", Kind::Absent, nullptr},
      {"src/dirlink", Kind::Absent, nullptr},
      {"src/dangling.ts", Kind::Absent, nullptr},
      // A FIFO is never opened: reading it would wait for a writer.
      {"src/pipe.ts", Kind::Absent, nullptr},
      {"src/out.ts", Kind::Unreadable, nullptr},
      {"outdir/outside.ts", Kind::Unreadable, nullptr},
      {"self", Kind::Unreadable, nullptr},
      {"../outside.ts", Kind::Unreadable, nullptr},
      {"C:/x.ts", Kind::Unreadable, nullptr},
      {"./src/a.ts", Kind::Unreadable, nullptr},
      {"/etc/hostname", Kind::Unreadable, nullptr},
      {"", Kind::Unreadable, nullptr},
  };
  // Without a handle every path takes the checks one by one; with one, the
  // one-step open must reach the same outcome for every case.
  for (const workspace::WorkspaceRoot& root : {hashRootOf(ws), handleRootOf(ws)}) {
    SCOPED_TRACE(root.handle == nullptr ? "without handle" : "with handle");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      NodeHashOutcome o = hashNode(platform::Env::system(), root, c.path);
      EXPECT_EQ(o.kind, c.kind);
      if (c.kind == Kind::Digest) {
        EXPECT_EQ(o.digest, sha256Hex(c.content));
      } else {
        EXPECT_EQ(o.digest, "");
      }
    }
  }
}

// A file that becomes a FIFO just before it is opened: after its status was
// taken (the checks one by one), or before the one-step open below the handle.
TEST(HashNodeTest, AFileSwappedForAFifoBeforeItsOpenIsAbsent) {
  struct Case {
    const char* name;
    bool handle;
    EnvCall open;
  };
  for (const Case& c : {Case{"one by one", false, EnvCall::OpenRead},
                        Case{"one step", true, EnvCall::OpenReadBeneath}}) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws{tempFile("a.ts", "alpha")};
    FaultEnv env(platform::Env::system());
    bool swapped = false;
    env.setHook([&](EnvCall call, const std::string& path) {
      if (call != c.open || swapped) return;
      swapped = true;
      ASSERT_EQ(std::remove(path.c_str()), 0);
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    });
    NodeHashOutcome o = hashNode(env, c.handle ? handleRootOf(ws) : hashRootOf(ws), "a.ts");
    EXPECT_TRUE(swapped);
    EXPECT_EQ(o.kind, Kind::Absent);
  }
}

TEST(HashWorkerCountTest, Table) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 2}, {1, 1}, {2, 2}, {7, 7}, {8, 8}, {64, 8}};
  for (auto [cpus, expected] : cases) {
    SCOPED_TRACE(cpus);
    EXPECT_EQ(hashWorkerCount(cpus), expected);
  }
}

TEST(HashNodesTest, ProgressEventThenOutcomesInOrder) {
  TempWorkspace ws{tempFile("a.ts", "1"), tempFile("b.ts", "2"), tempFile("c.ts", "3")};
  std::vector<std::string_view> paths = {"a.ts", "b.ts", "gone.ts", "c.ts", "../x.ts"};
  for (uint32_t workers : {1u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    testing::TestContext t;
    std::optional<std::vector<NodeHashOutcome>> out =
        hashNodes(platform::Env::system(), handleRootOf(ws), paths, t.context, workers);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(t.sink.events(),
              std::vector<std::string>{R"({"phase":"hash","total":5,"type":"progress"})"});
    ASSERT_EQ(out->size(), 5u);
    EXPECT_EQ((*out)[0].digest, sha256Hex("1"));
    EXPECT_EQ((*out)[1].digest, sha256Hex("2"));
    EXPECT_EQ((*out)[2].kind, Kind::Absent);
    EXPECT_EQ((*out)[3].digest, sha256Hex("3"));
    EXPECT_EQ((*out)[4].kind, Kind::Unreadable);
  }
  testing::TestContext t;
  std::optional<std::vector<NodeHashOutcome>> none =
      hashNodes(platform::Env::system(), handleRootOf(ws), {}, t.context, 2);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(t.sink.events(),
            std::vector<std::string>{R"({"phase":"hash","total":0,"type":"progress"})"});
}

TEST(HashNodesTest, CancelStopsClaimsAtOnce) {
  std::vector<pelo::testing::TempEntry> files;
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("f" + std::to_string(i) + ".ts");
    files.push_back(tempFile(names.back(), std::to_string(i)));
  }
  TempWorkspace ws(files);
  std::vector<std::string_view> paths(names.begin(), names.end());
  struct Case {
    const char* name;
    bool handle;
    EnvCall open;  // how each file is opened
  };
  for (const Case& c : {Case{"one by one", false, EnvCall::OpenRead},
                        Case{"one step", true, EnvCall::OpenReadBeneath}}) {
    SCOPED_TRACE(c.name);
    workspace::WorkspaceRoot root = c.handle ? handleRootOf(ws) : hashRootOf(ws);
    FaultEnv env(platform::Env::system());
    testing::TestContext t;
    int opened = 0;
    env.setHook([&](EnvCall call, const std::string&) {
      if (call == c.open && ++opened == 3) t.cancel.store(true);
    });
    EXPECT_FALSE(hashNodes(env, root, paths, t.context, 1).has_value());
    // The flag is read before every claim: the file being hashed when it was
    // set is the last one.
    EXPECT_EQ(env.callCount(c.open), 3);
    EXPECT_EQ(t.sink.events().size(), 1u);

    // Set before hashing starts: the event is still sent, nothing is opened.
    FaultEnv quiet(platform::Env::system());
    testing::TestContext early;
    early.cancel.store(true);
    EXPECT_FALSE(hashNodes(quiet, root, paths, early.context, 4).has_value());
    EXPECT_EQ(quiet.callCount(EnvCall::OpenRead) + quiet.callCount(EnvCall::OpenReadBeneath), 0);
    EXPECT_EQ(early.sink.events().size(), 1u);
  }
}

// The cache's entries are checked ahead of the hashing, and the check may be
// stopped anywhere: the hashing takes the verdicts it got and asks for the
// rest itself. Wherever it stopped, every cached file is asked for its
// status once in all, and the outcomes are the same. The cache lies about
// b.ts (a digest that is not its content, under its true stamp) to show a
// verdict is used, and holds a stale stamp for c.ts, which must be read.
TEST(HashNodesTest, ACacheCheckStoppedAnywhereGivesTheSameOutcomes) {
  TempWorkspace ws{tempFile("a.ts", "1"),   tempFile("b.ts", "2"), tempFile("c.ts", "3"),
                   tempFile("d/e.ts", "4"), tempFile("n.ts", "5"), tempDir("state/cache")};
  platform::Env& system = platform::Env::system();
  const std::string stateDir = ws.root() + "/state";
  const store::DigestCacheOwner owner{"host", "web", ws.canonicalRoot()};
  struct Cached {
    const char* path;
    std::string digest;
    uint64_t sizeSkew;
  };
  const Cached cached[] = {{"a.ts", sha256Hex("1"), 0},
                           {"b.ts", sha256Hex("lie"), 0},
                           {"c.ts", sha256Hex("3"), 1},
                           {"d/e.ts", sha256Hex("4"), 0}};
  std::vector<store::DigestRecord> records;
  for (const Cached& c : cached) {
    Result<platform::FileStatus, platform::OsError> status = system.linkStatus(ws.path(c.path));
    ASSERT_TRUE(status.ok());
    store::FileStamp stamp = store::FileStamp::of(status.value());
    stamp.sizeBytes += c.sizeSkew;
    records.push_back(store::DigestRecord{c.path, stamp, c.digest});
  }
  // Recorded "later" than now, so that files written a moment ago are settled.
  const int64_t recordedAtNs = static_cast<int64_t>(system.wallClock100ns() * 100) + 10'000'000'000;
  ASSERT_TRUE(store::saveDigestCache(system, stateDir, owner, recordedAtNs, records).ok());
  const store::DigestCache cache = store::DigestCache::load(system, stateDir, owner);
  ASSERT_EQ(cache.entries().size(), 4u);

  const std::vector<std::string_view> paths = {"a.ts", "b.ts", "c.ts", "d/e.ts", "n.ts"};
  const workspace::WorkspaceRoot root = handleRootOf(ws);
  for (int stopAfter : {0, 1, 3, 100}) {
    SCOPED_TRACE(stopAfter);
    FaultEnv env(system);
    std::stop_source stop;
    if (stopAfter == 0) stop.request_stop();
    int asked = 0;
    env.setHook([&](EnvCall call, const std::string&) {
      if (call == EnvCall::LinkStatusAt && ++asked == stopAfter) stop.request_stop();
    });
    CacheCheck check;
    check.run(env, root, cache, stop.get_token());
    EXPECT_EQ(check.checked(), std::min<size_t>(stopAfter, 4));
    testing::TestContext t;
    std::optional<std::vector<NodeHashOutcome>> out =
        hashNodes(env, root, paths, t.context, 2, &cache, &check);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(env.callCount(EnvCall::LinkStatusAt), 4);
    const std::pair<std::string, bool> expected[] = {{sha256Hex("1"), true},
                                                     {sha256Hex("lie"), true},
                                                     {sha256Hex("3"), false},
                                                     {sha256Hex("4"), true},
                                                     {sha256Hex("5"), false}};
    ASSERT_EQ(out->size(), std::size(expected));
    for (size_t i = 0; i < out->size(); ++i) {
      SCOPED_TRACE(paths[i]);
      EXPECT_EQ((*out)[i].kind, Kind::Digest);
      EXPECT_EQ((*out)[i].digest, expected[i].first);
      EXPECT_EQ((*out)[i].reused, expected[i].second);
    }
  }
}

}  // namespace
}  // namespace pelo::impact
