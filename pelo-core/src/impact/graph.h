// The dependency graph of one impact run: the node set gathered from the
// request, specifier resolution against it, and the indexes propagation
// walks (who imports a file, which paths the graph knows, which importers it
// cannot bound statically, the test map). Paths are interned once in a
// PathTable and handled as ids everywhere else. Built and read on the
// request thread; a finished graph is read-only and may be shared.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "impact/request.h"

namespace pelo::impact {

inline constexpr uint32_t NO_PATH = UINT32_MAX;

// Texts copied into large blocks that never move: a view of a stored text
// stays valid for the arena's lifetime, and growing costs no copying.
class TextArena {
 public:
  std::string_view store(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blockUsed_ = 0;
  size_t blockSize_ = 0;
};

// Interned path texts: each distinct text is stored once and named by a
// dense id in order of first appearance. Texts never move, so a view
// returned by text() stays valid for the table's lifetime. Lookups are one
// hash and, almost always, one probe.
class PathTable {
 public:
  PathTable();
  PathTable(PathTable&&) noexcept;
  PathTable& operator=(PathTable&&) noexcept;
  ~PathTable();

  // The id of `path`, adding it when it is new.
  uint32_t intern(std::string_view path);
  // The id of `path`, or NO_PATH.
  uint32_t find(std::string_view path) const;
  std::string_view text(uint32_t id) const { return texts_[id]; }
  uint32_t size() const { return static_cast<uint32_t>(texts_.size()); }
  // Every id, ordered by the bytes of its text.
  std::vector<uint32_t> idsInTextOrder() const;

 private:
  void grow();

  std::vector<std::string_view> texts_;
  TextArena arena_;
  // Open addressing: (hash32 << 32) | (id + 1) per slot, 0 when empty.
  std::vector<uint64_t> slots_;
};

// Extensions tried after a relative or root-relative specifier, in order.
inline constexpr std::array<std::string_view, 11> CANDIDATE_EXTENSIONS = {
    ".js", ".mjs", ".cjs", ".ts", ".tsx", ".jsx", ".mts", ".cts", ".json", ".vue", ".svelte"};
// Specifiers whose import by a test means the test starts child processes or
// threads the static graph cannot follow.
inline constexpr std::array<std::string_view, 4> SPAWN_MODULES = {
    "child_process", "worker_threads", "node:child_process", "node:worker_threads"};
// What follows the normalised base in each candidate: nothing, each
// extension, then "/index" and each extension.
inline constexpr size_t CANDIDATE_COUNT = 1 + 2 * CANDIDATE_EXTENSIONS.size();
// Those suffixes in candidate order: "", each extension, then "/index" and
// each extension.
const std::array<std::string, CANDIDATE_COUNT>& candidateSuffixes();

// Resolves "." and ".." segments and drops empty ones; the result has no
// leading or trailing '/' and may be empty. Nothing when a ".." has no
// segment left to remove (the path climbs above the root).
std::optional<std::string> normalizeSpecifierPath(std::string_view text);

// The candidates tried for the normalised base `base`, in order.
std::vector<std::string> specifierCandidates(std::string_view base);

// False when `to` cannot be resolved statically: empty, or holding "${" or "*".
bool isStaticSpecifier(std::string_view to);

struct Resolution {
  enum class Kind : uint8_t {
    Resolved,    // `target` is the first candidate that is a node
    Unresolved,  // no candidate is a node
    Ignored,     // a bare specifier that is not itself a node
  };
  Kind kind = Kind::Ignored;
  uint32_t target = NO_PATH;
  // Unresolved: the normalised path every candidate starts with; nothing
  // when the specifier climbed above the root, which leaves no candidates.
  std::optional<std::string> base;
  std::vector<std::string> candidates() const {
    return base ? specifierCandidates(*base) : std::vector<std::string>{};
  }
};

// The node set as resolution sees it. Besides the nodes themselves it knows,
// for every text that a node extends by one of the candidate suffixes, the
// node whose suffix comes first in candidate order. A specifier's base is
// then resolved with two lookups instead of one per candidate. Built once
// per graph; read-only afterwards. Keeps a reference to `nodes`.
class SpecifierIndex {
 public:
  explicit SpecifierIndex(const PathTable& nodes);
  const PathTable& nodes() const { return nodes_; }
  // The first candidate of `base` that is a node, or NO_PATH.
  uint32_t firstCandidate(std::string_view base) const;

