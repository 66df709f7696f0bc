/*
 * Runs whole commits of a project's state against real files, with FaultEnv breaking single steps,
 * and checks what is left on disk. A commit makes the directories and publishes the entries as a
 * segment named after its SHA-256; then it takes the lock, compares the base revision with the one
 * on disk, and publishes a checkpoint that names the segment. That order explains the results: a
 * commit that ends Locked or Superseded leaves its segment behind but no new checkpoint. Loads
 * afterwards confirm which state the checkpoint stands for. The last tests drive publishFile,
 * which replaces a file through a temporary one, on its own.
 */
#include "impact/store/commit.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "base/sha256.h"
#include "impact/store/commit_lock.h"
#include "impact/store/gc.h"
#include "impact/store/load.h"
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

using Kind = CommitOutcome::Kind;

// Only src/a.ts depends on n, which is enough to give each n its own segment bytes and so its own
// digest, while the same n leads to the same segment again.
StateEntries entriesNumbered(int n) {
  return {{"src/a.ts", sha256Hex("a" + std::to_string(n))}, {"src/b.ts", "b"}};
}

std::string digestOf(int n) {
  return sha256Hex(segmentBytes("web", entriesNumbered(n)));
}

// A state directory of project web and the commits made on it.
struct CommitFixture {
  TempWorkspace ws;
  FaultEnv env{realEnv()};
  // Only a path: the fixture does not create the directory, so a first commit has to make state,
  // cache and segments itself.
  std::string stateDir = ws.path("state");

  CommitFixture() { env.setInstantSleep(true); }

  CommitOutcome commit(const StateEntries& entries, uint64_t baseRevision,
                       std::string snapshotId = "") {
    CommitInput input;
    input.stateDir = stateDir;
    input.projectId = "web";
    input.snapshotId = std::move(snapshotId);
    input.baseRevision = baseRevision;
    return commitProjectState(env, input, entries);
  }
  // Commits entriesNumbered(n) from the revision on disk; must succeed.
  void commitNumbered(int n) {
    // ASSERT_EQ can be used because this function returns void, but it leaves only the helper: the
    // calling test goes on after a failure. Before the first checkpoint the revision read has to
    // be 0, the base that other first commits pass.
    CommitOutcome o = commit(entriesNumbered(n), readGraphRevision(env, stateDir, "web"));
    ASSERT_EQ(o.kind, Kind::Committed) << o.error.text;
  }
  std::string checkpoint() const { return fileText(checkpointPath(stateDir, "web")); }
  std::vector<std::string> history() const {
    std::vector<std::string> out;
    Result<JsonValue> parsed = parseJson(checkpoint());
    if (!parsed.ok() || parsed->get("segmentHistory") == nullptr) return out;
    for (const JsonValue& v : parsed->get("segmentHistory")->asArray())
      out.push_back(v.asString());
    return out;
  }
  bool lockExists() const { return fileExists(commitLockPath(stateDir, "web")); }
};

TEST(CommitProjectStateTest, FirstCommitWritesRevisionOneAndExactBytes) {
  CommitFixture f;
  FaultEnv& env = f.env;
  env.setEnvVar(LOCK_HOST_VARIABLE, std::nullopt);
  CommitInput input;
  input.stateDir = f.stateDir;
  input.projectId = "web";
  input.snapshotId = "snap-1";
  input.parserVersion = "p1";
  input.policyVersion = "q1";
  CommitOutcome o = commitProjectState(env, input, {{"src/a.ts", std::string(64, 'a')}});
  ASSERT_EQ(o.kind, Kind::Committed) << o.error.text;
  EXPECT_EQ(o.newRevision, 1u);

  // The segment's name is the SHA-256 of its bytes, so the expected digest can be computed here
  // without asking the commit. The checkpoint holds it three times: in the segment's path, as the
  // only history entry, and as segmentSha256.
  std::string segment = segmentBytes("web", {{"src/a.ts", std::string(64, 'a')}});
  std::string digest = sha256Hex(segment);
  EXPECT_EQ(fileText(segmentPath(f.stateDir, digest)), segment);
  EXPECT_EQ(f.checkpoint(),
            "{\"graphRevision\":1,\"parserVersion\":\"p1\",\"policyVersion\":\"q1\","
            "\"producer\":\"pelo-core-impact\",\"producerVersion\":\"0.1.0\",\"projectId\":"
            "\"web\",\"schema\":2,\"segment\":\"segments/" +
                digest + ".json\",\"segmentHistory\":[\"" + digest + "\"],\"segmentSha256\":\"" +
                digest + "\",\"snapshotId\":\"snap-1\"}");
  // Only the two final files remain: no lock, temporary file or reclaim name.
  EXPECT_EQ(dirNames(f.ws.path("state/cache")),
            (std::set<std::string>{"checkpoint-web.json", "segments"}));
  EXPECT_EQ(dirNames(f.ws.path("state/cache/segments")), (std::set<std::string>{digest + ".json"}));
  LoadedState loaded = loadProjectState(env, f.stateDir, "web", "p1", "q1");
  EXPECT_FALSE(loaded.coldReason.has_value());
  EXPECT_EQ(loaded.entries, (StateEntries{{"src/a.ts", std::string(64, 'a')}}));
  EXPECT_EQ(loaded.baseRevision, 1u);
}

