/*
 * Checks the helpers that name, read and date the store's files. Functions that only build or
 * judge names are run over tables of strings. Reading and age functions work on real temporary
 * files, and FaultEnv sets the wall clock where the result depends on the time. Reading and link
 * ages are checked both by path and through an open directory handle, since both forms must give
 * the same answer.
 */
#include "impact/store/layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "impact/store/store_test_util.h"
#include "support/fault_env.h"
#include "support/temp_workspace.h"
#include "workspace/file_bytes.h"

namespace pelo::impact::store {
namespace {

using pelo::testing::FaultEnv;
using pelo::testing::tempDir;
using pelo::testing::tempFifo;
using pelo::testing::tempFile;
using pelo::testing::tempLink;
using pelo::testing::TempWorkspace;

TEST(StoreLayoutTest, PathsUnderTheStateDirectory) {
  struct Case {
    const char* stateDir;
    const char* checkpoint;
  };
  // A trailing slash must not be doubled, and an empty state directory must give a relative path.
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
  // Dots, underscores and hyphens in a project name go into the file name unchanged.
  EXPECT_EQ(commitLockPath("/s", "web.app_2-x"), "/s/cache/checkpoint-web.app_2-x.lock");
  EXPECT_EQ(segmentPath("/s", "ab"), "/s/cache/segments/ab.json");
  EXPECT_EQ(leasesDir("/s"), "/s/cache/leases");
  // The temporary name functions give a bare entry name without a directory, unlike the path
  // functions above.
  EXPECT_EQ(checkpointTempName("web", "17.ThreadId1"), "checkpoint-web.17.ThreadId1.tmp");
  EXPECT_EQ(segmentTempName("ab", "17.ThreadId1"), "ab.17.ThreadId1.tmp");
}

TEST(StoreLayoutTest, SegmentNamesThatWouldLeaveTheDirectory) {
  struct Case {
    std::string digest;
    bool safe;
  };
  // The question is only whether the text stays a single path component, not whether it is a
  // digest, so the empty string and "..." pass. The last row passes its length of 3 explicitly:
  // built from the literal alone, the string would stop at the zero byte and become "a", which is
  // allowed.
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

TEST(StoreLayoutTest, OnlyTheStoresOwnSegmentEntryNames) {
  const std::string d(64, 'a');
  // Four runs of the sixteen lower-case digits, 64 in all, so that each permitted digit occurs in
  // an accepted name.
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    bool ours;
  };
  // Most refused rows differ from an accepted name in one detail: 63 or 65 digits, a "g" among
  // them, no number after ThreadId, no process id, or something after the final extension. A
  // looser pattern would let one of them through.
  const Case cases[] = {
      {hex + ".json", true},
      {d + ".17.ThreadId1.tmp", true},
      {d + ".4194304.ThreadId12.tmp", true},
      {std::string(64, 'A') + ".json", false},  // upper case is never written
      {std::string(63, 'a') + ".json", false},
      {std::string(65, 'a') + ".json", false},
      {std::string(63, 'a') + "g.json", false},
      {d, false},
      {d + ".json.tmp", false},
      {d + ".jsonx", false},
      {d + ".17.ThreadId.tmp", false},
      {d + "..ThreadId1.tmp", false},
      {d + ".x17.ThreadId1.tmp", false},
      {d + ".17.ThreadId1.tmp.json", false},
      {d + ".17.ThreadId1", false},
      {d + ".17.Thread1.tmp", false},
      {"a.json", false},
      {"notes.txt", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isStoreSegmentEntryName(c.name), c.ours);
  }
}

TEST(StoreLayoutTest, ReadStoreFileReadsOnlyRegularFilesWithinTheBound) {
  // Each entry is read through a handle on its directory and by path; the
  // link targets exist and would be readable if followed.
  TempWorkspace ws({tempFile("d/file", "0123456789"), tempFile("d/empty", ""),
                    tempFile("outside", "outside"), tempLink("d/link", "../outside"),
                    tempLink("d/zero", "/dev/zero"), tempFifo("d/pipe"), tempDir("d/dir")});
  struct Case {
    const char* name;
    uint64_t maxBytes;
    std::optional<std::string> bytes;  // nullopt: refused
  };
  // The bound is inclusive: ten bytes are read with a limit of 10 and refused with 9, and an empty
  // file is read with a limit of 0.
  const Case cases[] = {
      {"file", 10, "0123456789"},
      {"file", 9, std::nullopt},
      {"empty", 0, ""},
      {"link", MAX_LOCK_BYTES, std::nullopt},
      {"zero", MAX_LOCK_BYTES, std::nullopt},
      {"pipe", MAX_LOCK_BYTES, std::nullopt},  // refused at once, never waited on
      {"dir", MAX_LOCK_BYTES, std::nullopt},
      {"missing", MAX_LOCK_BYTES, std::nullopt},
  };
  Result<platform::File, platform::OsError> dir = realEnv().openDirectoryNoFollow(ws.path("d"));
  ASSERT_TRUE(dir.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.maxBytes));
    Result<std::string, platform::OsError> atHandle =
        readStoreFile(realEnv(), dir.value(), c.name, c.maxBytes);
    Result<std::string, platform::OsError> atPath =
        readStoreFile(realEnv(), ws.path("d/") + c.name, c.maxBytes);
    for (const auto* read : {&atHandle, &atPath}) {
      // This is an assertion because value() below may only be used on a successful read. If the
      // two disagreed, going on would access a value that is not there.
      ASSERT_EQ(read->ok(), c.bytes.has_value());
      if (c.bytes) {
        EXPECT_EQ(read->value(), *c.bytes);
      }
    }
  }
  // A missing file must be distinguishable from a refused one, and the refusals from each other,
  // so the kind of error is checked as well as the failure.
  EXPECT_TRUE(readStoreFile(realEnv(), dir.value(), "missing", 10).error().notFound());
  EXPECT_EQ(readStoreFile(realEnv(), dir.value(), "file", 9).error().text,
            workspace::TOO_LARGE_TEXT);
  EXPECT_EQ(readStoreFile(realEnv(), dir.value(), "pipe", 9).error().text,
            workspace::NOT_REGULAR_TEXT);
}

