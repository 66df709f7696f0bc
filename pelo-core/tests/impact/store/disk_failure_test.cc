// Commits on real file systems that refuse writes: read-only and full tmpfs
// mounts (when this process may mount, usually as root) and a file-size
// limit (in a driver process). Each ends in WriteFailed with the previous
// checkpoint untouched.
#include <gtest/gtest.h>

#include "impact/store/commit.h"
#include "impact/store/load.h"
#include "impact/store/store_test_util.h"
#include "support/temp_workspace.h"

namespace pelo::impact::store {
namespace {

using pelo::testing::tempDir;
using pelo::testing::TempWorkspace;
using Kind = CommitOutcome::Kind;

// A small tmpfs mounted for one test and unmounted after it.
class TmpfsMount {
 public:
  // A failed mount is not an error here, just a state the test asks about, because many machines
  // do not let the process mount.
  TmpfsMount(const std::string& dir, int sizeKb) : dir_(dir) {
    ProgramRun run = runProgram(
        "mount", {"-t", "tmpfs", "-o", "size=" + std::to_string(sizeKb) + "k", "tmpfs", dir});
    mounted_ = run.exitCode == 0;
  }
  // Tests declare the mount after the workspace, so it is destroyed first and the directory is
  // unmounted before the workspace goes. This also holds when a test skips or stops at a failed
  // assertion.
  ~TmpfsMount() {
    if (mounted_) (void)runProgram("umount", {dir_});
  }
  // A copy would unmount the same directory a second time.
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Remounting keeps the contents, so a test can commit state first and then forbid writes to it.
  bool remountReadOnly() { return runProgram("mount", {"-o", "remount,ro", dir_}).exitCode == 0; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper it
// would leave the helper and the test would run on.
#define PELO_REQUIRE_MOUNT(m)                                                       \
  if (!(m).mounted()) {                                                             \
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root and the mount program)"; \
  }

// n changes the digests and files changes the count: entries(2) maps src/f0.ts to the hash of
// "2:0". Equal arguments give equal entries, which lets a test commit the same state again.
StateEntries entries(int n, int files = 4) {
  StateEntries e;
  for (int i = 0; i < files; ++i) {
    e["src/f" + std::to_string(i) + ".ts"] = sha256Hex(std::to_string(n) + ":" + std::to_string(i));
  }
  return e;
}

// base is the revision the commit builds on: 0 where no state exists yet, 1 after the first
// commit.
CommitOutcome commit(const std::string& stateDir, const StateEntries& e, uint64_t base) {
  CommitInput input;
  input.stateDir = stateDir;
  input.projectId = "web";
  input.baseRevision = base;
  return commitProjectState(realEnv(), input, e);
}

// Compares the checkpoint byte for byte and then loads it, since an unchanged checkpoint is of no
// use if its segment is gone. The failed commit must not leave its lock file behind either.
void expectPreviousStateIntact(const std::string& stateDir, const std::string& checkpointBefore,
                               const StateEntries& previous) {
  EXPECT_EQ(fileText(checkpointPath(stateDir, "web")), checkpointBefore);
  LoadedState loaded = loadProjectState(realEnv(), stateDir, "web", "", "");
  EXPECT_FALSE(loaded.coldReason.has_value());
  EXPECT_EQ(loaded.entries, previous);
  EXPECT_FALSE(fileExists(commitLockPath(stateDir, "web")));
}

TEST(DiskFailureTest, ReadOnlyStateDirectoryWithoutState) {
  TempWorkspace ws({tempDir("state")});
  TmpfsMount mount(ws.path("state"), 256);
  PELO_REQUIRE_MOUNT(mount);
  ASSERT_TRUE(mount.remountReadOnly());
  CommitOutcome o = commit(ws.path("state"), entries(1), 0);
  EXPECT_EQ(o.kind, Kind::WriteFailed);
  EXPECT_FALSE(fileExists(ws.path("state/cache")));
}

TEST(DiskFailureTest, ReadOnlyStateDirectoryWithState) {
  TempWorkspace ws({tempDir("state")});
  TmpfsMount mount(ws.path("state"), 256);
  PELO_REQUIRE_MOUNT(mount);
  ASSERT_EQ(commit(ws.path("state"), entries(1), 0).kind, Kind::Committed);
  std::string before = fileText(checkpointPath(ws.path("state"), "web"));
  ASSERT_TRUE(mount.remountReadOnly());
  // Repeating the committed entries fails too, because here the checkpoint's directory is
  // read-only along with the segments.
  for (int n : {2, 1}) {  // new entries, then the committed ones again
    SCOPED_TRACE(n);
    CommitOutcome o = commit(ws.path("state"), entries(n), 1);
    EXPECT_EQ(o.kind, Kind::WriteFailed);
    expectPreviousStateIntact(ws.path("state"), before, entries(1));
  }
}

TEST(DiskFailureTest, ReadOnlySegmentsDirectory) {
  TempWorkspace ws({tempDir("state/cache/segments")});
  // Only the segments are on the mount; the checkpoint in state/cache stays on the workspace's
  // writable file system.
  TmpfsMount mount(ws.path("state/cache/segments"), 256);
  PELO_REQUIRE_MOUNT(mount);
  ASSERT_EQ(commit(ws.path("state"), entries(1), 0).kind, Kind::Committed);
  std::string before = fileText(checkpointPath(ws.path("state"), "web"));
  ASSERT_TRUE(mount.remountReadOnly());
  // New entries need a new segment file, which the mount refuses, so the checkpoint must not move.
  CommitOutcome o = commit(ws.path("state"), entries(2), 1);
  EXPECT_EQ(o.kind, Kind::WriteFailed);
  expectPreviousStateIntact(ws.path("state"), before, entries(1));
  // A segment already there needs no writing: the checkpoint beside it can move on.
  o = commit(ws.path("state"), entries(1), 1);
  EXPECT_EQ(o.kind, Kind::Committed);
  EXPECT_EQ(o.newRevision, 2u);
}

TEST(DiskFailureTest, FullDisk) {
  TempWorkspace ws({tempDir("state")});
  // 128 KB holds both commits but is far less than the filler of 4,096,000 bytes.
  TmpfsMount mount(ws.path("state"), 128);
  PELO_REQUIRE_MOUNT(mount);
  ASSERT_EQ(commit(ws.path("state"), entries(1), 0).kind, Kind::Committed);
  std::string before = fileText(checkpointPath(ws.path("state"), "web"));
  // Fails once the disk is full, which is the point.
  (void)pelo::testing::writeFile(ws.path("state/filler"), std::string(4096 * 1000, 'f'));
  // The filler has to remain after its failed write, as it is what keeps the space occupied.
  ASSERT_TRUE(fileExists(ws.path("state/filler")));
  // With 400 entries the digests alone take 25,600 bytes, so the segment cannot slip into a small
  // remainder of space.
  CommitOutcome o = commit(ws.path("state"), entries(2, 400), 1);
  EXPECT_EQ(o.kind, Kind::WriteFailed);
  EXPECT_EQ(o.error.kind, platform::OsError::Kind::NoSpace) << o.error.text;
  expectPreviousStateIntact(ws.path("state"), before, entries(1));

  // Once space is free the same commit succeeds on the same base 1, which shows that the failed
  // attempt did not advance the revision.
  ASSERT_TRUE(realEnv().removeFile(ws.path("state/filler")).ok());
  o = commit(ws.path("state"), entries(2, 400), 1);
  EXPECT_EQ(o.kind, Kind::Committed) << o.error.text;
}

// The limit applies to a whole process, so the commits run in a driver and the test's own writes
// stay unlimited.
TEST(DiskFailureTest, FileSizeLimitInTheSegmentOrTheCheckpoint) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* tempLeftIn;  // the directory whose temporary file the failed write left
  };
  const Case cases[] = {
      {"segment too large", {"--files", "1000"}, "state/cache/segments"},
      {"checkpoint too large", {"--snapshot-bytes", "20000"}, "state/cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    std::string stateDir = ws.path("state");
    ProgramRun first = runDriver({"commit", stateDir, "web", "1"});
    ASSERT_EQ(first.out, "committed 1\n");
    // The driver makes its own entries, so the expected state is read back from its first,
    // unlimited commit.
    StateEntries previous = loadProjectState(realEnv(), stateDir, "web", "", "").entries;
    std::string before = fileText(checkpointPath(stateDir, "web"));

    std::vector<std::string> args{"commit", stateDir, "web", "1", "--max-file-bytes", "8000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun limited = runDriver(args);
    // Going over a file-size limit can end a process by signal. Exit code 0 shows that the driver
    // lived on and reported the error as text.
    EXPECT_EQ(limited.exitCode, 0);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(limited.out.rfind("error ", 0), 0u) << limited.out;
    expectPreviousStateIntact(stateDir, before, previous);
    bool tempLeft = false;
    for (const std::string& n : dirNames(ws.path(c.tempLeftIn)))
      tempLeft |= n.ends_with(".tmp");
    // The directory holding the leftover tells which of the two writes hit the limit.
    EXPECT_TRUE(tempLeft);
  }
}

}  // namespace
}  // namespace pelo::impact::store
