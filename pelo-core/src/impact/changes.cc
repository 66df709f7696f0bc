/*
 * Compares the entries of a loaded state with the current ones and sorts the differences into
 * modified, added, deleted and renamed files. A merged walk finds the differences by path, a
 * second step pairs removed with added files by digest, and the union of all touched paths is then
 * checked for reasons worth reporting. Without earlier entries nothing is compared and only the
 * cold reasons are recorded. The summary's paths are views, those of vanished files into `loaded`
 * and the others into `current`, so both must outlive it.
 */
#include "impact/changes.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/path.h"
#include "impact/test_paths.h"

namespace pelo::impact {

namespace {

constexpr std::array<std::string_view, 14> CONFIG_BASENAMES = {"package.json",
                                                               "package-lock.json",
                                                               "npm-shrinkwrap.json",
                                                               "yarn.lock",
                                                               "pnpm-lock.yaml",
                                                               ".babelrc",
                                                               "go.mod",
                                                               "go.sum",
                                                               "Cargo.toml",
                                                               "Cargo.lock",
                                                               "pyproject.toml",
                                                               "poetry.lock",
                                                               "Pipfile.lock",
                                                               "requirements.txt"};

// The trailing dot leaves the extension open, so "vite.config.ts" and "vite.config.mjs" both
// match.
constexpr std::array<std::string_view, 4> CONFIG_PREFIXES = {"vite.config.", "vitest.config.",
                                                             "jest.config.", "babel.config."};

}  // namespace

// Only the last path component counts, so "web/package.json" is a config file at any depth.
bool isConfigFile(std::string_view path) {
  std::string_view base = baseName(path);
  for (std::string_view name : CONFIG_BASENAMES) {
    if (base == name) return true;
  }
  // Covers variants such as "tsconfig.build.json", which a list of fixed names would miss.
  if (base.ends_with(".json") && (base.starts_with("tsconfig") || base.starts_with("jsconfig"))) {
    return true;
  }
  for (std::string_view prefix : CONFIG_PREFIXES) {
    if (base.starts_with(prefix)) return true;
  }
  return false;
}

ChangeSummary detectChanges(const store::LoadedState& loaded, const store::StateEntries& current,
                            const std::function<bool(std::string_view)>& isIndexed,
                            Reasons& reasons) {
  // The views point into `current`, which the caller keeps with the summary.
  return detectChanges(loaded, store::viewsOf(current), isIndexed, reasons);
}

// `current` must be sorted by path in the same order as the loaded entries; otherwise the walk
// could report one file as both removed and added.
ChangeSummary detectChanges(const store::LoadedState& loaded,
                            std::span<const store::EntryView> current,
                            const std::function<bool(std::string_view)>& isIndexed,
                            Reasons& reasons) {
  ChangeSummary summary;
  const store::StateEntries& previous = loaded.entries;
  summary.warm = !previous.empty();
  // The lists stay empty on this return, which does not mean that nothing changed: `warm` tells
  // the two cases apart.
  if (!summary.warm) {
    reasons.insert("cold-state");
    if (loaded.coldReason) {
      reasons.insert("cold-reason:" + std::string(store::coldReasonText(*loaded.coldReason)));
    }
    return summary;
  }

  // Both lists are ordered by path, so one merged walk compares them.
  std::vector<store::EntryView> added;
  std::vector<store::EntryView> removed;
  auto before = previous.begin();
  auto now = current.begin();
  while (before != previous.end() || now != current.end()) {
    // The end tests come first because an iterator at its end must not be read. With a, b, d
    // before and a, c, d now, b is removed as b < c, c is added as c < d, and a and d are compared
    // by digest.
    if (now == current.end() || (before != previous.end() && before->first < now->first)) {
      removed.emplace_back(before->first, before->second);
      ++before;
    } else if (before == previous.end() || now->first < before->first) {
      added.push_back(*now++);
    } else {
      if (before->second == now->second) {
        ++summary.cacheHits;
      } else {
        summary.modified.push_back(now->first);
      }
      ++before;
      ++now;
    }
  }

  // Moves: each added file takes the smallest remaining removed path with
  // its content; added files beyond those are new.
  struct Group {
    // Ascending because `removed` was filled in path order, which is what makes the smallest path
    // the first one taken.
    std::vector<size_t> removedIndexes;  // ascending by path
    size_t taken = 0;
  };
  std::unordered_map<std::string_view, Group> byDigest;
  for (size_t i = 0; i < removed.size(); ++i) {
    byDigest[removed[i].second].removedIndexes.push_back(i);
  }
  std::vector<bool> moved(removed.size(), false);
  for (const store::EntryView& entry : added) {
    std::string_view path = entry.first;
    auto group = byDigest.find(entry.second);
    // `taken` hands out each removed path once. If a and b vanished and x, y and z appeared, all
    // with one digest, the renames are a to x and b to y, and z counts as added.
    if (group != byDigest.end() && group->second.taken < group->second.removedIndexes.size()) {
      size_t source = group->second.removedIndexes[group->second.taken++];
      moved[source] = true;
      summary.renamed.push_back(Rename{removed[source].first, path});
    } else {
      summary.added.push_back(path);
    }
  }
  for (size_t i = 0; i < removed.size(); ++i) {
    // Whatever no added file claimed is a real deletion.
    if (!moved[i]) summary.deleted.push_back(removed[i].first);
  }
  // Renames were collected in order of their new path; this puts them in order of the old one.
  std::sort(summary.renamed.begin(), summary.renamed.end(), [](const Rename& a, const Rename& b) {
    return a.from != b.from ? a.from < b.from : a.to < b.to;
  });

  std::vector<std::string_view>& changed = summary.changedPaths;
  changed.insert(changed.end(), summary.modified.begin(), summary.modified.end());
  changed.insert(changed.end(), summary.added.begin(), summary.added.end());
  changed.insert(changed.end(), summary.deleted.begin(), summary.deleted.end());
  for (const Rename& r : summary.renamed) {
    changed.push_back(r.from);
    changed.push_back(r.to);
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

  for (std::string_view path : changed) {
    if (isConfigFile(path)) reasons.insert("config-change:" + std::string(path));
    // Deleted files and the old paths of renames are asked about too, so `isIndexed` must accept
    // paths that are no longer in `current`. A config file that is neither a test path nor indexed
    // yields both reasons.
    if (!isTestPath(path) && !isIndexed(path)) {
      reasons.insert("unindexed-change:" + std::string(path));
    }
  }
  return summary;
}

}  // namespace pelo::impact
