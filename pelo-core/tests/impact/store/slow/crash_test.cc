// Commits killed with SIGKILL at random moments: whatever a kill interrupts,
// the next load finds either the previous state or the new one, intact, and
// a lock left by a killed process is broken once it is 10 s old.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/json.h"
#include "base/sha256.h"
#include "impact/store/commit.h"
#include "impact/store/commit_lock.h"
#include "impact/store/load.h"
#include "impact/store/store_test_util.h"
#include "support/temp_workspace.h"

namespace pelo::impact::store {
namespace {

using pelo::testing::TempWorkspace;
using Kind = CommitOutcome::Kind;

CommitOutcome commitOnce(const std::string& stateDir, int n) {
  CommitInput input;
  input.stateDir = stateDir;
  input.projectId = "web";
  input.baseRevision = readGraphRevision(realEnv(), stateDir, "web");
  return commitProjectState(realEnv(), input, {{"src/a.ts", sha256Hex(std::to_string(n))}});
}

TEST(StoreCrashTest, CommitsKilledAtRandomMoments) {
  constexpr int KILLS = 150;
  constexpr uint64_t BUDGET_MS = 25'000;
  TempWorkspace ws;
  const std::string stateDir = ws.path("state");
  const std::string lock = commitLockPath(stateDir, "web");
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  // Kill moments spread over twice the time a driver takes to start and
  // finish its first commit, as measured here: about half of them interrupt
  // the start-up, the load or that commit, the rest the commits after it.
  // Sanitizers and slow disks stretch start-up and commits unevenly, so the
  // moment of the first commit is measured rather than derived.
  uint64_t start = realEnv().monotonicNanos();
  std::optional<platform::Child> calibration =
      startDriver({"commit", stateDir, "web", "3", "--files", "50"});
  ASSERT_TRUE(calibration.has_value());
  std::string firstLine;
  char byte = 0;
  while (byte != '\n') {
    Result<size_t, platform::OsError> n = calibration->output().read(&byte, 1);
    ASSERT_TRUE(n.ok() && n.value() == 1) << "the driver ended early: " << firstLine;
    firstLine += byte;
  }
  int firstCommitMs = static_cast<int>((realEnv().monotonicNanos() - start) / 1'000'000);
  ASSERT_EQ(firstLine, "committed 1\n");
  ASSERT_EQ(finishProgram(*calibration).exitCode, 0);
  std::uniform_int_distribution<int> delayMs(1, std::max(2 * firstCommitMs, 10));
  RecordProperty("driverMsToFirstCommit", firstCommitMs);

  start = realEnv().monotonicNanos();
  uint64_t highest = 3;
  int locksLeft = 0;
  int kills = 0;
  for (; kills < KILLS && (realEnv().monotonicNanos() - start) / 1'000'000 < BUDGET_MS; ++kills) {
    std::vector<std::string> args{"commit", stateDir, "web", "0", "--quiet", "--files", "50"};
    if (kills % 2 == 0) args.push_back("--gc");
    std::optional<platform::Child> child = startDriver(args);
    ASSERT_TRUE(child.has_value());
    realEnv().sleepForMs(static_cast<uint64_t>(delayMs(random)));
    child->terminate();  // SIGKILL

    // What the killed process left must load as a complete state.
    if (fileExists(checkpointPath(stateDir, "web"))) {
      LoadedState state = loadProjectState(realEnv(), stateDir, "web", "", "");
      ASSERT_FALSE(state.coldReason.has_value())
          << "after kill " << kills << ": " << coldReasonText(*state.coldReason);
      ASSERT_EQ(state.entries.size(), 50u) << "after kill " << kills;
      ASSERT_GE(state.baseRevision, highest) << "after kill " << kills;
      highest = state.baseRevision;
    }
    for (const std::string& name : dirNames(segmentsDir(stateDir))) {
      if (!name.ends_with(".json")) continue;
      ASSERT_EQ(sha256Hex(fileText(segmentsDir(stateDir) + "/" + name)) + ".json", name)
          << "after kill " << kills;
    }
    // A lock left by the killed process: let its 10 s pass, so that the next
    // process breaks it rather than waiting.
    if (fileExists(lock)) {
      ++locksLeft;
      setAgeMs(lock, LOCK_STALE_AFTER_MS + 500);
    }
  }
  EXPECT_GT(highest, 3u) << "no killed run completed a commit in " << kills << " runs";
  CommitOutcome last = commitOnce(stateDir, -1);
  EXPECT_EQ(last.kind, Kind::Committed) << last.error.text;
  EXPECT_EQ(last.newRevision, highest + 1);
  RecordProperty("kills", kills);
  RecordProperty("highestRevision", static_cast<int>(highest));
  RecordProperty("locksLeftByKills", locksLeft);
  int temps = 0;
  for (const std::string& name : dirNames(segmentsDir(stateDir)))
    temps += name.ends_with(".tmp");
  RecordProperty("temporarySegmentsLeft", temps);
}

TEST(StoreCrashTest, LockOfAKilledProcessIsBrokenAfterTenSeconds) {
  TempWorkspace ws;
  const std::string stateDir = ws.path("state");
  ASSERT_EQ(commitOnce(stateDir, 1).kind, Kind::Committed);

  std::optional<platform::Child> holder = startDriver({"hold", stateDir, "web"});
  ASSERT_TRUE(holder.has_value());
  std::string out;
  char buffer[64];
  while (out.find("held\n") == std::string::npos) {
    Result<size_t, platform::OsError> n = holder->output().read(buffer, sizeof buffer);
    ASSERT_TRUE(n.ok() && n.value() > 0) << "the holder ended early: " << out;
    out.append(buffer, n.value());
  }
  holder->terminate();  // SIGKILL while holding the lock
  const std::string lock = commitLockPath(stateDir, "web");
  ASSERT_TRUE(fileExists(lock));
  Result<JsonValue> record = parseJson(fileText(lock));
  ASSERT_TRUE(record.ok());
  EXPECT_NE(record->get("pid"), nullptr);

  // Young: waited on for the 40 attempts, however dead its holder is.
  EXPECT_EQ(commitOnce(stateDir, 2).kind, Kind::Locked);
  EXPECT_EQ(readGraphRevision(realEnv(), stateDir, "web"), 1u);
  // Still young after the second of attempts this commit spends on it.
  setAgeMs(lock, 7'000);
  EXPECT_EQ(commitOnce(stateDir, 2).kind, Kind::Locked);
  // Older than 10 s: broken, and the commit goes through.
  setAgeMs(lock, 10'500);
  CommitOutcome o = commitOnce(stateDir, 2);
  EXPECT_EQ(o.kind, Kind::Committed);
  EXPECT_EQ(o.newRevision, 2u);
  EXPECT_FALSE(fileExists(lock));
}

}  // namespace
}  // namespace pelo::impact::store
