// collectStateGarbage: removes expired leases and the entries of the segments
// directory that no checkpoint or live lease names, once they are old enough.
// Called by the impact operation after a commit attempt when the request asks
// for it; request thread; takes no lock and is safe beside other processes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/env.h"

namespace pelo::impact::store {

// A lease is deleted when its age is greater than this.
inline constexpr uint64_t LEASE_EXPIRY_MS = 600'000;
// An unreferenced entry of the segments directory is deleted from this age on.
inline constexpr uint64_t UNREFERENCED_SEGMENT_MIN_AGE_MS = 60'000;

// Never fails: unreadable directories and files are skipped, failed
// deletions ignored. Never deletes checkpoints, temporary checkpoints, lock
// files or reclaim names, nothing in segments/ that the store would not have
// named itself, and nothing through a link: a cache/, segments/ or leases/
// that is a link is not collected at all.
void collectStateGarbage(platform::Env& env, const std::string& stateDir);

}  // namespace pelo::impact::store
