/*
 * Checks when a file's stamp may be trusted for reuse and how records of path, stamp and digest
 * survive a trip through the cache file. Most tests build a workspace, save or plant a cache file
 * for one owner, load it through the real environment and look at the entries. A load that meets a
 * foreign or damaged file yields no entries, so the tests tell refusal from success by the entry
 * count. The records share constant digests and an owner, and their paths must be in sorted order
 * to load.
 */
#include "impact/store/digest_cache.h"

#include <gtest/gtest.h>

#include "impact/store/gc.h"
#include "impact/store/layout.h"
#include "impact/store/store_test_util.h"
#include "support/file_text.h"
#include "support/temp_workspace.h"

namespace pelo::impact::store {
namespace {

using pelo::testing::tempDir;
using pelo::testing::TempWorkspace;

constexpr int64_t SECOND_NS = 1'000'000'000;
// A fixed moment keeps the results independent of the clock. The product is 1.8e18, which still
// fits in a signed 64-bit integer.
constexpr int64_t NOW_NS = 1'800'000'000 * SECOND_NS;

// The comparison is strict: a file exactly the granularity old is unsettled, and one nanosecond
// more settles it. Either time alone can spoil the result, and so can a change time or inode of 0,
// which stands for unknown. Negative times are ordinary values.
TEST(IsSettledTest, BothTimesMustPrecedeTheMomentByMoreThanTheGranularity) {
  struct Case {
    const char* name;
    int64_t mtimeNs, ctimeNs, recordedAtNs;
    bool settled;
    uint64_t inode;
  };
  // The newest time that is still too recent for a record made at NOW_NS.
  const int64_t edge = NOW_NS - TIMESTAMP_GRANULARITY_NS;
  const Case cases[] = {
      {"both an hour old", NOW_NS - 3600 * SECOND_NS, NOW_NS - 3600 * SECOND_NS, NOW_NS, true, 2},
      {"changed in the moment's second", NOW_NS - 3600 * SECOND_NS, NOW_NS - SECOND_NS / 2,
       NOW_NS, false, 2},
      {"modified just now, time restored later", NOW_NS - 1, NOW_NS - 3600 * SECOND_NS, NOW_NS,
       false, 2},
      {"exactly the granularity old", edge, edge, NOW_NS, false, 2},
      {"one nanosecond more", edge - 1, edge - 1, NOW_NS, true, 2},
      {"a time after the moment", NOW_NS + SECOND_NS, NOW_NS - 3600 * SECOND_NS, NOW_NS, false, 2},
      {"times before 1970", -5 * SECOND_NS, -5 * SECOND_NS, NOW_NS, true, 2},
      {"a moment near 1970", -10 * SECOND_NS, -10 * SECOND_NS, 1, false, 2},
      {"no change time known", NOW_NS - 3600 * SECOND_NS, 0, NOW_NS, false, 2},
      {"no inode known", NOW_NS - 3600 * SECOND_NS, NOW_NS - 3600 * SECOND_NS, NOW_NS, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first and third values stay the same in every row, so a result can depend only on the
    // inode and the times.
    FileStamp stamp{1, c.inode, 3, c.mtimeNs, c.ctimeNs};
    EXPECT_EQ(isSettled(stamp, c.recordedAtNs), c.settled);
  }
}

const DigestCacheOwner OWNER{"build-host", "web", "/work/root"};
// Parentheses matter here: braces would pick the initializer list and give a string of two
// characters instead of 64.
const std::string DIGEST_A(64, 'a');
const std::string DIGEST_B = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Listed in path order, because a file with paths out of order loads as empty. The second stamp
// has a negative time, so the round trip also covers the sign.
std::vector<DigestRecord> twoRecords() {
  return {DigestRecord{"src/a.ts", FileStamp{7, 11, 4, 100, 200}, DIGEST_A},
          DigestRecord{"src/b.ts", FileStamp{7, 12, 5, -100, 300}, DIGEST_B}};
}

// The root is not part of the name, so two owners that differ in the root alone share one file.
std::string cachePath(const TempWorkspace& ws, const DigestCacheOwner& owner) {
  return ws.root() + "/state/cache/" + digestCacheFileName(owner.projectId, owner.host);
}

// Loaded digests are raw bytes while the records hold hex text, so they are compared through this
// conversion.
std::string hexOf(std::string_view raw) {
  std::string hex;
  for (char c : raw) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    // Without the cast a byte such as 0xab could be a negative char and index before the table. As
    // unsigned it gives 10 and 11, hence "ab".
    hex += DIGITS[static_cast<unsigned char>(c) >> 4];
    hex += DIGITS[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

TEST(DigestCacheTest, SavedRecordsLoadBackForTheirOwnerOnly) {
  TempWorkspace ws({tempDir("state/cache")});
  std::string stateDir = ws.root() + "/state";
  std::vector<DigestRecord> records = twoRecords();
  ASSERT_TRUE(saveDigestCache(realEnv(), stateDir, OWNER, NOW_NS, records).ok());

  DigestCache loaded = DigestCache::load(realEnv(), stateDir, OWNER);
  // Must stop the test on a mismatch, since the loop below indexes the loaded entries by the
  // records' positions.
  ASSERT_EQ(loaded.entries().size(), 2u);
  EXPECT_EQ(loaded.recordedAtNs(), NOW_NS);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(loaded.entries()[i].path, records[i].path);
    EXPECT_EQ(loaded.entries()[i].stamp, records[i].stamp);
    EXPECT_EQ(hexOf(loaded.entries()[i].digest), records[i].digest);
  }

  struct Case {
    const char* name;
    DigestCacheOwner owner;
  };
  // Each row differs from OWNER in one field, so every field has to be compared on its own.
  const Case foreign[] = {
      {"another host", {"other-host", "web", "/work/root"}},
      {"another project", {"build-host", "api", "/work/root"}},
      {"another root", {"build-host", "web", "/work/other"}},
  };
  for (const Case& c : foreign) {
    SCOPED_TRACE(c.name);
    // Read under the owner's file name, as a host or project whose name
    // spells the same after the name's character rule would.
    std::string bytes = testing::fileText(cachePath(ws, OWNER));
    ASSERT_TRUE(saveDigestCache(realEnv(), stateDir, c.owner, NOW_NS, records).ok());
    // Removed first where the names differ: a rename onto an existing name
    // fails on Windows.
    if (cachePath(ws, c.owner) != cachePath(ws, OWNER)) {
      std::remove(cachePath(ws, OWNER).c_str());
      ASSERT_EQ(std::rename(cachePath(ws, c.owner).c_str(), cachePath(ws, OWNER).c_str()), 0);
    }
    EXPECT_TRUE(DigestCache::load(realEnv(), stateDir, OWNER).entries().empty());
    // Puts back the bytes read at the start of the pass, so that the next one begins with OWNER's
    // own file.
    ws.add(testing::tempFile("state/cache/" + digestCacheFileName("web", "build-host"), bytes));
  }
}

TEST(DigestCacheTest, DamagedFilesAreIgnoredWhole) {
  TempWorkspace ws({tempDir("state/cache")});
  std::string stateDir = ws.root() + "/state";
  std::vector<DigestRecord> records = twoRecords();
  std::string good = serializeDigestCache(OWNER, NOW_NS, records);
  std::string name = "state/cache/" + digestCacheFileName("web", "build-host");

  // A digest that is not 64 hex digits is never saved.
  std::vector<DigestRecord> withBad = records;
  // Three records go in and two come out: a bad digest costs its own record, whereas damage to the
  // bytes costs the whole file.
  withBad.push_back(DigestRecord{"src/c.ts", FileStamp{}, "not a digest"});
  ws.add(testing::tempFile(name, serializeDigestCache(OWNER, NOW_NS, withBad)));
  EXPECT_EQ(DigestCache::load(realEnv(), stateDir, OWNER).entries().size(), 2u);

  std::string flipped = good;
  // Flips the lowest bit of the middle byte. The length stays the same, so a size check would not
  // notice.
  flipped[flipped.size() / 2] ^= 1;
  std::vector<DigestRecord> unordered = {records[1], records[0]};
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 1)},
      {"one bit flipped", flipped},
      {"paths out of order", serializeDigestCache(OWNER, NOW_NS, unordered)},
      {"trailing bytes", good + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws.add(testing::tempFile(name, c.bytes));
    EXPECT_TRUE(DigestCache::load(realEnv(), stateDir, OWNER).entries().empty());
  }
}

TEST(DigestCacheTest, GarbageCollectionLeavesTheCacheAlone) {
  TempWorkspace ws({tempDir("state/cache/segments")});
  std::string stateDir = ws.root() + "/state";
  ASSERT_TRUE(saveDigestCache(realEnv(), stateDir, OWNER, NOW_NS, twoRecords()).ok());
  // A day old, so that a collector going by age would have a reason to remove it.
  setAgeMs(cachePath(ws, OWNER), 24 * 3'600'000);
  collectStateGarbage(realEnv(), stateDir);
  EXPECT_EQ(DigestCache::load(realEnv(), stateDir, OWNER).entries().size(), 2u);
}

// Saving reports the failure and does not create the state directory as a side effect.
TEST(DigestCacheTest, NothingIsWrittenWithoutTheStoreDirectory) {
  TempWorkspace ws({tempDir("other")});
  std::string stateDir = ws.root() + "/state";
  EXPECT_FALSE(saveDigestCache(realEnv(), stateDir, OWNER, NOW_NS, twoRecords()).ok());
  EXPECT_FALSE(fileExists(stateDir));
}

TEST(DigestCacheTest, IndexesMatchSortedPathsToEntries) {
  TempWorkspace ws({tempDir("state/cache")});
  std::string stateDir = ws.root() + "/state";
  // Empty stamps are saved and loaded like others; whether a stamp is settled does not decide if
  // its record is kept.
  std::vector<DigestRecord> records = {
      DigestRecord{"a", FileStamp{}, DIGEST_A}, DigestRecord{"b/c", FileStamp{}, DIGEST_A},
      DigestRecord{"d", FileStamp{}, DIGEST_A}};
  ASSERT_TRUE(saveDigestCache(realEnv(), stateDir, OWNER, NOW_NS, records).ok());
  DigestCache cache = DigestCache::load(realEnv(), stateDir, OWNER);
  // Covers gaps before the first entry, between entries and past the last. "b" is a prefix of
  // "b/c" but must not match it, while "b/c" gives 1, its position among the entries.
  std::vector<std::string_view> paths = {"0", "a", "b", "b/c", "c", "e"};
  constexpr uint32_t NO = DigestCache::NO_ENTRY;
  EXPECT_EQ(cache.indexesOf(paths), (std::vector<uint32_t>{NO, 0, NO, 1, NO, NO}));
}

}  // namespace
}  // namespace pelo::impact::store
