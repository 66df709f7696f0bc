/*
 * Exercises the lock file that keeps commits of one project apart: taking it, breaking it once
 * stale, giving it back, and sweeping up names left by interrupted moves. Whoever creates the file
 * exclusively holds the lock, and its bytes tell one owner from another. To remove a lock, the
 * code moves it to a reclaim name, compares the moved bytes with the ones it expects, and puts the
 * lock back if they differ. The fixture puts real files under a FaultEnv, which records sleeps,
 * fails chosen calls and runs a hook before a call, so that another process can be imitated.
 */
#include "impact/store/commit_lock.h"

#include <gtest/gtest.h>

#include <functional>

#include "impact/store/store_test_util.h"
#include "support/fault_env.h"
#include "support/temp_workspace.h"

namespace pelo::impact::store {
namespace {

using pelo::testing::EnvCall;
using pelo::testing::FaultEnv;
using pelo::testing::tempDir;
using pelo::testing::tempFifo;
using pelo::testing::tempFile;
using pelo::testing::tempLink;
using pelo::testing::TempWorkspace;

const char* const RECORD = R"({"at":1,"host":"","pid":1,"token":null})";
const char* const FOREIGN = R"({"at":2,"host":"elsewhere","pid":999999,"token":null})";

// The lock of project web, in a fresh cache directory.
struct LockFixture {
  TempWorkspace ws{tempDir("cache")};
  FaultEnv env{realEnv()};
  std::string lock = ws.path("cache/checkpoint-web.lock");

  LockFixture() { env.setInstantSleep(true); }

