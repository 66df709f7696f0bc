// commitProjectState: makes a run's per-file entries the project's committed
// state, crash-safe and under the commit lock with an optimistic revision
// check; publishFile is its write discipline. Called at most once per impact
// run, on the request thread; blocks for at most about a second of lock
// waiting plus the file work.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "impact/store/formats.h"
#include "platform/env.h"

namespace pelo::impact::store {

// Everything a commit needs besides the entries. Texts the request did not
// carry are empty.
struct CommitInput {
  std::string stateDir;
  std::string projectId;  // already validated by the impact request
  std::string snapshotId;
  std::string parserVersion;
  std::string policyVersion;
  uint64_t baseRevision = 0;  // LoadedState::baseRevision of the same run
  // LoadedState::segmentDigest of the same run: a segment of that name was
  // read in full and verified moments ago, so finding it again needs no
  // second read.
  std::string verifiedSegmentDigest;
  // The entries to commit are exactly those read from that segment (a run
  // in which nothing changed): it is named again as it stands, without the
  // entries being serialized and hashed to find the same name.
  bool entriesAsVerified = false;
};

struct CommitOutcome {
  enum class Kind : uint8_t {
    Committed,    // the new checkpoint is in place
    Superseded,   // the revision moved since the load; the checkpoint was left alone
    Locked,       // the commit lock was not obtained in LOCK_ATTEMPTS attempts
    WriteFailed,  // a directory, segment, lock file or checkpoint could not be written
  };
  Kind kind = Kind::WriteFailed;
  uint64_t newRevision = 0;  // Committed: baseRevision + 1; otherwise 0
  platform::OsError error;   // WriteFailed: what failed (never shown to the runner)
};

// Never fails as a call: every problem is one of the outcomes. Every failure
// leaves the previous checkpoint untouched, and the lock, once taken, is
// released on every path out. A cache/ or cache/segments/ that is a link is
// a write failure: nothing is ever written through one. `entries` are the
// file key -> FileDigest pairs of this run (files it could not hash are left
// out).
CommitOutcome commitProjectState(platform::Env& env, const CommitInput& input,
                                 std::span<const EntryView> entries);
CommitOutcome commitProjectState(platform::Env& env, const CommitInput& input,
                                 const StateEntries& entries);

// Writes `bytes` to tempName in the open directory `directory`, flushes the
// file to stable storage, closes it and renames it onto finalName (replacing
// that entry itself, even a link), then flushes the directory (a failure of
// that last flush is ignored). Whatever was under tempName before is removed
// and the file created exclusively, so nothing is ever written through a
// link. On a failed write or flush the temporary file stays; on a failed
// rename it is deleted. The error is the one of the failing step.
Result<void, platform::OsError> publishFile(platform::Env& env, const platform::File& directory,
                                            const std::string& tempName,
                                            const std::string& finalName, std::string_view bytes);

}  // namespace pelo::impact::store
