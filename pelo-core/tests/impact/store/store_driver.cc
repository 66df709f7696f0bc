// A small process that drives the state store the way concurrent impact runs
// do, for the multi-process, crash and file-size tests. One command per run:
//
//   store_driver commit STATE PROJECT LOOPS [--files N] [--shared K]
//                [--snapshot-bytes B] [--max-file-bytes B] [--gc] [--quiet]
//     LOOPS times (0: until killed): load, commit new entries (every K-th
//     loop the same entries in every process), optionally collect garbage.
//     Prints one line per commit: "committed R", "superseded", "locked" or
//     "error TEXT".
//   store_driver hold STATE PROJECT
//     Takes the project's commit lock, prints "held", and sleeps until killed.
//   store_driver load STATE PROJECT STOPFILE
//     Loads in a loop until STOPFILE exists, and prints "loads N bad M" then
//     one line per bad load: a checkpoint that did not load warm, or a
//     revision lower than one seen before.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "impact/store/commit.h"
#include "impact/store/commit_lock.h"
#include "impact/store/gc.h"
#include "impact/store/layout.h"
#include "impact/store/load.h"

namespace pelo::impact::store {
namespace {

struct Options {
  uint64_t files = 8;
  uint64_t shared = 0;
  uint64_t snapshotBytes = 0;
  uint64_t maxFileBytes = 0;
  bool gc = false;
  bool quiet = false;
};

bool parseOptions(int argc, char** argv, int first, Options& o) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](uint64_t& out) {
      if (i + 1 >= argc) return false;
      out = std::strtoull(argv[++i], nullptr, 10);
      return true;
    };
    if (a == "--files") {
      if (!number(o.files)) return false;
    } else if (a == "--shared") {
      if (!number(o.shared)) return false;
    } else if (a == "--snapshot-bytes") {
      if (!number(o.snapshotBytes)) return false;
    } else if (a == "--max-file-bytes") {
      if (!number(o.maxFileBytes)) return false;
    } else if (a == "--gc") {
      o.gc = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else {
      return false;
    }
  }
  return true;
}

const char* outcomeText(CommitOutcome::Kind kind) {
  switch (kind) {
    case CommitOutcome::Kind::Committed:
      return "committed";
    case CommitOutcome::Kind::Superseded:
      return "superseded";
    case CommitOutcome::Kind::Locked:
      return "locked";
    case CommitOutcome::Kind::WriteFailed:
      return "error";
  }
  return "?";
}

int runCommits(const std::string& stateDir, const std::string& projectId, uint64_t loops,
               const Options& o) {
  platform::Env& env = platform::Env::system();
  if (o.maxFileBytes > 0) {
    // Writes beyond the limit fail with EFBIG instead of killing the process.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {o.maxFileBytes, o.maxFileBytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  }
  std::string pid = std::to_string(env.processId());
  for (uint64_t i = 0; loops == 0 || i < loops; ++i) {
    LoadedState loaded = loadProjectState(env, stateDir, projectId, "", "");
    bool shared = o.shared > 0 && i % o.shared == 0;
    StateEntries entries;
    for (uint64_t j = 0; j < o.files; ++j) {
      std::string seed = (shared ? std::string("shared") : pid + ":" + std::to_string(i)) + ":" +
                         std::to_string(j);
      entries["src/f" + std::to_string(j) + ".ts"] = sha256Hex(seed);
    }
    CommitInput input;
    input.stateDir = stateDir;
    input.projectId = projectId;
    input.snapshotId = std::string(o.snapshotBytes, 's');
    input.baseRevision = loaded.baseRevision;
    CommitOutcome outcome = commitProjectState(env, input, entries);
    if (o.gc) collectStateGarbage(env, stateDir);
    if (o.quiet) continue;
    std::string line = outcomeText(outcome.kind);
    if (outcome.kind == CommitOutcome::Kind::Committed) {
      line += " " + std::to_string(outcome.newRevision);
    } else if (outcome.kind == CommitOutcome::Kind::WriteFailed) {
      line += " " + outcome.error.text;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return 0;
}

int runLoads(const std::string& stateDir, const std::string& projectId,
             const std::string& stopFile) {
  platform::Env& env = platform::Env::system();
  uint64_t loads = 0;
  uint64_t highest = 0;
  std::vector<std::string> bad;
  bool stop = false;
  while (!stop) {
    stop = env.status(stopFile).ok();  // one more load after the writers are done
    // Checkpoints are replaced, never deleted: once one exists, every load
    // must find a complete one.
    bool existed = env.status(checkpointPath(stateDir, projectId)).ok();
    LoadedState state = loadProjectState(env, stateDir, projectId, "", "");
    ++loads;
    if (!existed) continue;  // nothing committed yet
    // Every commit of the writers has entries, so a loaded checkpoint is
    // warm with entries unless something was corrupt or missing.
    if (state.coldReason || state.entries.empty()) {
      bad.push_back("cold " +
                    std::string(state.coldReason ? coldReasonText(*state.coldReason) : "empty") +
                    " at revision " + std::to_string(state.baseRevision));
    }
    if (state.baseRevision < highest) {
      bad.push_back("revision " + std::to_string(state.baseRevision) + " after " +
                    std::to_string(highest));
    }
    if (state.baseRevision > highest) highest = state.baseRevision;
  }
  std::printf("loads %llu bad %zu\n", static_cast<unsigned long long>(loads), bad.size());
  for (const std::string& b : bad)
    std::printf("%s\n", b.c_str());
  return 0;
}

int holdLock(const std::string& stateDir, const std::string& projectId) {
  platform::Env& env = platform::Env::system();
  if (!env.createDirectories(cacheDir(stateDir)).ok()) return 3;
  Result<CommitLock, LockNotAcquired> lock = acquireCommitLock(
      env, commitLockPath(stateDir, projectId), serializeLockRecord(makeLockRecord(env)));
  if (!lock.ok()) return 3;
  std::printf("held\n");
  std::fflush(stdout);
  for (;;)
    env.sleepForMs(1000);
}

int run(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "commit") == 0) {
    Options o;
    if (!parseOptions(argc, argv, 5, o)) return 2;
    return runCommits(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), o);
  }
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return holdLock(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "load") == 0) return runLoads(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: store_driver commit|load ...\n");
  return 2;
}

}  // namespace
}  // namespace pelo::impact::store

int main(int argc, char** argv) {
  return pelo::impact::store::run(argc, argv);
}