  void writeLock(const std::string& bytes, int64_t ageMs) {
    ws.add(tempFile("cache/checkpoint-web.lock", bytes));
    setAgeMs(lock, ageMs);
  }
  // Reclaim names of any lock left in the cache directory.
  std::set<std::string> reclaimNames() const {
    std::set<std::string> names;
    for (const std::string& n : dirNames(ws.path("cache"))) {
      if (n.find(".reclaim.") != std::string::npos) names.insert(n);
    }
    return names;
  }
};

TEST(AcquireCommitLockTest, LockFixtures) {
  struct Case {
    const char* name;
    std::function<void(LockFixture&)> setup;
    bool held;
    size_t sleeps;
    const char* lockAfter;     // bytes of the lock file afterwards; nullptr: not a file
    bool createError = false;  // gave up because the lock could not be created at all
  };
  // A run that gives up sleeps LOCK_ATTEMPTS times, so there is a wait after the last failed
  // attempt too; one that succeeds on the last attempt sleeps once less. Where a stale lock can be
  // broken at the first attempt there is no sleep.
  const Case cases[] = {
      {"no lock: created at once", [](LockFixture&) {}, true, 0, RECORD},
      {"young lock of a dead process: waited on until Locked",
       [](LockFixture& f) { f.writeLock(FOREIGN, 2'000); }, false, LOCK_ATTEMPTS, FOREIGN},
      {"10.5 s old: broken without waiting", [](LockFixture& f) { f.writeLock(FOREIGN, 10'500); },
       true, 0, RECORD},
      {"exactly 10 s old is still live",
       [](LockFixture& f) {
         // The clock is frozen so that no time passes between setting the file's age and checking
         // it. The age is then exactly LOCK_STALE_AFTER_MS, and the case shows that a lock is
         // stale only beyond that limit, not at it.
         f.env.setWallClock100ns(f.env.base().wallClock100ns());
         f.writeLock(FOREIGN, 0);
         (void)pelo::testing::setPathMtimeMs(
             f.lock, static_cast<int64_t>(nowUnixMs(f.env)) - LOCK_STALE_AFTER_MS);
       },
       false, LOCK_ATTEMPTS, FOREIGN},
      {"modified in the future: its age is unknown, so it is stale",
       [](LockFixture& f) { f.writeLock(FOREIGN, -60'000); }, true, 0, RECORD},
      {"empty stale lock (its writer died mid-write): broken",
       [](LockFixture& f) { f.writeLock("", 60'000); }, true, 0, RECORD},
      {"old but unreadable: never broken",
       [](LockFixture& f) {
         f.writeLock(FOREIGN, 60'000);
         f.env.failAlways(EnvCall::OpenReadNoFollow, "checkpoint-web.lock");
       },
       false, LOCK_ATTEMPTS, FOREIGN},
      {"an old link in its place, to an old lock elsewhere: unreadable, never broken",
       [](LockFixture& f) {
         // Link and target are both a minute old, so age alone would let the lock be broken
         // whichever time is looked at. What prevents it is that the lock is opened without
         // following links. Comparing with FOREIGN reads through the link and shows that the
         // target is unchanged.
         f.ws.add(tempFile("elsewhere.lock", FOREIGN, nowMs() - 60'000));
         f.ws.add(tempLink("cache/checkpoint-web.lock", "../elsewhere.lock"));
         f.ws.setMtimeMs("cache/checkpoint-web.lock", nowMs() - 60'000);
       },
       false, LOCK_ATTEMPTS, FOREIGN},
      {"an old named pipe in its place: unreadable, never broken",
       [](LockFixture& f) {
         // Opening a pipe for reading can block until a writer appears, so a plain open of the
         // lock could hang here. The test does not read it back either: nullptr skips the content
         // check.
         f.ws.add(tempFifo("cache/checkpoint-web.lock"));
         f.ws.setMtimeMs("cache/checkpoint-web.lock", nowMs() - 60'000);
       },
       false, LOCK_ATTEMPTS, nullptr},
      {"a directory in its place: unreadable, never broken",
       [](LockFixture& f) {
         f.ws.add(tempDir("cache/checkpoint-web.lock"));
         setAgeMs(f.lock, 60'000);
       },
       false, LOCK_ATTEMPTS, nullptr},
      {"stale lock that cannot be moved: retried with waits",
       [](LockFixture& f) {
         f.writeLock(FOREIGN, 60'000);
         f.env.failAlways(EnvCall::Rename, "checkpoint-web.lock");
       },
       false, LOCK_ATTEMPTS, FOREIGN},
      {"cannot be created (read-only directory): a write failure, not contention",
       [](LockFixture& f) { f.env.failAlways(EnvCall::CreateExclusive, "checkpoint-web.lock"); },
       false, LOCK_ATTEMPTS, nullptr, true},
      {"creation refused once, then a held lock: contention",
       [](LockFixture& f) {
         // The first attempt fails by the fault, the later ones because the file exists.
         // createError has to reflect how the run ended and not its first failure, so contention
         // is reported.
         f.writeLock(FOREIGN, 0);
         f.env.failCall(EnvCall::CreateExclusive, "checkpoint-web.lock");
       },
       false, LOCK_ATTEMPTS, FOREIGN},
      {"creation refused until the last attempt: held",
       [](LockFixture& f) {
         // Each failCall uses up one creation. If LOCK_ATTEMPTS is 40, then 39 creations are
         // refused with 39 waits, and the 40th takes the lock.
         for (int i = 1; i < LOCK_ATTEMPTS; ++i) {
           f.env.failCall(EnvCall::CreateExclusive, "checkpoint-web.lock");
         }
       },
       true, LOCK_ATTEMPTS - 1, RECORD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockFixture f;
    c.setup(f);
    Result<CommitLock, LockNotAcquired> lock = acquireCommitLock(f.env, f.lock, RECORD);
    EXPECT_EQ(lock.ok(), c.held);
    if (lock.ok()) {
      EXPECT_EQ(lock->path, f.lock);
      EXPECT_EQ(lock->recordBytes, RECORD);
    } else {
      EXPECT_EQ(lock.error().createError.has_value(), c.createError);
    }
    EXPECT_EQ(f.env.sleeps().size(), c.sleeps);
    for (uint64_t ms : f.env.sleeps())
      EXPECT_EQ(ms, LOCK_RETRY_WAIT_MS);
    if (c.lockAfter != nullptr) {
      EXPECT_EQ(fileText(f.lock), c.lockAfter);
    }
    EXPECT_EQ(f.reclaimNames(), std::set<std::string>());
  }
}

TEST(AcquireCommitLockTest, FreshLockMovedByMistakeIsPutBack) {
  // 1. we read the stale lock; 2. another process breaks it and takes the
  // lock; 3. our move takes the fresh lock, whose bytes differ: it goes back.
  LockFixture f;
  f.writeLock(FOREIGN, 60'000);
  bool replaced = false;
  f.env.setHook([&](EnvCall call, const std::string& path) {
    if (call != EnvCall::Rename || path != f.lock || replaced) return;
    // The hook runs before the rename itself, so the rename moves the file planted here. The flag
    // keeps later attempts from swapping the lock again.
    replaced = true;
    (void)f.env.base().removeFile(f.lock);
    f.ws.add(tempFile("cache/checkpoint-web.lock", "fresh"));
  });
  EXPECT_FALSE(acquireCommitLock(f.env, f.lock, RECORD).ok());
  EXPECT_TRUE(replaced);
  EXPECT_EQ(fileText(f.lock), "fresh");
  EXPECT_EQ(f.reclaimNames(), std::set<std::string>());
}

TEST(AcquireCommitLockTest, RestoreNeverOverwritesAnEvenNewerLock) {
  LockFixture f;
  f.writeLock(FOREIGN, 60'000);
  bool swapped = false;
  f.env.setHook([&](EnvCall call, const std::string& path) {
    if (call == EnvCall::Rename && path == f.lock && !swapped) {
      swapped = true;
      (void)f.env.base().removeFile(f.lock);
      f.ws.add(tempFile("cache/checkpoint-web.lock", "fresh"));
    } else if (call == EnvCall::HardLink && !fileExists(f.lock)) {
      // Between our move and our putting back the name is free, and another process takes it. The
      // restore is a hard link, which fails if the name exists where a rename could replace it. So
      // "newer" survives, and "fresh" goes with its reclaim name.
      f.ws.add(tempFile("cache/checkpoint-web.lock", "newer"));
    }
  });
  EXPECT_FALSE(acquireCommitLock(f.env, f.lock, RECORD).ok());
  EXPECT_EQ(fileText(f.lock), "newer");
  EXPECT_EQ(f.reclaimNames(), std::set<std::string>());
}

TEST(AcquireCommitLockTest, LockWhoseBytesCannotBeWrittenStillCountsAsHeld) {
  LockFixture f;
  f.env.breakWrites("checkpoint-web.lock");
  Result<CommitLock, LockNotAcquired> lock = acquireCommitLock(f.env, f.lock, RECORD);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(fileText(f.lock), "");
  // Its owner does not recognise it, so it stays until it goes stale.
  releaseCommitLock(f.env, lock.value());
  EXPECT_EQ(fileText(f.lock), "");
}

TEST(ReleaseCommitLockTest, ReleaseFixtures) {
  struct Case {
    const char* name;
    std::function<void(LockFixture&)> setup;
    const char* lockAfter;  // nullptr: no lock file afterwards
  };
  const Case cases[] = {
      {"ours: removed", [](LockFixture& f) { f.writeLock(RECORD, 0); }, nullptr},
      {"broken and taken by another: left alone", [](LockFixture& f) { f.writeLock(FOREIGN, 0); },
       FOREIGN},
      {"gone: nothing to do", [](LockFixture&) {}, nullptr},
      {"taken by another between our read and our move: put back",
       [](LockFixture& f) {
         f.writeLock(RECORD, 0);
         f.env.setHook([&f](EnvCall call, const std::string& path) {
           if (call != EnvCall::Rename || path != f.lock) return;
           (void)f.env.base().removeFile(f.lock);
           f.ws.add(tempFile("cache/checkpoint-web.lock", FOREIGN));
         });
       },
       FOREIGN},
      {"cannot be moved: stays and goes stale",
       [](LockFixture& f) {
         f.writeLock(RECORD, 0);
         // One failure is enough because release tries the move a single time; a second try would
         // succeed and the file would be gone.
         f.env.failCall(EnvCall::Rename, "checkpoint-web.lock");
       },
       RECORD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockFixture f;
    c.setup(f);
    releaseCommitLock(f.env, CommitLock{f.lock, RECORD});
    if (c.lockAfter == nullptr) {
      EXPECT_FALSE(fileExists(f.lock));
    } else {
      EXPECT_EQ(fileText(f.lock), c.lockAfter);
    }
    EXPECT_EQ(f.reclaimNames(), std::set<std::string>());
  }
}

TEST(ReleaseCommitLockTest, AcquireReleaseCycleLeavesNothing) {
  LockFixture f;
  for (int i = 0; i < 3; ++i) {
    Result<CommitLock, LockNotAcquired> lock = acquireCommitLock(f.env, f.lock, RECORD);
    ASSERT_TRUE(lock.ok());
    releaseCommitLock(f.env, lock.value());
  }
  EXPECT_EQ(dirNames(f.ws.path("cache")), std::set<std::string>());
  EXPECT_TRUE(f.env.sleeps().empty());
}

TEST(SweepReclaimNamesTest, AgesFromTheNameOrTheFile) {
  const int64_t now = nowMs();
  struct Case {
    std::string name;
    int64_t fileAgeMs;
    bool deleted;
  };
  // The stamp is the second part after `.reclaim.`, in milliseconds. A stamp 5 s old keeps its
  // file although the file is an hour old; one 11 s old lets it go. A stamp 20 s ahead is not
  // believed, nor is one beyond 64 bits, and then the file's own age decides. A fourth part does
  // not disturb the stamp, but with only two parts it is not used.
  const Case cases[] = {
      {"checkpoint-web.lock.reclaim.4242.1000.0", 0, true},  // one second after 1970
      {"checkpoint-web.lock.reclaim.4242." + std::to_string(now - 11'000) + ".1", 0, true},
      {"checkpoint-web.lock.reclaim.4242." + std::to_string(now - 5'000) + ".2", 3'600'000,
       false},  // the believable stamp wins over the file's age
      {"checkpoint-web.lock.reclaim.4242." + std::to_string(now + 5'000) + ".3", 3'600'000,
       false},  // slightly in the future: age 0
      {"checkpoint-web.lock.reclaim.4242." + std::to_string(now + 20'000) + ".4", 0, false},
      {"checkpoint-web.lock.reclaim.4242." + std::to_string(now + 20'000) + ".5", 11'000, true},
      {"checkpoint-web.lock.reclaim.x.y.z", 0, false},
      {"checkpoint-web.lock.reclaim.x.1000.z", 11'000, true},
      {"checkpoint-web.lock.reclaim.4242.1000", 0, false},  // two parts: by the file
      {"checkpoint-web.lock.reclaim.4242.1000", 11'000, true},
      {"checkpoint-web.lock.reclaim.1.99999999999999999999999.0", 0, false},  // beyond 64 bits
      {"checkpoint-web.lock.reclaim.4242.1000.0.extra", 0, true},
      {"checkpoint-webx.lock.reclaim.4242.1000.0", 3'600'000, false},  // another project
      {"checkpoint-web.lock", 3'600'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " aged " + std::to_string(c.fileAgeMs));
    TempWorkspace ws({tempFile("cache/" + c.name, "x")});
    setAgeMs(ws.path("cache/" + c.name), c.fileAgeMs);
    sweepReclaimNames(realEnv(), ws.path("cache/checkpoint-web.lock"));
    EXPECT_EQ(fileExists(ws.path("cache/" + c.name)), !c.deleted);
  }
}

TEST(LockRecordTest, BytesAndHost) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::string expectedHost;
  };
  // expectedHost is JSON text, so a quote in the variable appears here with its backslash. Bytes
  // that are not UTF-8 cannot go into JSON and give the same empty host as an unset variable.
  const Case cases[] = {
      {"unset", std::nullopt, ""},
      {"set", std::string("BUILD-07"), "BUILD-07"},
      {"needs escaping", std::string("a\"b"), "a\\\"b"},
      {"not valid UTF-8", std::string("bad\xff"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv env(realEnv());
    // The clock counts units of 100 ns, 10,000 to the millisecond: 12,345,670,000 / 10,000 =
    // 1,234,567, the `at` expected below.
    env.setWallClock100ns(12'345'670'000);  // 1,234,567 ms
    env.setEnvVar(LOCK_HOST_VARIABLE, c.host);
    EXPECT_EQ(serializeLockRecord(makeLockRecord(env)),
              "{\"at\":1234567,\"host\":\"" + c.expectedHost +
                  "\",\"pid\":" + std::to_string(env.processId()) + ",\"token\":null}");
  }
}

}  // namespace
}  // namespace pelo::impact::store
