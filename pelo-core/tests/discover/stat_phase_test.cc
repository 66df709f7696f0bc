#include "discover/stat_phase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "support/resolved_root.h"
#include "workspace/hook_env.h"
#include "support/temp_workspace.h"

namespace pelo::discover {
namespace {

using pelo::testing::tempDir;
using pelo::testing::tempFile;
using pelo::testing::tempLink;
using pelo::testing::mustResolveRoot;
using pelo::testing::TempWorkspace;

constexpr const char* HELLO_SHA256 =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

platform::Env& env() {
  return platform::Env::system();
}

std::vector<std::string> pathsOf(const std::vector<DiscoveredFile>& files) {
  std::vector<std::string> paths;
  for (const DiscoveredFile& f : files)
    paths.push_back(f.path);
  return paths;
}

Result<std::vector<DiscoveredFile>, DiscoverPhase> run(const TempWorkspace& ws,
                                                       std::vector<std::string> candidates,
                                                       StatOptions options) {
  Deadline deadline(env(), 20'000);
  return statAndHash(env(), std::move(candidates), mustResolveRoot(env(), ws.root()), options, deadline);
}

TEST(ResolveDiscoverThreadsTest, RequestOrProcessorCountCappedAtSixteen) {
  struct Case {
    const char* name;
    std::optional<uint64_t> threads;
    uint32_t processors;
    uint32_t expected;
  };
  const Case cases[] = {
      {"zero counts as one", 0, 8, 1},
      {"64 capped at 16", 64, 8, 16},
      {"the request beats the processor count", 3, 12, 3},
      {"huge request", UINT64_MAX, 1, 16},
      {"unknown processor count", std::nullopt, 0, 4},
      {"processor count", std::nullopt, 2, 2},
      {"above eight processors (not capped at 8 here)", std::nullopt, 12, 12},
      {"many processors", std::nullopt, 64, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveDiscoverThreads(c.threads, c.processors), c.expected);
  }
}

TEST(StatAndHashTest, KeepsOnlyRegularFilesInsideTheRootInCandidateOrder) {
  TempWorkspace ws({
      tempFile("a.ts", "hello", 1'700'000'000'123),
      tempFile("old.ts", "", -86'400'000),
      tempDir("dir.ts"),
      tempLink("inside.ts", "a.ts"),
      tempFile("../outside/o.ts", "secret"),
      tempLink("escape.ts", "../outside/o.ts"),
      tempLink("out", "../outside"),
      tempLink("broken.ts", "missing.ts"),
      tempLink("sub/up.ts", "../a.ts"),
  });
  ASSERT_EQ(::mkfifo(ws.path("pipe.ts").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("pipe.ts", ws.path("to-pipe.ts").c_str()), 0);
  StatOptions options;
  options.maxHashBytes = 1 << 20;
  options.threads = 4;
  Result<std::vector<DiscoveredFile>, DiscoverPhase> files =
      run(ws,
          {"pipe.ts", "old.ts", "dir.ts", "missing.ts", "escape.ts", "out/o.ts", "broken.ts",
           "to-pipe.ts", "inside.ts", "sub/up.ts", "a.ts"},
          options);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(pathsOf(files.value()),
            (std::vector<std::string>{"old.ts", "inside.ts", "sub/up.ts", "a.ts"}));
  const DiscoveredFile& old = files.value()[0];
  EXPECT_EQ(old.mtimeMs, -1);
  EXPECT_EQ(old.sizeBytes, 0u);
  EXPECT_EQ(old.sha256, EMPTY_SHA256);
  // A link inside the root reports its target's status and content.
  for (size_t i : {1, 2, 3}) {
    SCOPED_TRACE(files.value()[i].path);
    EXPECT_EQ(files.value()[i].mtimeMs, 1'700'000'000'123);
    EXPECT_EQ(files.value()[i].sizeBytes, 5u);
    EXPECT_EQ(files.value()[i].sha256, HELLO_SHA256);
  }
}

TEST(StatAndHashTest, DigestsOnlyWhenAskedAndUpToTheSizeLimit) {
  TempWorkspace ws({tempFile("five.ts", "hello")});
  struct Case {
    const char* name;
    bool hash;
    uint64_t maxHashBytes;
    std::optional<std::string> sha256;
  };
  const Case cases[] = {
      {"exactly the limit is hashed", true, 5, HELLO_SHA256},
      {"one byte over is not", true, 4, std::nullopt},
      {"hash off", false, 1 << 20, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatOptions options;
    options.hash = c.hash;
    options.maxHashBytes = c.maxHashBytes;
    Result<std::vector<DiscoveredFile>, DiscoverPhase> files = run(ws, {"five.ts"}, options);
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files.value().size(), 1u);
    EXPECT_EQ(files.value()[0].sizeBytes, 5u);
    EXPECT_EQ(files.value()[0].sha256, c.sha256);
  }
}

TEST(StatAndHashTest, ManyWorkersKeepCandidateOrder) {
  std::vector<pelo::testing::TempEntry> entries;
  std::vector<std::string> candidates;
  std::vector<std::string> expected;
  for (int i = 0; i < 400; ++i) {
    std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".ts";
    // Sizes vary a lot, so workers finish out of order.
    entries.push_back(tempFile(path, std::string(static_cast<size_t>((i * 7919) % 20000), 'x')));
    candidates.push_back(path);
    if (i % 5 == 0) candidates.push_back("d0/gone" + std::to_string(i) + ".ts");
  }
  std::shuffle(candidates.begin(), candidates.end(), std::mt19937(7));
  for (const std::string& c : candidates) {
    if (c.find("gone") == std::string::npos) expected.push_back(c);
  }
  TempWorkspace ws(entries);
  for (uint32_t threads : {1u, 16u}) {
    SCOPED_TRACE(threads);
    StatOptions options;
    options.maxHashBytes = 1 << 20;
    options.threads = threads;
    Result<std::vector<DiscoveredFile>, DiscoverPhase> files = run(ws, candidates, options);
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(pathsOf(files.value()), expected);
  }
}

TEST(StatAndHashTest, AnExhaustedDeadlineDiscardsEverything) {
  TempWorkspace ws({tempFile("a.ts"), tempFile("b.ts")});
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    bool fails;
  };
  const Case cases[] = {
      {"candidates left", {"a.ts", "b.ts"}, true},
      {"nothing to visit", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deadline deadline(env(), 1);
    env().sleepForMs(5);
    StatOptions options;
    options.threads = 2;
    Result<std::vector<DiscoveredFile>, DiscoverPhase> files =
        statAndHash(env(), c.candidates, mustResolveRoot(env(), ws.root()), options, deadline);
    ASSERT_EQ(!files.ok(), c.fails);
    if (c.fails) {
      EXPECT_EQ(files.error(), DiscoverPhase::StatHash);
    }
  }
}

}  // namespace
}  // namespace pelo::discover

namespace pelo::discover {
namespace {

size_t threadCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The thread count once it has held still for 50 ms (at most five seconds).
// A thread that a join has waited for may still be listed for a moment: the
// kernel wakes the joiner before it removes the thread, and under qemu-user
// the emulator's host thread outlives the emulated one a little longer.
size_t settledThreadCount() {
  size_t last = threadCount();
  int stillFor = 0;
  for (int i = 0; i < 5000 && stillFor < 50; ++i) {
    env().sleepForMs(1);
    size_t now = threadCount();
    stillFor = now == last ? stillFor + 1 : 0;
    last = now;
  }
  return last;
}

// The digest must come from the file that was judged. Each change happens
// just before the first open: the one-step open below the root's handle, or,
// with the handle refused, the open that follows the checks one by one.
TEST(StatAndHashTest, ChangesAfterTheChecksNeverFeedTheDigest) {
  constexpr const char* SECRET_SHA256 =
      "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";  // "secret"
  struct Case {
    const char* name;
    std::function<void(TempWorkspace&)> change;
    bool listed;                         // still in the result
    std::optional<std::string> sha256;   // when listed
  };
  const Case cases[] = {
      {"directory swapped for a link to outside",
       [](TempWorkspace& ws) {
         ASSERT_EQ(::rename(ws.path("d").c_str(), ws.path("d.real").c_str()), 0);
         ws.add(tempLink("d", "../outside"));
       },
       false, std::nullopt},
      {"file swapped for a link to outside",
       [](TempWorkspace& ws) {
         ws.remove("d/x.ts");
         ws.add(tempLink("d/x.ts", "../../outside/x.ts"));
       },
       false, std::nullopt},
      {"file swapped for a FIFO",
       [](TempWorkspace& ws) {
         ws.remove("d/x.ts");
         ASSERT_EQ(::mkfifo(ws.path("d/x.ts").c_str(), 0644), 0);
       },
       false, std::nullopt},
      {"file grew past maxHashBytes", [](TempWorkspace& ws) { ws.add(tempFile("d/x.ts", "hello!")); },
       true, std::nullopt},
      {"nothing changed", [](TempWorkspace&) {}, true, HELLO_SHA256},
  };
  using RootHandle = workspace::HookEnv::RootHandle;
  for (auto [rootHandle, way] : {std::pair{RootHandle::Forwarded, "one step"},
                                 std::pair{RootHandle::Refused, "one by one"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + way);
      TempWorkspace ws({tempFile("d/x.ts", "hello"), tempFile("../outside/x.ts", "secret")});
      workspace::HookEnv hooked(env(), rootHandle);
      workspace::WorkspaceRoot root = mustResolveRoot(hooked, ws.root());
      ASSERT_EQ(root.handle == nullptr, rootHandle == RootHandle::Refused);
      bool changed = false;
      hooked.beforeOpen = [&](const std::string&) {
        if (!changed) c.change(ws);
        changed = true;
      };
      StatOptions options;
      options.maxHashBytes = 5;
      Deadline deadline(hooked, 20'000);
      Result<std::vector<DiscoveredFile>, DiscoverPhase> files =
          statAndHash(hooked, {"d/x.ts"}, root, options, deadline);
      ASSERT_TRUE(files.ok());
      EXPECT_TRUE(changed);
      ASSERT_EQ(files->size(), c.listed ? 1u : 0u);
      if (c.listed) {
        EXPECT_EQ(files.value()[0].sha256, c.sha256);
        EXPECT_NE(files.value()[0].sha256, std::optional<std::string>(SECRET_SHA256));
      }
    }
  }
}

// A digest that outlives the deadline is cut short between two reads: a
// single huge file cannot hold the answer back until it is hashed whole.
TEST(StatAndHashTest, TheDeadlineEndsADigestInsideALargeFile) {
  TempWorkspace ws({tempFile("huge.ts")});
  // Sparse: 4 GiB of zeros to hash, nothing on disk.
  ASSERT_EQ(::truncate(ws.path("huge.ts").c_str(), off_t{4} << 30), 0);
  StatOptions options;
  options.maxHashBytes = uint64_t{8} << 30;
  Deadline deadline(env(), 100);
  Result<std::vector<DiscoveredFile>, DiscoverPhase> files =
      statAndHash(env(), {"huge.ts"}, mustResolveRoot(env(), ws.root()), options, deadline);
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error(), DiscoverPhase::StatHash);
}

TEST(StatPhaseTest, CandidatesArrivingInBatchesKeepTheirOrder) {
  std::vector<pelo::testing::TempEntry> entries;
  std::vector<std::vector<std::string>> batches(5);
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    std::string path = "f" + std::to_string(i) + ".ts";
    entries.push_back(tempFile(path, std::string(static_cast<size_t>(i * 37 % 5000), 'y')));
    batches[static_cast<size_t>(i) % 5].push_back(path);
  }
  for (const auto& batch : batches)
    expected.insert(expected.end(), batch.begin(), batch.end());
  TempWorkspace ws(entries);
  workspace::WorkspaceRoot root = mustResolveRoot(env(), ws.root());
  Deadline deadline(env(), 20'000);
  StatOptions options;
  options.maxHashBytes = 1 << 20;
  options.threads = 3;
  StatPhase phase(env(), root, options, deadline);
  for (auto& batch : batches) {
    phase.add(std::move(batch));
    // Give the workers time to run dry and wait for more.
    env().sleepForMs(2);
  }
  Result<std::vector<DiscoveredFile>, DiscoverPhase> files = phase.finish();
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(pathsOf(files.value()), expected);
}

TEST(StatPhaseTest, DestroyedUnfinishedItStopsWaitingWorkers) {
  TempWorkspace ws({tempFile("a.ts")});
  workspace::WorkspaceRoot root = mustResolveRoot(env(), ws.root());
  Deadline deadline(env(), 20'000);
  StatOptions options;
  options.threads = 4;
  // A sanitizer may start a thread of its own along with the first one the
  // process starts; one thread started and joined here puts it into the
  // baseline, so that the counts below see the workers alone.
  std::thread([] {}).join();
  size_t threadsBefore = settledThreadCount();
  {
    StatPhase phase(env(), root, options, deadline);
    phase.add({"a.ts", "b.ts"});
    EXPECT_EQ(settledThreadCount(), threadsBefore + 2);
    // Enumeration failed: no finish(). The destructor must wake the workers
    // that wait for more candidates, and join them.
  }
  EXPECT_EQ(settledThreadCount(), threadsBefore);
}

}  // namespace
}  // namespace pelo::discover