TEST(StoreLayoutTest, CacheDirectoryIsNeverOpenedThroughALink) {
  TempWorkspace ws({tempDir("real/cache"), tempDir("elsewhere"), tempLink("linked", "real"),
                    tempLink("hijacked/cache", "../elsewhere")});
  // The three directories separate the cases: a plain cache, a cache reached through a linked
  // state directory, and a cache that is itself a link. The target of the last one exists, so it
  // is the link that causes the refusal and not a missing directory.
  EXPECT_TRUE(openCacheDir(realEnv(), ws.path("real")).ok());
  EXPECT_TRUE(openCacheDir(realEnv(), ws.path("linked")).ok());  // the state directory may be one
  EXPECT_FALSE(openCacheDir(realEnv(), ws.path("hijacked")).ok());
  EXPECT_TRUE(openCacheDir(realEnv(), ws.path("none")).error().notFound());
}

TEST(StoreLayoutTest, NowUnixMsTruncatesTheHundredNanosecondClock) {
  FaultEnv env(realEnv());
  // One millisecond is 10,000 ticks of 100 ns, so this is 1,700,000,000.9999 ms. Rounding to the
  // nearest would give 1,700,000,001.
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
  // The extra half millisecond shows where truncation happens. A file from the same whole
  // millisecond is 0.5 ms old and must give 0. One stamped a millisecond later is 0.5 ms ahead of
  // the clock and must give AGE_UNKNOWN, not 0.
  env.setWallClock100ns(now100ns + 5'000);  // half a millisecond past a whole one
  struct Case {
    const char* name;
    int64_t mtimeMs;
    uint64_t ageMs;
  };
  // The row before 1970 has a negative modification time: 1,700,000,000,000 + 1,000 gives an age
  // of 1,700,000,001,000 ms. Converting the time to unsigned before subtracting could spoil this
  // or take it for a future time.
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

TEST(StoreLayoutTest, AgeOfALinkIsItsOwnNotItsTargets) {
  const int64_t hourAgoMs = nowMs() - 3'600'000;
  TempWorkspace ws(
      {tempFile("d/target", "x"), tempLink("d/link", "target"), tempLink("d/dangling", "nothing")});
  // The time has to be set on the link itself. The target keeps its recent time, which is checked
  // at the end, and the dangling link has no target that could take one.
  ws.setMtimeMs("d/link", hourAgoMs);
  ws.setMtimeMs("d/dangling", hourAgoMs);
  Result<platform::File, platform::OsError> dir = realEnv().openDirectoryNoFollow(ws.path("d"));
  ASSERT_TRUE(dir.ok());
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_GE(fileAgeMs(realEnv(), ws.path("d/") + name), 3'600'000u);
    // AGE_UNKNOWN is larger than a real age, so the lower bound alone would also accept a failed
    // lookup. The upper bound rules that out.
    EXPECT_LT(fileAgeMs(realEnv(), ws.path("d/") + name), AGE_UNKNOWN);
    EXPECT_GE(fileAgeMsAt(realEnv(), dir.value(), name), 3'600'000u);
    EXPECT_LT(fileAgeMsAt(realEnv(), dir.value(), name), AGE_UNKNOWN);
  }
  EXPECT_LT(fileAgeMsAt(realEnv(), dir.value(), "target"), 3'600'000u);
  EXPECT_EQ(fileAgeMsAt(realEnv(), dir.value(), "missing"), AGE_UNKNOWN);
}

TEST(StoreLayoutTest, ReclaimNamesAreUniqueWithinOneMillisecond) {
  FaultEnv env(realEnv());
  // With the clock standing still both names carry the same 1234, so only the number at the end
  // can tell them apart.
  env.setWallClock100ns(12'340'000);  // 1234 ms
  std::string first = makeReclaimName(env, "/s/cache/checkpoint-web.lock");
  std::string second = makeReclaimName(env, "/s/cache/checkpoint-web.lock");
  std::string prefix =
      "/s/cache/checkpoint-web.lock.reclaim." + std::to_string(env.processId()) + ".1234.";
  // The name must start with the prefix before the rest is cut off and parsed as a number, hence
  // an assertion.
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  ASSERT_EQ(second.rfind(prefix, 0), 0u) << second;
  uint64_t n1 = std::stoull(first.substr(prefix.size()));
  uint64_t n2 = std::stoull(second.substr(prefix.size()));
  // Only the difference is checked, because the count may already have been advanced elsewhere in
  // the process.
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
  // `seen` has its full size before the first thread starts and each thread writes only its own
  // element, so no lock is needed. The index is captured by value because the loop goes on
  // changing it.
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = writeToken(env); });
  }
  // All threads must have finished before their results are read.
  for (std::thread& t : threads)
    t.join();
  tokens.insert(seen.begin(), seen.end());
  // Four threads and the calling one give five tokens. A thread may end before the next one
  // starts, so a number must not be handed out again after its thread is gone.
  EXPECT_EQ(tokens.size(), 5u);
}

}  // namespace
}  // namespace pelo::impact::store
