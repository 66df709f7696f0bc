#include "impact/propagation.h"

#include <algorithm>
#include <string>

#include "impact/test_paths.h"

namespace pelo::impact {

namespace {

void sortByPath(const PathTable& paths, std::vector<uint32_t>& ids) {
  std::sort(ids.begin(), ids.end(),
            [&](uint32_t a, uint32_t b) { return paths.text(a) < paths.text(b); });
}

// Adds the importer of every unresolved import that has `path` among its
// candidates. A candidate is its base followed by one of CANDIDATE_COUNT
// suffixes, so instead of listing the candidates of every import, strip each
// suffix `path` ends with and look the rest up as a base.
void addUnresolvedOwners(const DependencyGraph& graph, std::string_view path,
                         std::vector<bool>& owner) {
  auto addBase = [&](std::string_view base) {
    uint32_t id = graph.unresolvedBases.find(base);
    if (id == NO_PATH) return;
    for (uint32_t importer : graph.importersByBase.of(id))
      owner[importer] = true;
  };
  for (const std::string& suffix : candidateSuffixes()) {
    if (path.ends_with(suffix)) addBase(path.substr(0, path.size() - suffix.size()));
  }
}

}  // namespace

std::optional<PropagationResult> propagateImpact(const DependencyGraph& graph,
                                                 std::span<const uint32_t> changed,
                                                 const std::vector<bool>& exists, bool certain,
                                                 const protocol::CancelFlag& cancel) {
  const PathTable& paths = graph.paths;
  PropagationResult result;

  // Scoped owners: importers whose targets the static graph cannot see are
  // affected as soon as anything at all changed.
  std::vector<bool> owner(paths.size(), false);
  if (!changed.empty()) {
    for (uint32_t id : graph.uncertainImporters)
      owner[id] = true;
    for (uint32_t id : graph.spawningTests)
      owner[id] = true;
    for (uint32_t id : changed)
      addUnresolvedOwners(graph, paths.text(id), owner);
  }
  for (uint32_t id = 0; id < paths.size(); ++id) {
    if (owner[id]) result.scopedOwners.push_back(id);
  }

  // Reverse traversal: every path from which a chain of resolved imports
  // leads to a start path. Each path is pushed at most once.
  std::vector<bool> affected(paths.size(), false);
  std::vector<uint32_t> reached;
  std::vector<uint32_t> stack;
  auto reach = [&](uint32_t id) {
    if (affected[id]) return;
    affected[id] = true;
    reached.push_back(id);
    stack.push_back(id);
  };
  for (uint32_t id : changed)
    reach(id);
  for (uint32_t id : result.scopedOwners)
    reach(id);
  uint64_t pops = 0;
  while (!stack.empty()) {
    uint32_t id = stack.back();
    stack.pop_back();
    if (++pops % CANCEL_CHECK_POPS == 0 && cancel.load(std::memory_order_relaxed)) {
      return std::nullopt;
    }
    for (uint32_t importer : graph.importers.of(id))
      reach(importer);
  }
  result.affectedNodes = reached.size();

  // Affected tests: reached tests that exist now, and the existing mapped
  // tests of every reached source (also of a source deleted this run).
  std::vector<bool> test(paths.size(), false);
  for (uint32_t id : reached) {
    if (exists[id] && (graph.isMappedTest(id) || isTestPath(paths.text(id)))) test[id] = true;
    for (uint32_t t : graph.testsBySource.of(id)) {
      if (exists[t]) test[t] = true;
    }
  }
  for (uint32_t id = 0; id < paths.size(); ++id) {
    if (test[id]) result.affectedTests.push_back(id);
  }

  // Only a run without doubt proves anything, and only about tests the
  // test map names.
  if (certain) {
    for (uint32_t id = 0; id < graph.nodeCount; ++id) {
      if (graph.mappedTest[id] && exists[id] && !test[id]) result.provenUnaffected.push_back(id);
    }
  }
  sortByPath(paths, result.scopedOwners);
  sortByPath(paths, result.affectedTests);
  sortByPath(paths, result.provenUnaffected);
  return result;
}

}  // namespace pelo::impact