TEST(CommitProjectStateTest, HistoryAndRevisionOverASequence) {
  CommitFixture f;
  struct Step {
    int entries;
    std::vector<int> history;
  };
  // Histories run from newest to oldest. The second step gives {1} and not {1, 1}, because a
  // digest is listed once. From {3, 2, 1}, commit 4 goes in front and pushes 1 off the end;
  // committing 2 again then moves it forward, giving {2, 4, 3}.
  const Step steps[] = {
      {1, {1}},       {1, {1}},  // unchanged state: same digest first, no duplicate
      {2, {2, 1}},    {3, {3, 2, 1}}, {4, {4, 3, 2}},  // at most three
      {2, {2, 4, 3}},                                  // an older digest moves to the front
  };
  uint64_t revision = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("commit of entries " + std::to_string(s.entries));
    CommitOutcome o = f.commit(entriesNumbered(s.entries), revision);
    ASSERT_EQ(o.kind, Kind::Committed) << o.error.text;
    // The increment sits inside the macro, which evaluates its argument once; the check after it
    // and the next step's base use the raised value. Unchanged entries raise the revision too, so
    // six steps end at 6.
    EXPECT_EQ(o.newRevision, ++revision);
    EXPECT_EQ(readGraphRevision(f.env, f.stateDir, "web"), revision);
    std::vector<std::string> expected;
    for (int n : s.history)
      expected.push_back(digestOf(n));
    EXPECT_EQ(f.history(), expected);
    EXPECT_EQ(loadProjectState(f.env, f.stateDir, "web", "", "").entries,
              entriesNumbered(s.entries));
  }
}