 private:
  const PathTable& nodes_;
  PathTable stems_;
  std::vector<uint32_t> stemNode_;  // by stem id
  std::vector<uint8_t> stemRank_;   // by stem id: the candidate position of stemNode_
};

// Resolves the import `to` of `from` against the node set: "."-prefixed
// specifiers relative to from's directory, "/"-prefixed ones relative to the
// root, each tried as CANDIDATE_COUNT candidates; a bare specifier only as
// itself, with no extension.
Resolution resolveSpecifier(std::string_view from, std::string_view to,
                            const SpecifierIndex& nodes);

// An import that resolved to no node. Its candidates are those of its base.
struct UnresolvedImport {
  uint32_t from = NO_PATH;
  uint32_t base = NO_PATH;  // id in DependencyGraph::unresolvedBases; NO_PATH: no candidates
};

// A list per id, stored flat: the items of id i are items[start[i] ..
// start[i + 1]). Ids past the end have none.
struct Adjacency {
  std::vector<uint32_t> start;
  std::vector<uint32_t> items;
  std::span<const uint32_t> of(uint32_t id) const {
    if (id + 1 >= start.size()) return {};
    return std::span<const uint32_t>(items).subspan(start[id], start[id + 1] - start[id]);
  }
  // Groups (key, item) pairs by key, keeping their order within a key.
  static Adjacency fromPairs(const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                             uint32_t keyCount);
};

struct DependencyGraph {
  // The node set has the ids below nodeCount; ids from nodeCount on are
  // paths interned later that are not nodes (files remembered by the state).
  PathTable paths;
  uint32_t nodeCount = 0;
  // IndexedPaths: every edge's from, every resolved target and every test-map
  // sourceFile. All of them are nodes.
  std::vector<bool> indexed;
  // ImportersOf: the importers of each resolved target, in edge order.
  Adjacency importers;
  // The from of every edge whose target cannot be determined, in edge order.
  std::vector<uint32_t> uncertainImporters;
  // Test files importing a SPAWN_MODULES specifier, ascending by id.
  std::vector<uint32_t> spawningTests;
  // In edge order. Their distinct bases are interned in unresolvedBases, and
  // importersByBase lists the importers of each base.
  std::vector<UnresolvedImport> unresolved;
  PathTable unresolvedBases;
  Adjacency importersByBase;
  // Every test named by any test-map entry.
  std::vector<bool> mappedTest;
  // The tests of each sourceFile: the union over all of its entries, each
  // test once. A source listed twice keeps the tests of both entries, so a
  // change to it can never prove one of them unaffected.
  Adjacency testsBySource;

  bool isNode(uint32_t id) const { return id < nodeCount; }
  bool isIndexed(uint32_t id) const { return id < nodeCount && indexed[id]; }
  bool isMappedTest(uint32_t id) const { return id < nodeCount && mappedTest[id]; }
};

// Collects the node set and the graph's inputs record by record, then builds
// the indexes. Use: add every edge, test-map entry and listed path; check
// nodeCount() against MAX_NODES; then build().
class GraphBuilder {
 public:
  // In request order: edge order is the order of ImportersOf and of the
  // unresolved and uncertain lists.
  void addEdge(const Edge& edge);
  void addTestsEntry(const TestsEntry& entry);
  // A path of `changed` or `files`.
  void addPath(std::string_view path) { (void)paths_.intern(path); }
  // The size of the node set gathered so far.
  size_t nodeCount() const { return paths_.size(); }
  // Resolves every edge against the complete node set and builds the
  // indexes. Consumes the builder.
  DependencyGraph build() &&;

 private:
  // Sixteen bytes: there may be millions.
  struct PendingEdge {
    const char* to;  // in specifiers_; null for an uncertain edge
    uint32_t toSize;
    uint32_t from;
  };

  PathTable paths_;
  // The last importer added: edges usually come grouped by importer.
  std::string lastFrom_;
  uint32_t lastFromId_ = NO_PATH;
  // Chunked, so that a million edges are never copied to grow.
  TextArena specifiers_;
  std::deque<PendingEdge> edges_;
  std::vector<uint32_t> spawningTests_;
  std::vector<uint32_t> sources_;                           // in entry order
  std::vector<std::pair<uint32_t, uint32_t>> sourceTests_;  // (source, test)
};

}  // namespace pelo::impact
