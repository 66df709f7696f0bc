// The impact operation: given the runner's import graph and test map, hash
// the graph's files, compare them with the digests of the project's last
// committed run, and answer which tests are affected, which are proven
// unaffected, and whether the answer is uncertain. Runs on the request
// thread; hashing fans out to workers that are joined before it returns.
#pragma once

#include <functional>
#include <string_view>

#include "base/json.h"
#include "impact/request.h"
#include "platform/env.h"
#include "protocol/context.h"

namespace pelo::impact {

// Returns the impact result, the cancelled object ({"cancelled":true,
// "ok":false}, nothing committed) or an error result: "bad-request" for a
// projectId outside [A-Za-z0-9._-]+, "root-unavailable", "graph" for an
// input file that cannot be read or decoded, "payload-too-large" for more
// than MAX_NODES nodes (checked before anything is hashed or written).
JsonValue runImpact(const ImpactRequest& request, protocol::OperationContext& context,
                    platform::Env& env);

// Told the name of each phase as it ends: "input" (edges and test map),
// "load" (the state), "graph" (node set, resolution, indexes), "order" (the
// sorted hash list), "hash", "digests" (the digest map), "changes",
// "propagate", "commit" (commit and garbage collection), "result". The
// benchmark times the phases with it.
using PhaseObserver = std::function<void(std::string_view phase)>;
JsonValue runImpact(const ImpactRequest& request, protocol::OperationContext& context,
                    platform::Env& env, const PhaseObserver* observer);

}  // namespace pelo::impact