TEST(CommitProjectStateTest, HistoryFromWhateverThePreviousCheckpointHolds) {
  const std::string d = digestOf(9);
  struct Case {
    const char* name;
    std::string previous;
    std::vector<std::string> history;
  };
  // In the last row the strings are A, d, B and C. The new digest d goes in front, its old place
  // is dropped, and the limit of three cuts C, leaving d, A, B. Strings are not tested for looking
  // like digests, or A would not be kept.
  const Case cases[] = {
      {"not JSON", "{\"segmentHistory\":[\"A\"", {d}},
      {"not an object", "[\"A\"]", {d}},
      {"history not an array", "{\"segmentHistory\":\"A\"}", {d}},
      {"non-strings skipped",
       "{\"segmentHistory\":[1,\"A\",null,\"" + d + "\",\"B\",\"C\"]}",
       {d, "A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitFixture f;
    f.ws.add(tempFile("state/cache/checkpoint-web.json", c.previous));
    // Base 0 is accepted although a checkpoint file exists: one without a usable revision counts
    // as revision 0, so a damaged file does not block later commits.
    CommitOutcome o = f.commit(entriesNumbered(9), 0);
    ASSERT_EQ(o.kind, Kind::Committed) << o.error.text;
    EXPECT_EQ(f.history(), c.history);
  }
}

TEST(CommitProjectStateTest, MovedRevisionIsSuperseded) {
  CommitFixture f;
  f.commitNumbered(1);
  f.commitNumbered(2);  // another process, after our load at revision 1
  std::string before = f.checkpoint();
  CommitOutcome o = f.commit(entriesNumbered(3), 1);
  EXPECT_EQ(o.kind, Kind::Superseded);
  EXPECT_EQ(f.checkpoint(), before);
  EXPECT_FALSE(f.lockExists());
  // Our segment is on disk, unreferenced, for garbage collection to take.
  EXPECT_TRUE(fileExists(segmentPath(f.stateDir, digestOf(3))));
}

TEST(CommitProjectStateTest, YoungForeignLockEndsLocked) {
  CommitFixture f;
  f.commitNumbered(1);
  std::string before = f.checkpoint();
  // "someone" is no lock record, yet it holds the commit up: a young file blocks whatever its
  // bytes. The segment found at the end shows that publishing it comes before waiting for the
  // lock.
  f.ws.add(tempFile("state/cache/checkpoint-web.lock", "someone"));
  CommitOutcome o = f.commit(entriesNumbered(2), 1);
  EXPECT_EQ(o.kind, Kind::Locked);
  EXPECT_EQ(f.env.sleeps().size(), static_cast<size_t>(LOCK_ATTEMPTS));
  EXPECT_EQ(f.checkpoint(), before);
  EXPECT_EQ(fileText(commitLockPath(f.stateDir, "web")), "someone");
  EXPECT_TRUE(fileExists(segmentPath(f.stateDir, digestOf(2))));
}

TEST(CommitProjectStateTest, StaleLockAndOldReclaimNamesAreCleared) {
  CommitFixture f;
  f.ws.add(tempFile("state/cache/checkpoint-web.lock", "crashed"));
  setAgeMs(commitLockPath(f.stateDir, "web"), 11'000);
  // The stamp 1000 in this name is one second after 1970, so the sweep that goes with a commit
  // takes it away. The lock itself is 11 s old, past the limit, and is broken without a sleep.
  f.ws.add(tempFile("state/cache/checkpoint-web.lock.reclaim.7.1000.0", "crashed too"));
  f.commitNumbered(1);
  EXPECT_TRUE(f.env.sleeps().empty());
  EXPECT_EQ(dirNames(f.ws.path("state/cache")),
            (std::set<std::string>{"checkpoint-web.json", "segments"}));
}

TEST(CommitProjectStateTest, FoundSegmentIsKeptButRefreshed) {
  CommitFixture f;
  f.commitNumbered(1);
  std::string segment = segmentPath(f.stateDir, digestOf(1));
  setAgeMs(segment, 7'200'000);
  // Publishing a segment starts with creating a temporary file in segments/, so the number of
  // these creations tells whether one was written.
  int writesBefore = f.env.callCount(EnvCall::CreateExclusiveAt, "/segments/");
  CommitOutcome o = f.commit(entriesNumbered(1), 1);
  ASSERT_EQ(o.kind, Kind::Committed);
  EXPECT_EQ(f.env.callCount(EnvCall::CreateExclusiveAt, "/segments/"),
            writesBefore);  // not rewritten
  // The age drops from two hours to under a minute although no file was created, so the commit
  // must have touched the segment. Collection spares young files, which protects the segment until
  // the checkpoint names it.
  EXPECT_LT(fileAgeMs(realEnv(), segment), 60'000u);
  EXPECT_EQ(fileText(segment), segmentBytes("web", entriesNumbered(1)));
}

TEST(CommitProjectStateTest, FoundSegmentSurvivesACollectionBeforeTheCheckpoint) {
  // Segment 1 dropped out of every history an hour ago. A commit with the
  // same entries finds it; a collection runs before the commit's checkpoint
  // names it again. The segment must survive, and the next load be warm.
  CommitFixture f;
  for (int n : {1, 2, 3, 4})
    f.commitNumbered(n);
  std::string segment = segmentPath(f.stateDir, digestOf(1));
  setAgeMs(segment, 3'600'000);
  bool collected = false;
  f.env.setHook([&](EnvCall call, const std::string& path) {
    // Segment and checkpoint files are created relative to a directory handle, with
    // CreateExclusiveAt; the plain CreateExclusive is the lock. The hook therefore fires after the
    // segment was found and touched but before the checkpoint is written, the moment when a
    // collection could take it.
    if (call == EnvCall::CreateExclusive && !collected) {
      collected = true;
      collectStateGarbage(f.env.base(), f.stateDir);
    }
    (void)path;
  });
  ASSERT_EQ(f.commit(entriesNumbered(1), 4).kind, Kind::Committed);
  EXPECT_TRUE(collected);
  LoadedState loaded = loadProjectState(f.env, f.stateDir, "web", "", "");
  EXPECT_FALSE(loaded.coldReason.has_value())
      << coldReasonText(loaded.coldReason.value_or(ColdReason::SegmentMissing));
  EXPECT_EQ(loaded.entries, entriesNumbered(1));
}

TEST(CommitProjectStateTest, FoundSegmentThatCannotBeTouchedIsRewrittenOrUsed) {
  struct Case {
    const char* name;
    bool rewriteFails;
  };
  for (const Case& c : {Case{"rewritten instead", false}, Case{"used as found", true}}) {
    SCOPED_TRACE(c.name);
    CommitFixture f;
    f.commitNumbered(1);
    int writesBefore = f.env.callCount(EnvCall::CreateExclusiveAt, "/segments/");
    f.env.failCall(EnvCall::TouchAt, "/segments/");
    if (c.rewriteFails) f.env.failCall(EnvCall::CreateExclusiveAt, "/segments/");
    ASSERT_EQ(f.commit(entriesNumbered(1), 1).kind, Kind::Committed);
    // Both rows count one more creation, since a call that is made to fail is counted too. When
    // touch and rewrite both fail the commit still goes on, because the bytes it found are already
    // right.
    EXPECT_EQ(f.env.callCount(EnvCall::CreateExclusiveAt, "/segments/"), writesBefore + 1);
    EXPECT_EQ(fileText(segmentPath(f.stateDir, digestOf(1))),
              segmentBytes("web", entriesNumbered(1)));
    EXPECT_FALSE(loadProjectState(f.env, f.stateDir, "web", "", "").coldReason.has_value());
  }
}

// Whether the entries changed since the load (asVerified: they are the
// loaded ones, and the segment is named again without being serialized) or
// not, a segment verified by the load is not read again, is touched so that
// collection spares it, and is written anew if it went meanwhile.
TEST(CommitProjectStateTest, SegmentVerifiedByTheLoadIsNotReadAgain) {
  struct Case {
    const char* name;
    bool collectedSinceTheLoad;
    bool asVerified;
  };
  for (const Case& c : {Case{"still there", false, false}, Case{"collected since", true, false},
                        Case{"still there, entries as loaded", false, true},
                        Case{"collected since, entries as loaded", true, true}}) {
    SCOPED_TRACE(c.name);
    CommitFixture f;
    f.commitNumbered(1);
    std::string segment = segmentPath(f.stateDir, digestOf(1));
    LoadedState loaded = loadProjectState(f.env, f.stateDir, "web", "", "");
    ASSERT_EQ(loaded.segmentDigest, digestOf(1));
    setAgeMs(segment, 7'200'000);
    if (c.collectedSinceTheLoad) {
      ASSERT_EQ(std::remove(segment.c_str()), 0);
    }
    int readsBefore = f.env.callCount(EnvCall::OpenReadAt, "/segments/");
    CommitInput input;
    input.stateDir = f.stateDir;
    input.projectId = "web";
    input.baseRevision = loaded.baseRevision;
    // The digest names the segment that the load has already checked, and entriesAsVerified adds
    // that the entries are still the same. Neither replaces looking whether the file is there: the
    // two "collected" rows expect it to be written again.
    input.verifiedSegmentDigest = loaded.segmentDigest;
    input.entriesAsVerified = c.asVerified;
    ASSERT_EQ(commitProjectState(f.env, input, entriesNumbered(1)).kind, Kind::Committed);
    if (!c.collectedSinceTheLoad) {
      EXPECT_EQ(f.env.callCount(EnvCall::OpenReadAt, "/segments/"), readsBefore);
    }
    EXPECT_LT(fileAgeMs(realEnv(), segment), 60'000u);
    EXPECT_EQ(fileText(segment), segmentBytes("web", entriesNumbered(1)));
    LoadedState again = loadProjectState(f.env, f.stateDir, "web", "", "");
    EXPECT_FALSE(again.coldReason.has_value());
    EXPECT_EQ(again.segmentDigest, digestOf(1));
    EXPECT_EQ(again.baseRevision, loaded.baseRevision + 1);
    EXPECT_EQ(again.entries, entriesNumbered(1));
  }
}

TEST(CommitProjectStateTest, DamagedSegmentIsRepublished) {
  CommitFixture f;
  f.commitNumbered(1);
  std::string segment = segmentPath(f.stateDir, digestOf(1));
  // These bytes do not hash to the file's name, which the load reports as a mismatch. The commit
  // below is given no verified digest, so it has to find this out as well and replace the file
  // instead of only touching it.
  f.ws.add(tempFile("state/cache/segments/" + digestOf(1) + ".json", "{\"entries\":{}}"));
  EXPECT_EQ(loadProjectState(f.env, f.stateDir, "web", "", "").coldReason,
            ColdReason::SegmentDigestMismatch);
  int renamesBefore = f.env.callCount(EnvCall::RenameAt, "/segments/");
  ASSERT_EQ(f.commit(entriesNumbered(1), 1).kind, Kind::Committed);
  // This filter matches names that begin with the digest and a dot. It is narrower than the one
  // behind renamesBefore, but no other digest has been published here, so both count the same
  // renames: 1 before, 2 now.
  EXPECT_EQ(f.env.callCount(EnvCall::RenameAt, "/segments/" + digestOf(1) + "."),
            renamesBefore + 1);
  EXPECT_EQ(fileText(segment), segmentBytes("web", entriesNumbered(1)));
  EXPECT_EQ(loadProjectState(f.env, f.stateDir, "web", "", "").entries, entriesNumbered(1));
}

TEST(CommitProjectStateTest, EmptyEntriesCommitNormally) {
  CommitFixture f;
  CommitOutcome o = f.commit({}, 0);
  ASSERT_EQ(o.kind, Kind::Committed);
  std::string digest = sha256Hex(segmentBytes("web", {}));
  // No entries still give a real segment holding an empty object. A load can thus tell an empty
  // state from a missing one: no coldReason, and revision 1.
  EXPECT_EQ(fileText(segmentPath(f.stateDir, digest)),
            "{\"entries\":{},\"producer\":\"pelo-core-impact\",\"producerVersion\":\"0.1.0\","
            "\"schema\":2}");
  LoadedState loaded = loadProjectState(f.env, f.stateDir, "web", "", "");
  EXPECT_FALSE(loaded.coldReason.has_value());
  EXPECT_TRUE(loaded.entries.empty());
  EXPECT_EQ(loaded.baseRevision, 1u);
}

TEST(CommitProjectStateTest, WriteFailuresLeaveThePreviousCheckpoint) {
  // Each row breaks one step of a second commit. The first commit's
  // checkpoint must stay byte for byte, and no lock may be left behind.
  struct Case {
    const char* name;
    std::function<void(FaultEnv&)> fault;
    Kind kind;
    std::set<std::string> tempFiles;  // temporary files left, by where they are
    StateEntries entries = entriesNumbered(2);
    std::string snapshotId = "";
  };
  // The name is worked out here with realEnv() and by the commit under FaultEnv. The two must
  // agree, since faults below find the checkpoint's temporary file by it; with a different token
  // they would hit nothing and the commits would succeed.
  const std::string tempCheckpoint = checkpointTempName("web", writeToken(realEnv()));
  // A temporary file stays when its write fails and goes when its rename fails. Faults set with
  // failCall strike once, so a commit that retried the step would succeed and break the row. The
  // lock row needs failAlways, since creating the lock is attempted again and again.
  const Case cases[] = {
      {"segments directory cannot be opened",
       [](FaultEnv& e) { e.failCall(EnvCall::OpenDirectoryAt, "/segments"); },
       Kind::WriteFailed,
       {}},
      {"temporary segment cannot be created",
       [](FaultEnv& e) { e.failCall(EnvCall::CreateExclusiveAt, "/segments/"); },
       Kind::WriteFailed,
       {}},
      {"segment write fails: its temporary file stays",
       [](FaultEnv& e) { e.breakWrites("/segments/"); },
       Kind::WriteFailed,
       {"segments"}},
      {"segment rename fails: its temporary file goes",
       [](FaultEnv& e) { e.failCall(EnvCall::RenameAt, "/segments/"); },
       Kind::WriteFailed,
       {}},
      {"temporary checkpoint cannot be created",
       [&](FaultEnv& e) { e.failCall(EnvCall::CreateExclusiveAt, tempCheckpoint); },
       Kind::WriteFailed,
       {}},
      {"lock file cannot be created: a write failure after 40 attempts",
       [](FaultEnv& e) { e.failAlways(EnvCall::CreateExclusive, "checkpoint-web.lock"); },
       Kind::WriteFailed,
       {}},
      {"checkpoint write fails: its temporary file stays",
       [&](FaultEnv& e) { e.breakWrites(tempCheckpoint); },
       Kind::WriteFailed,
       {"cache"}},
      {"checkpoint rename fails: its temporary file goes",
       [&](FaultEnv& e) { e.failCall(EnvCall::RenameAt, tempCheckpoint); },
       Kind::WriteFailed,
       {}},
      {"an entry that is not UTF-8 is refused before anything is written",
       [](FaultEnv&) {},
       Kind::WriteFailed,
       {},
       {{"bad\xff", "x"}}},
      {"a snapshotId that is not UTF-8 is refused under the lock",
       [](FaultEnv&) {},
       Kind::WriteFailed,
       {},
       entriesNumbered(2),
       "bad\xff"},
      {"a failed directory flush is no failure",
       [](FaultEnv& e) {
         e.failAlways(EnvCall::SyncDirectory, "");
         e.failAlways(EnvCall::SyncOpenDirectory, "");
       },
       Kind::Committed,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitFixture f;
    f.commitNumbered(1);
    std::string before = f.checkpoint();
    // Installed after the first commit, so that one runs undisturbed and the fault strikes the
    // second.
    c.fault(f.env);
    CommitOutcome o = f.commit(c.entries, 1, c.snapshotId);
    EXPECT_EQ(o.kind, c.kind);
    if (c.kind == Kind::WriteFailed) {
      EXPECT_FALSE(o.error.text.empty());
      EXPECT_EQ(f.checkpoint(), before);
      EXPECT_EQ(loadProjectState(f.env, f.stateDir, "web", "", "").entries, entriesNumbered(1));
    } else {
      EXPECT_EQ(readGraphRevision(f.env, f.stateDir, "web"), 2u);
    }
    EXPECT_FALSE(f.lockExists());
    std::set<std::string> temps;
    for (const std::string& n : dirNames(f.ws.path("state/cache"))) {
      if (n.ends_with(".tmp")) temps.insert("cache");
      EXPECT_EQ(n.find(".reclaim."), std::string::npos) << n;
    }
    for (const std::string& n : dirNames(f.ws.path("state/cache/segments"))) {
      if (n.ends_with(".tmp")) temps.insert("segments");
    }
    EXPECT_EQ(temps, c.tempFiles);
  }
}

TEST(CommitProjectStateTest, LinkedStoreDirectoriesAreAWriteFailure) {
  // A link in place of cache/ or cache/segments/ would make the commit write
  // wherever it points: it is refused, and nothing appears there.
  struct Case {
    const char* name;
    const char* link;
    const char* target;
  };
  // Relative targets start from the directory that holds the link: from state/, "../elsewhere"
  // reaches the workspace's elsewhere, and from state/cache/ it takes "../../elsewhere". Nothing
  // exists at "created", so a commit that made directories through the link would show there.
  const Case cases[] = {
      {"cache to a directory", "state/cache", "../elsewhere"},
      {"cache to nothing", "state/cache", "../created"},
      {"segments to a directory", "state/cache/segments", "../../elsewhere"},
      {"segments to nothing", "state/cache/segments", "../../created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitFixture f;
    f.ws.add(tempDir("elsewhere"));
    f.ws.add(tempLink(c.link, c.target));
    CommitOutcome o = f.commit(entriesNumbered(1), 0);
    EXPECT_EQ(o.kind, Kind::WriteFailed);
    EXPECT_EQ(dirNames(f.ws.path("elsewhere")), std::set<std::string>());
    EXPECT_FALSE(fileExists(f.ws.path("created")));
    // linkStatus looks at the link itself, which must still be there and not have been replaced by
    // a real directory.
    EXPECT_EQ(realEnv().linkStatus(f.ws.path(c.link))->kind, platform::FileKind::Symlink);
  }
}

TEST(CommitProjectStateTest, CreatedDirectoriesAreFlushedIntoTheirParents) {
  // The flushes of each commit, in order: a directory the commit created is
  // flushed into its parent, as a renamed file is into its directory.
  struct Case {
    const char* name;
    std::vector<TempEntry> before;
    std::vector<std::string> flushed;  // "state" for the state directory itself
  };
  // In the first row, state is flushed because cache was made in it, cache because segments was
  // made in it, segments after the segment's rename, and cache again after the checkpoint's. With
  // both directories there from the start, only the last two remain.
  const Case cases[] = {
      {"nothing there yet", {}, {"state", "state/cache", "state/cache/segments", "state/cache"}},
      {"cache there, segments not",
       {tempDir("state/cache")},
       {"state/cache", "state/cache/segments", "state/cache"}},
      {"both there", {tempDir("state/cache/segments")}, {"state/cache/segments", "state/cache"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitFixture f;
    for (const TempEntry& e : c.before)
      f.ws.add(e);
    std::string root = f.ws.canonicalRoot() + "/";
    std::vector<std::string> flushed;
    f.env.setHook([&](EnvCall call, const std::string& path) {
      if (call == EnvCall::SyncDirectory && path == f.stateDir) flushed.push_back("state");
      if (call == EnvCall::SyncOpenDirectory) flushed.push_back(path.substr(root.size()));
    });
    ASSERT_EQ(f.commit(entriesNumbered(1), 0).kind, Kind::Committed);
    EXPECT_EQ(flushed, c.flushed);
  }

  // No flush of a directory, whatever fails, fails the commit.
  CommitFixture f;
  f.env.failAlways(EnvCall::SyncDirectory, "");
  f.env.failAlways(EnvCall::SyncOpenDirectory, "");
  ASSERT_EQ(f.commit(entriesNumbered(1), 0).kind, Kind::Committed);
  EXPECT_EQ(loadProjectState(f.env, f.stateDir, "web", "", "").entries, entriesNumbered(1));
}

TEST(CommitProjectStateTest, DirectoriesThatCannotBeCreatedFailAtOnce) {
  CommitFixture f;
  f.env.failCall(EnvCall::CreateDirectories, "state");
  EXPECT_EQ(f.commit(entriesNumbered(1), 0).kind, Kind::WriteFailed);
  // With cache already there, the second commit gets as far as creating segments, another place
  // where making a directory can fail. The count of 0 below covers both commits: neither created a
  // temporary file.
  f.ws.add(tempDir("state/cache"));
  f.env.failCall(EnvCall::CreateDirectoryAt, "/segments");
  EXPECT_EQ(f.commit(entriesNumbered(1), 0).kind, Kind::WriteFailed);
  EXPECT_EQ(f.env.callCount(EnvCall::CreateExclusiveAt), 0);
  EXPECT_EQ(dirNames(f.ws.path("state/cache")), std::set<std::string>());
}

TEST(CommitProjectStateTest, StateDirectoryThatIsAFileFailsAtOnce) {
  CommitFixture f;
  f.ws.add(tempFile("state", "not a directory"));
  CommitOutcome o = f.commit(entriesNumbered(1), 0);
  EXPECT_EQ(o.kind, Kind::WriteFailed);
  EXPECT_EQ(fileText(f.stateDir), "not a directory");
  EXPECT_EQ(f.env.callCount(EnvCall::CreateExclusiveAt), 0);
}

// A handle on the directory `path`, for publishFile.
platform::File directoryHandle(const std::string& path) {
  Result<platform::File, platform::OsError> dir = realEnv().openDirectoryNoFollow(path);
  EXPECT_TRUE(dir.ok()) << path;
  return dir.ok() ? std::move(dir).value() : platform::File();
}

TEST(PublishFileTest, ReplacesTheFinalFileThroughATemporaryOne) {
  TempWorkspace ws({tempFile("d/final.json", "old")});
  FaultEnv env(realEnv());
  platform::File d = directoryHandle(ws.path("d"));
  ASSERT_TRUE(publishFile(env, d, "final.1.tmp", "final.json", "new").ok());
  EXPECT_EQ(fileText(ws.path("d/final.json")), "new");
  EXPECT_EQ(dirNames(ws.path("d")), std::set<std::string>{"final.json"});
  EXPECT_EQ(env.callCount(EnvCall::SyncOpenDirectory, "/d"), 1);

  // A temporary file of the same name left by a crash is replaced.
  ws.add(tempFile("d/final.1.tmp", "a much longer leftover than the new bytes"));
  // The leftover is longer than "newer", so writing over it in place without truncating would
  // leave its tail in the final file.
  ASSERT_TRUE(publishFile(env, d, "final.1.tmp", "final.json", "newer").ok());
  EXPECT_EQ(fileText(ws.path("d/final.json")), "newer");
}

TEST(PublishFileTest, NeverWritesThroughWhatIsPlantedAtEitherName) {
  // Whatever someone put under the temporary name goes, and the final name
  // is replaced as an entry; the targets outside keep their bytes.
  struct Case {
    const char* name;
    std::function<void(TempWorkspace&)> plant;
  };
  const Case cases[] = {
      {"symbolic link at the temporary name",
       [](TempWorkspace& ws) { ws.add(tempLink("d/final.1.tmp", "../victim")); }},
      {"symbolic link to nothing at the temporary name",
       [](TempWorkspace& ws) { ws.add(tempLink("d/final.1.tmp", "../created")); }},
      {"hard link at the temporary name",
       [](TempWorkspace& ws) {
         // A hard link is the same file under another name, so writing to it would change victim,
         // and there is no symbolic link to notice. Removing the name first leaves victim's bytes
         // alone.
         ASSERT_TRUE(realEnv().hardLink(ws.path("victim"), ws.path("d/final.1.tmp")).ok());
       }},
      {"named pipe at the temporary name",
       [](TempWorkspace& ws) { ws.add(tempFifo("d/final.1.tmp")); }},
      {"symbolic link at the final name",
       [](TempWorkspace& ws) { ws.add(tempLink("d/final.json", "../victim")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws({tempFile("victim", "precious"), tempDir("d")});
    c.plant(ws);
    platform::File d = directoryHandle(ws.path("d"));
    ASSERT_TRUE(publishFile(realEnv(), d, "final.1.tmp", "final.json", "new").ok());
    EXPECT_EQ(fileText(ws.path("victim")), "precious");
    EXPECT_FALSE(fileExists(ws.path("created")));
    // linkStatus does not follow links, so Regular proves that the rename replaced the link
    // planted at the final name. fileText alone could not tell, since it would read through a
    // link.
    EXPECT_EQ(realEnv().linkStatus(ws.path("d/final.json"))->kind, platform::FileKind::Regular);
    EXPECT_EQ(fileText(ws.path("d/final.json")), "new");
    EXPECT_EQ(dirNames(ws.path("d")), std::set<std::string>{"final.json"});
  }
}

TEST(PublishFileTest, FailuresReportTheFailingStep) {
  struct Case {
    const char* name;
    std::function<void(FaultEnv&)> fault;
    bool tempStays;
  };
  const Case cases[] = {
      {"open", [](FaultEnv& e) { e.failCall(EnvCall::CreateExclusiveAt, ""); }, false},
      {"write", [](FaultEnv& e) { e.breakWrites(""); }, true},
      {"rename", [](FaultEnv& e) { e.failCall(EnvCall::RenameAt, ""); }, false},
      // Someone plants an entry between our removal and our creation.
      {"a name planted in between",
       [](FaultEnv& e) {
         e.setHook([&e](EnvCall call, const std::string& path) {
           if (call == EnvCall::CreateExclusiveAt) {
             // The path ends in "/d/final.1.tmp", and cutting it at the last "/d/" leaves the
             // workspace, where victim lies. The hook runs before the creation, which then finds
             // the name taken and fails because it is exclusive. The planted entry stays: it is
             // not a file this call created.
             ASSERT_TRUE(
                 e.base().hardLink(path.substr(0, path.rfind("/d/")) + "/victim", path).ok());
           }
         });
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws({tempFile("d/final.json", "old"), tempFile("victim", "precious")});
    FaultEnv env(realEnv());
    c.fault(env);
    // The handle is opened through realEnv(), so the faults already installed in env, with filters
    // that match every path, do not touch it.
    platform::File d = directoryHandle(ws.path("d"));
    EXPECT_FALSE(publishFile(env, d, "final.1.tmp", "final.json", "new").ok());
    EXPECT_EQ(fileText(ws.path("d/final.json")), "old");
    EXPECT_EQ(fileExists(ws.path("d/final.1.tmp")), c.tempStays);
    EXPECT_EQ(fileText(ws.path("victim")), "precious");
  }
}

}  // namespace
}  // namespace pelo::impact::store
