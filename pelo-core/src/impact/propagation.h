// Affected-test propagation: from the changed paths backwards along resolved
// imports to every file that may behave differently, the scoped owners whose
// impact the static graph cannot bound, the tests to run, and, when the run
// has no doubt, the mapped tests proven unaffected. Request thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "impact/graph.h"
#include "protocol/context.h"

namespace pelo::impact {

// The traversal reads the cancel flag at every multiple of this many pops.
inline constexpr uint64_t CANCEL_CHECK_POPS = 4096;

struct PropagationResult {
  std::vector<uint32_t> scopedOwners;      // ascending by path
  uint64_t affectedNodes = 0;              // the size of AffectedNodes ("fanOut")
  std::vector<uint32_t> affectedTests;     // ascending by path
  std::vector<uint32_t> provenUnaffected;  // ascending by path
};

// `changed`: the ids of ChangedPaths in graph.paths. `exists[id]`: the path
// has a digest this run (it is a regular file now), for every id of
// graph.paths. `certain`: no reason was raised so far. Nothing when the
// cancel flag was found set at a check of the traversal.
std::optional<PropagationResult> propagateImpact(const DependencyGraph& graph,
                                                 std::span<const uint32_t> changed,
                                                 const std::vector<bool>& exists, bool certain,
                                                 const protocol::CancelFlag& cancel);

}  // namespace pelo::impact
