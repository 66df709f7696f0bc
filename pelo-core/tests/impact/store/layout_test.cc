#include "impact/store/layout.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "impact/store/store_test_util.h"
#include "support/fault_env.h"
#include "support/temp_workspace.h"

namespace pelo::impact::store {
namespace {

using pelo::testing::FaultEnv;
using pelo::testing::tempFile;
using pelo::testing::TempWorkspace;

TEST(StoreLayoutTest, PathsUnderTheStateDirectory) {
  struct Case {
    const char* stateDir;
    const char* checkpoint;
  };
  const Case cases[] = {
      {"/s", "/s/cache/checkpoint-web.json"},
      {"/s/", "/s/cache/checkpoint-web.json"},
      {"rel/dir", "rel/dir/cache/checkpoint-web.json"},
      {"", "cache/checkpoint-web.json"},  // the current directory, never the file system root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stateDir);
    EXPECT_EQ(checkpointPath(c.stateDir, "web"), c.checkpoint);
  }
  EXPECT_EQ(commitLockPath("/s", "web.app_2-x"), "/s/cache/checkpoint-web.app_2-x.lock");
  EXPECT_EQ(segmentPath("/s", "ab"), "/s/cache/segments/ab.json");
  EXPECT_EQ(leasesDir("/s"), "/s/cache/leases");
  EXPECT_EQ(checkpointTempName("web", "17.ThreadId1"), "checkpoint-web.17.ThreadId1.tmp");
  EXPECT_EQ(segmentTempName("ab", "17.ThreadId1"), "ab.17.ThreadId1.tmp");
}

TEST(StoreLayoutTest, SegmentNamesThatWouldLeaveTheDirectory) {
  struct Case {
    std::string digest;
    bool safe;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {std::string(64, 'A'), true},  // wrong case, but harmless as a name
      {"", true},
      {"...", true},
      {".", false},
      {"..", false},
      {"../checkpoint-web", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(isSafeSegmentName(c.digest), c.safe);
  }
}

TEST(StoreLayoutTest, NowUnixMsTruncatesTheHundredNanosecondClock) {
  FaultEnv env(realEnv());
  env.setWallClock100ns(17'000'000'009'999);
  EXPECT_EQ(nowUnixMs(env), 1'700'000'000u);
  env.setWallClock100ns(0);
  EXPECT_EQ(nowUnixMs(env), 0u);
}

TEST(StoreLayoutTest, FileAgeFromModificationTime) {
  TempWorkspace ws({tempFile("f", "x")});
  FaultEnv env(realEnv());
  const uint64_t now100ns = 17'000'000'000'000'000;  // 1,700,000,000,000 ms
  const int64_t nowMsValue = 1'700'000'000'000;
  env.setWallClock100ns(now100ns + 5'000);  // half a millisecond past a whole one
  struct Case {
    const char* name;
    int64_t mtimeMs;
    uint64_t ageMs;
  };
  const Case cases[] = {
      {"same millisecond", nowMsValue, 0},
      {"10.5 s old", nowMsValue - 10'500, 10'500},
      {"before 1970", -1'000, static_cast<uint64_t>(nowMsValue) + 1'000},
      {"in the future", nowMsValue + 1, AGE_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws.setMtimeMs("f", c.mtimeMs);
    EXPECT_EQ(fileAgeMs(env, ws.path("f")), c.ageMs);
  }
  EXPECT_EQ(fileAgeMs(env, ws.path("missing")), AGE_UNKNOWN);
}

TEST(StoreLayoutTest, ReclaimNamesAreUniqueWithinOneMillisecond) {
  FaultEnv env(realEnv());
  env.setWallClock100ns(12'340'000);  // 1234 ms
  std::string first = makeReclaimName(env, "/s/cache/checkpoint-web.lock");
  std::string second = makeReclaimName(env, "/s/cache/checkpoint-web.lock");
  std::string prefix =
      "/s/cache/checkpoint-web.lock.reclaim." + std::to_string(env.processId()) + ".1234.";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  ASSERT_EQ(second.rfind(prefix, 0), 0u) << second;
  uint64_t n1 = std::stoull(first.substr(prefix.size()));
  uint64_t n2 = std::stoull(second.substr(prefix.size()));
  EXPECT_EQ(n2, n1 + 1);
}

TEST(StoreLayoutTest, WriteTokenNamesProcessAndThread) {
  platform::Env& env = realEnv();
  std::string mine = writeToken(env);
  EXPECT_EQ(mine, writeToken(env));  // fixed for the thread
  std::string prefix = std::to_string(env.processId()) + ".ThreadId";
  ASSERT_EQ(mine.rfind(prefix, 0), 0u) << mine;
  EXPECT_GT(std::stoull(mine.substr(prefix.size())), 0u);

  std::set<std::string> tokens{mine};
  std::vector<std::thread> threads;
  std::vector<std::string> seen(4);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = writeToken(env); });
  }
  for (std::thread& t : threads)
    t.join();
  tokens.insert(seen.begin(), seen.end());
  EXPECT_EQ(tokens.size(), 5u);
}

TEST(StoreLayoutTest, ReadFileBytesReadsWholeFilesAndRefusesDirectories) {
  std::string big(200'000, 'q');
  big[199'999] = 'z';
  TempWorkspace ws({tempFile("big", big), tempFile("empty", "")});
  EXPECT_EQ(fileText(ws.path("big")), big);
  Result<std::string, platform::OsError> empty = readFileBytes(realEnv(), ws.path("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");
  EXPECT_FALSE(readFileBytes(realEnv(), ws.root()).ok());
  EXPECT_TRUE(readFileBytes(realEnv(), ws.path("nothing")).error().notFound());
}

}  // namespace
}  // namespace pelo::impact::store
