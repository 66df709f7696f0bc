// Change detection: what changed since the last committed run, judged by
// content digests alone (modified, new, deleted, moved with equal content),
// and the reasons that make the static answer uncertain (a cold state, a
// configuration file change, a change the graph does not know). Pure;
// request thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "impact/store/formats.h"
#include "impact/store/load.h"

namespace pelo::impact {

// The run's doubts, ascending and without duplicates. Any reason makes the
// answer uncertain and the plan a full run.
using Reasons = std::set<std::string, std::less<>>;

// A file moved with its content unchanged.
struct Rename {
  std::string_view from;
  std::string_view to;
};

// The path views point into the key strings of the two entry maps given to
// detectChanges, which must outlive the summary.
struct ChangeSummary {
  bool warm = false;                       // the previous entries were not empty
  uint64_t cacheHits = 0;                  // paths present before and now with an equal digest
  std::vector<std::string_view> modified;  // present before and now, digest differs
  std::vector<std::string_view> added;     // reported as "new": present now only, not a move target
  std::vector<std::string_view> deleted;   // present before only, not a move source
  std::vector<Rename> renamed;             // sorted by from, then to
  // modified, added, deleted and both sides of every rename; ascending.
  std::vector<std::string_view> changedPaths;
};

// True for package manifests and lock files of the usual ecosystems,
// tsconfig*.json, jsconfig*.json and vite, vitest, jest and babel
// configurations, judged by the basename (byte-wise, case-sensitive).
bool isConfigFile(std::string_view path);

// Compares the digests of this run (`current`, path -> FileDigest) with the
// loaded ones. A cold run (no loaded entries) adds "cold-state" and, when
// the load gave one, "cold-reason:<reason>", and finds no change. Each
// changed path may add "config-change:<path>", and a changed path that is
// neither a test path nor `isIndexed` adds "unindexed-change:<path>".
ChangeSummary detectChanges(const store::LoadedState& loaded,
                            std::span<const store::EntryView> current,
                            const std::function<bool(std::string_view)>& isIndexed,
                            Reasons& reasons);
ChangeSummary detectChanges(const store::LoadedState& loaded, const store::StateEntries& current,
                            const std::function<bool(std::string_view)>& isIndexed,
                            Reasons& reasons);

}  // namespace pelo::impact
