#include "impact/store/gc.h"

#include <gtest/gtest.h>

#include "impact/store/store_test_util.h"
#include "support/fault_env.h"
#include "support/temp_workspace.h"

namespace pelo::impact::store {
namespace {

using pelo::testing::EnvCall;
using pelo::testing::FaultEnv;
using pelo::testing::TempEntry;
using pelo::testing::tempFile;
using pelo::testing::TempWorkspace;

constexpr int64_t MINUTE_MS = 60'000;
constexpr int64_t HOUR_MS = 3'600'000;

// A file under state/cache, `ageMs` old.
TempEntry aged(const std::string& path, int64_t ageMs, std::string content = "x") {
  return tempFile("state/cache/" + path, std::move(content), nowMs() - ageMs);
}

std::string checkpointNaming(const std::string& current, const std::string& historyJson) {
  return "{\"segmentSha256\":\"" + current + "\",\"segmentHistory\":" + historyJson + "}";
}

TEST(CollectStateGarbageTest, ReferencesLeasesAndAges) {
  struct Case {
    const char* name;
    std::vector<TempEntry> files;
    std::set<std::string> segmentsAfter;
    std::set<std::string> leasesAfter = {};
  };
  const Case cases[] = {
      {"unreferenced: kept at 59 s, removed at 60 s",
       {aged("segments/young.json", 59'000), aged("segments/old.json", 60'000)},
       {"young.json"}},
      {"temporary segments are collected by the same rule",
       {aged("segments/d.1.ThreadId1.tmp", 59'000), aged("segments/e.1.ThreadId1.tmp", HOUR_MS)},
       {"d.1.ThreadId1.tmp"}},
      {"current and history of every project's checkpoint",
       {aged("checkpoint-web.json", HOUR_MS, checkpointNaming("a", "[\"a\",\"b\"]")),
        aged("checkpoint-api.json", HOUR_MS, checkpointNaming("c", "[\"c\",7,\"d\"]")),
        aged("segments/a.json", HOUR_MS), aged("segments/b.json", HOUR_MS),
        aged("segments/c.json", HOUR_MS), aged("segments/d.json", HOUR_MS),
        aged("segments/e.json", HOUR_MS)},
       {"a.json", "b.json", "c.json", "d.json"}},
      {"a checkpoint that is not JSON protects nothing",
       {aged("checkpoint-web.json", HOUR_MS, "{\"segmentSha256\":\"a\""),
        aged("segments/a.json", MINUTE_MS)},
       {}},
      {"only checkpoint-*.json names count as checkpoints",
       {aged("checkpoint-web.1.ThreadId1.tmp", HOUR_MS, checkpointNaming("a", "[]")),
        aged("other-web.json", HOUR_MS, checkpointNaming("b", "[]")),
        aged("segments/a.json", HOUR_MS), aged("segments/b.json", HOUR_MS)},
       {}},
      {"a young lease pins its segment",
       {aged("leases/run-1", 9 * MINUTE_MS, "{\"segmentSha256\":\"a\",\"owner\":1}"),
        aged("segments/a.json", HOUR_MS)},
       {"a.json"},
       {"run-1"}},
      {"a lease of 11 minutes is deleted unread; its segment goes by age",
       {aged("leases/run-1", 11 * MINUTE_MS, "{\"segmentSha256\":\"a\"}"),
        aged("leases/run-2", 11 * MINUTE_MS, "{\"segmentSha256\":\"b\"}"),
        aged("segments/a.json", HOUR_MS), aged("segments/b.json", 30'000)},
       {"b.json"},
       {}},
      {"malformed young leases are left alone and pin nothing",
       {aged("leases/half", MINUTE_MS, "{\"segmentSha256\":"),
        aged("leases/number", MINUTE_MS, "{\"segmentSha256\":5}"),
        aged("segments/a.json", HOUR_MS)},
       {},
       {"half", "number"}},
      {"a lease modified in the future is expired",
       {aged("leases/future", -HOUR_MS, "{\"segmentSha256\":\"a\"}"),
        aged("segments/a.json", HOUR_MS)},
       {},
       {}},
      {"a segment modified in the future is old", {aged("segments/a.json", -HOUR_MS)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws(c.files);
    ws.add(pelo::testing::tempDir("state/cache/segments"));
    std::string stateDir = ws.path("state");
    collectStateGarbage(realEnv(), stateDir);
    EXPECT_EQ(dirNames(ws.path("state/cache/segments")), c.segmentsAfter);
    EXPECT_EQ(dirNames(ws.path("state/cache/leases")), c.leasesAfter);
  }
}

TEST(CollectStateGarbageTest, NeverDeletesCheckpointsLocksOrReclaimNames) {
  const std::set<std::string> kept{"checkpoint-web.json", "checkpoint-web.1.ThreadId1.tmp",
                                   "checkpoint-web.lock", "checkpoint-web.lock.reclaim.1.1000.0",
                                   "segments"};
  TempWorkspace ws(
      {aged("checkpoint-web.json", HOUR_MS, "not json"),
       aged("checkpoint-web.1.ThreadId1.tmp", HOUR_MS), aged("checkpoint-web.lock", HOUR_MS),
       aged("checkpoint-web.lock.reclaim.1.1000.0", HOUR_MS), aged("segments/a.json", HOUR_MS)});
  collectStateGarbage(realEnv(), ws.path("state"));
  EXPECT_EQ(dirNames(ws.path("state/cache")), kept);
  EXPECT_EQ(dirNames(ws.path("state/cache/segments")), std::set<std::string>());
  EXPECT_FALSE(fileExists(ws.path("state/cache/leases")));  // never created
}

TEST(CollectStateGarbageTest, UnlistableCacheStillCollectsByAge) {
  // Without the checkpoints nothing is known to be referenced, so only the
  // age protects segments; a missing state directory is simply left alone.
  TempWorkspace ws({aged("checkpoint-web.json", HOUR_MS, checkpointNaming("a", "[]")),
                    aged("segments/a.json", HOUR_MS), aged("segments/b.json", 1'000)});
  FaultEnv env(realEnv());
  env.failCall(EnvCall::ListDirectory, "/cache");
  collectStateGarbage(env, ws.path("state"));
  EXPECT_EQ(dirNames(ws.path("state/cache/segments")), std::set<std::string>{"b.json"});
  collectStateGarbage(env, ws.path("no-state"));
  EXPECT_FALSE(fileExists(ws.path("no-state")));
}

}  // namespace
}  // namespace pelo::impact::store
