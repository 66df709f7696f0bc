/*
 * Runs collectStateGarbage on real temporary directories and checks by listing them which segments
 * and leases survive. The main test is a table: each row lays out entries of chosen ages, collects
 * once, and compares the names left under state/cache/segments and state/cache/leases with two
 * expected sets. The tests after it deal with links, with names the collector must leave alone,
 * and with a cache directory that cannot be listed. Ages are made by back-dating modification
 * times against the real clock, so an expectation close to a limit needs slack for the time the
 * test itself takes.
 */
#include "impact/store/gc.h"

#include <gtest/gtest.h>

#include "impact/store/store_test_util.h"
#include "support/fault_env.h"
#include "support/temp_workspace.h"

namespace pelo::impact::store {
namespace {

using pelo::testing::EnvCall;
using pelo::testing::FaultEnv;
using pelo::testing::tempDir;
using pelo::testing::TempEntry;
using pelo::testing::tempFifo;
using pelo::testing::tempFile;
using pelo::testing::tempLink;
using pelo::testing::TempWorkspace;

constexpr int64_t MINUTE_MS = 60'000;
constexpr int64_t HOUR_MS = 3'600'000;

// A file under state/cache, `ageMs` old.
TempEntry aged(const std::string& path, int64_t ageMs, std::string content = "x") {
  // A negative age gives a modification time ahead of the clock: -HOUR_MS means one hour in the
  // future. The path is joined as it stands, so a leading "../../" leads out of state/cache to the
  // workspace root.
  return tempFile("state/cache/" + path, std::move(content), nowMs() - ageMs);
}

// The digest named by letter `c` (all 64 digits alike), and its segment's
// name and temporary name as the store writes them.
std::string digest(char c) {
  return std::string(64, c);
}
std::string seg(char c) {
  return segmentFileName(digest(c));
}
std::string tmpSeg(char c) {
  // The token has the form process id, dot, ThreadId and number, which a temporary segment name
  // needs to be recognised as the store's own.
  return segmentTempName(digest(c), "1.ThreadId1");
}

std::string checkpointNaming(char current, const std::string& historyJson) {
  // `historyJson` is spliced in unquoted, so callers pass a complete JSON array and can put
  // elements of the wrong type in it.
  return "{\"segmentSha256\":\"" + digest(current) + "\",\"segmentHistory\":" + historyJson + "}";
}
std::string leaseOf(char c) {
  return "{\"segmentSha256\":\"" + digest(c) + "\"}";
}

TEST(CollectStateGarbageTest, ReferencesLeasesAndAges) {
  struct Case {
    const char* name;
    std::vector<TempEntry> files;
    std::set<std::string> segmentsAfter;
    // Rows without leases rely on this empty default. No leases directory exists for them, so
    // dirNames has to give an empty set for a missing directory.
    std::set<std::string> leasesAfter = {};
  };
  const std::string histAB = "[\"" + digest('a') + "\",\"" + digest('b') + "\"]";
  // The 7 between the two digests checks that an element that is not a string is skipped without
  // losing what follows it: segment d must still be protected.
  const std::string histCD = "[\"" + digest('c') + "\",7,\"" + digest('d') + "\"]";
  // The ages are fixed when this table is built, not when a row runs, so time spent on earlier
  // rows makes later files older. A 59 s file that must survive has one second to spare, which is
  // why those rows come first. Nine and eleven minutes likewise keep a minute's distance from the
  // lease limit between them. In the eleven minute row both leases go, then segment a (one hour)
  // is removed while b (30 s) is kept by its own age.
  const Case cases[] = {
      {"unreferenced: kept at 59 s, removed at 60 s",
       {aged("segments/" + seg('a'), 59'000), aged("segments/" + seg('b'), 60'000)},
       {seg('a')}},
      {"temporary segments are collected by the same rule",
       {aged("segments/" + tmpSeg('d'), 59'000), aged("segments/" + tmpSeg('e'), HOUR_MS)},
       {tmpSeg('d')}},
      {"current and history of every project's checkpoint",
       {aged("checkpoint-web.json", HOUR_MS, checkpointNaming('a', histAB)),
        aged("checkpoint-api.json", HOUR_MS, checkpointNaming('c', histCD)),
        aged("segments/" + seg('a'), HOUR_MS), aged("segments/" + seg('b'), HOUR_MS),
        aged("segments/" + seg('c'), HOUR_MS), aged("segments/" + seg('d'), HOUR_MS),
        aged("segments/" + seg('e'), HOUR_MS)},
       {seg('a'), seg('b'), seg('c'), seg('d')}},
      {"a checkpoint that is not JSON protects nothing",
       {aged("checkpoint-web.json", HOUR_MS, "{\"segmentSha256\":\"" + digest('a') + "\""),
        aged("segments/" + seg('a'), MINUTE_MS)},
       {}},
      {"only checkpoint-*.json names count as checkpoints",
       {aged("checkpoint-web.1.ThreadId1.tmp", HOUR_MS, checkpointNaming('a', "[]")),
        aged("other-web.json", HOUR_MS, checkpointNaming('b', "[]")),
        aged("segments/" + seg('a'), HOUR_MS), aged("segments/" + seg('b'), HOUR_MS)},
       {}},
      {"a young lease pins its segment",
       {aged("leases/run-1", 9 * MINUTE_MS,
             "{\"segmentSha256\":\"" + digest('a') + "\",\"owner\":1}"),
        aged("segments/" + seg('a'), HOUR_MS)},
       {seg('a')},
       {"run-1"}},
      {"a lease of 11 minutes is deleted unread; its segment goes by age",
       {aged("leases/run-1", 11 * MINUTE_MS, leaseOf('a')),
        aged("leases/run-2", 11 * MINUTE_MS, leaseOf('b')), aged("segments/" + seg('a'), HOUR_MS),
        aged("segments/" + seg('b'), 30'000)},
       {seg('b')},
       {}},
      {"malformed young leases are left alone and pin nothing",
       {aged("leases/half", MINUTE_MS, "{\"segmentSha256\":"),
        aged("leases/number", MINUTE_MS, "{\"segmentSha256\":5}"),
        aged("segments/" + seg('a'), HOUR_MS)},
       {},
       {"half", "number"}},
      {"a lease modified in the future is expired",
       {aged("leases/future", -HOUR_MS, leaseOf('a')), aged("segments/" + seg('a'), HOUR_MS)},
       {},
       {}},
      {"a segment modified in the future is old", {aged("segments/" + seg('a'), -HOUR_MS)}, {}},
      // Only what the store names there itself is ever deleted.
      {"foreign names in segments stay, however old",
       {aged("segments/notes.txt", HOUR_MS), aged("segments/a.json", HOUR_MS),
        aged("segments/" + std::string(64, 'A') + ".json", HOUR_MS),
        aged("segments/" + digest('a') + ".json.bak", HOUR_MS),
        aged("segments/" + seg('b'), HOUR_MS)},
       {"notes.txt", "a.json", std::string(64, 'A') + ".json", digest('a') + ".json.bak"}},
      {"a young lease that is a link pins nothing and stays",
       {tempFile("elsewhere-lease", leaseOf('a')),
        TempEntry{TempEntry::Kind::Symlink, "state/cache/leases/link", "../../../elsewhere-lease",
                  nowMs() - MINUTE_MS},
        aged("segments/" + seg('a'), HOUR_MS)},
       {},
       {"link"}},
      {"a lease that is a named pipe or a directory is left alone",
       {tempFifo("state/cache/leases/pipe"), tempDir("state/cache/leases/dir"),
        aged("segments/" + seg('a'), HOUR_MS)},
       {},
       {"pipe", "dir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws(c.files);
    // The directory listed below then exists even for a row that places no segment in it.
    ws.add(pelo::testing::tempDir("state/cache/segments"));
    std::string stateDir = ws.path("state");
    collectStateGarbage(realEnv(), stateDir);
    // Whole sets are compared, so a file wrongly kept fails the row just as one wrongly deleted
    // does.
    EXPECT_EQ(dirNames(ws.path("state/cache/segments")), c.segmentsAfter);
    EXPECT_EQ(dirNames(ws.path("state/cache/leases")), c.leasesAfter);
  }
}

TEST(CollectStateGarbageTest, ExpiredLeasesAndOldSegmentsThatAreLinksGoTheirTargetsStay) {
  // A link is judged by its own age, and deleting it removes the link.
  const int64_t longAgoMs = nowMs() - HOUR_MS;
  // Only the links are given an old time. The targets are newly written, so judging by the
  // target's age would keep both links and fail the test. The lease names segment a, but being
  // expired it must not pin it.
  TempWorkspace ws({tempFile("outside/lease", leaseOf('a')), tempFile("outside/segment", "x"),
                    TempEntry{TempEntry::Kind::Symlink, "state/cache/leases/run-1",
                              "../../../outside/lease", longAgoMs},
                    TempEntry{TempEntry::Kind::Symlink, "state/cache/segments/" + seg('a'),
                              "../../../outside/segment", longAgoMs}});
  collectStateGarbage(realEnv(), ws.path("state"));
  EXPECT_EQ(dirNames(ws.path("state/cache/leases")), std::set<std::string>());
  EXPECT_EQ(dirNames(ws.path("state/cache/segments")), std::set<std::string>());
  // Unchanged contents show that the removal acted on the link itself and not on what it leads to.
  EXPECT_EQ(fileText(ws.path("outside/lease")), leaseOf('a'));
  EXPECT_EQ(fileText(ws.path("outside/segment")), "x");
}

TEST(CollectStateGarbageTest, LinkedStoreDirectoriesAreNeverCollected) {
  // Old files named like the store's own in a directory outside, and a link
  // to it in place of one of the store's directories.
  for (const char* linked : {"state/cache", "state/cache/segments", "state/cache/leases"}) {
    SCOPED_TRACE(linked);
    // aged() puts state/cache/ in front, so these paths end up in victims, beside state. The tree
    // fits each of the three links: as the cache it offers segments/ and leases/ with old entries,
    // as the segments directory it offers an old segment directly, and as the leases directory it
    // offers run-1.
    TempWorkspace ws({aged("../../victims/" + seg('a'), HOUR_MS),
                      aged("../../victims/segments/" + seg('a'), HOUR_MS),
                      aged("../../victims/leases/run-1", HOUR_MS, leaseOf('a')),
                      aged("../../victims/run-1", HOUR_MS, leaseOf('a'))});
    // The parent has to exist before a link can stand in for segments or leases. When the cache
    // itself is the linked directory, the next step removes this one again to make room.
    ws.add(tempDir("state/cache"));
    ws.remove(linked);
    ws.add(tempLink(linked, ws.path("victims")));
    collectStateGarbage(realEnv(), ws.path("state"));
    // The listing covers subdirectories too, so it also shows that the directories inside victims
    // were not removed.
    EXPECT_EQ(dirNames(ws.path("victims")),
              (std::set<std::string>{seg('a'), "segments", "leases", "run-1"}));
    EXPECT_EQ(dirNames(ws.path("victims/segments")), std::set<std::string>{seg('a')});
    EXPECT_EQ(dirNames(ws.path("victims/leases")), std::set<std::string>{"run-1"});
  }
}

TEST(CollectStateGarbageTest, NeverDeletesCheckpointsLocksOrReclaimNames) {
  // The segments directory is in the set because it has to stay even when its last file is
  // collected.
  const std::set<std::string> kept{"checkpoint-web.json", "checkpoint-web.1.ThreadId1.tmp",
                                   "checkpoint-web.lock", "checkpoint-web.lock.reclaim.1.1000.0",
                                   "segments"};
  // The checkpoint does not parse, so it protects nothing, yet the file itself must remain. The
  // old segment is there to prove that a collection really took place: it has to be gone at the
  // end.
  TempWorkspace ws({aged("checkpoint-web.json", HOUR_MS, "not json"),
                    aged("checkpoint-web.1.ThreadId1.tmp", HOUR_MS),
                    aged("checkpoint-web.lock", HOUR_MS),
                    aged("checkpoint-web.lock.reclaim.1.1000.0", HOUR_MS),
                    aged("segments/" + seg('a'), HOUR_MS)});
  collectStateGarbage(realEnv(), ws.path("state"));
  EXPECT_EQ(dirNames(ws.path("state/cache")), kept);
  EXPECT_EQ(dirNames(ws.path("state/cache/segments")), std::set<std::string>());
  EXPECT_FALSE(fileExists(ws.path("state/cache/leases")));  // never created
}

TEST(CollectStateGarbageTest, UnlistableCacheStillCollectsByAge) {
  // Without the checkpoints nothing is known to be referenced, so only the
  // age protects segments; a missing state directory is simply left alone.
  TempWorkspace ws({aged("checkpoint-web.json", HOUR_MS, checkpointNaming('a', "[]")),
                    aged("segments/" + seg('a'), HOUR_MS), aged("segments/" + seg('b'), 1'000)});
  FaultEnv env(realEnv());
  // The fault concerns the listing of the cache directory, which is how checkpoints are found. The
  // segments directory must still be listed, or segment a could not be removed.
  env.failCall(EnvCall::ListDirectoryAt, "/cache");
  collectStateGarbage(env, ws.path("state"));
  // Segment a goes although checkpoint-web.json names it, because that reference was not seen.
  // Segment b is one second old and stays.
  EXPECT_EQ(dirNames(ws.path("state/cache/segments")), std::set<std::string>{seg('b')});
  collectStateGarbage(env, ws.path("no-state"));
  EXPECT_FALSE(fileExists(ws.path("no-state")));
}

}  // namespace
}  // namespace pelo::impact::store
