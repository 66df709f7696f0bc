#include "impact/graph.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/path.h"
#include "impact/test_paths.h"

namespace pelo::impact {

// ---------------------------------------------------------------- PathTable

namespace {

constexpr size_t FIRST_BLOCK_BYTES = 4096;
constexpr size_t PATH_BLOCK_BYTES = size_t{1} << 20;
constexpr size_t MIN_SLOTS = 64;

uint32_t hashPath(std::string_view path) {
  uint64_t h = std::hash<std::string_view>{}(path);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace

PathTable::PathTable() = default;
PathTable::PathTable(PathTable&&) noexcept = default;
PathTable& PathTable::operator=(PathTable&&) noexcept = default;
PathTable::~PathTable() = default;

std::string_view TextArena::store(std::string_view text) {
  if (text.empty()) return std::string_view();
  if (text.size() > blockSize_ - blockUsed_) {
    // A text never spans two blocks; a text longer than a block gets its own.
    // Blocks start small and double, so that a small graph stays small.
    blockSize_ =
        std::max(std::clamp(blockSize_ * 2, FIRST_BLOCK_BYTES, PATH_BLOCK_BYTES), text.size());
    blocks_.emplace_back(new char[blockSize_]);
    blockUsed_ = 0;
  }
  char* at = blocks_.back().get() + blockUsed_;
  std::memcpy(at, text.data(), text.size());
  blockUsed_ += text.size();
  return std::string_view(at, text.size());
}

void PathTable::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(std::max(MIN_SLOTS, old.size() * 2), 0);
  size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    size_t i = static_cast<uint32_t>(slot >> 32) & mask;
    while (slots_[i] != 0)
      i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

uint32_t PathTable::find(std::string_view path) const {
  if (slots_.empty()) return NO_PATH;
  uint32_t h = hashPath(path);
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint64_t slot = slots_[i];
    if (slot == 0) return NO_PATH;
    uint32_t id = static_cast<uint32_t>(slot) - 1;
    if (static_cast<uint32_t>(slot >> 32) == h && texts_[id] == path) return id;
  }
}

uint32_t PathTable::intern(std::string_view path) {
  // Keep the load at most one half, so probe runs stay short.
  if ((texts_.size() + 1) * 2 > slots_.size()) grow();
  uint32_t h = hashPath(path);
  size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    uint64_t slot = slots_[i];
    if (slot == 0) break;
    uint32_t id = static_cast<uint32_t>(slot) - 1;
    if (static_cast<uint32_t>(slot >> 32) == h && texts_[id] == path) return id;
  }
  uint32_t id = static_cast<uint32_t>(texts_.size());
  texts_.push_back(arena_.store(path));
  slots_[i] = (uint64_t{h} << 32) | (uint64_t{id} + 1);
  return id;
}

std::vector<uint32_t> PathTable::idsInTextOrder() const {
  // Sorting ids by their texts reads two texts scattered over the arena for
  // every comparison. Most comparisons are settled by the first 16 bytes,
  // kept beside the id as two big-endian numbers (zero-padded: a text that
  // is a prefix of another then compares lower or equal, never higher), so
  // the texts are read only on ties.
  struct Key {
    uint64_t high;
    uint64_t low;
    uint32_t id;
  };
  auto bigEndian = [](std::string_view text, size_t from) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
      v <<= 8;
      if (from + i < text.size()) v |= static_cast<unsigned char>(text[from + i]);
    }
    return v;
  };
  std::vector<Key> keys(texts_.size());
  for (uint32_t id = 0; id < texts_.size(); ++id)
    keys[id] = Key{bigEndian(texts_[id], 0), bigEndian(texts_[id], 8), id};
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return texts_[a.id] < texts_[b.id];
  });
  std::vector<uint32_t> ids(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    ids[i] = keys[i].id;
  return ids;
}

// ------------------------------------------------------------ resolution

namespace {

// Buffers reused across the edges of one graph, so that resolving a
// specifier allocates nothing once they have grown.
struct ResolveScratch {
  std::string base;
  std::vector<size_t> marks;  // base.size() before each kept segment
};

// Walks the '/'-separated segments of `text` onto the normalised path in
// `s.base`. False when a ".." finds nothing left to remove.
bool appendSegments(std::string_view text, ResolveScratch& s) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view segment = text.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (s.marks.empty()) return false;
      s.base.resize(s.marks.back());
      s.marks.pop_back();
      continue;
    }
    s.marks.push_back(s.base.size());
    if (!s.base.empty()) s.base.push_back('/');
    s.base.append(segment);
  }
  return true;
}

// The core of resolveSpecifier. For Unresolved, `s.base` holds the base and
// `escaped` tells that there are no candidates.
Resolution::Kind resolveInto(std::string_view from, std::string_view to,
                             const SpecifierIndex& index, ResolveScratch& s, uint32_t& target,
                             bool& escaped) {
  target = NO_PATH;
  escaped = false;
  s.base.clear();
  s.marks.clear();
  bool normalised;
  if (to.starts_with('.')) {
    // Relative to the importer's directory ("{}/{}" of the two).
    normalised = appendSegments(splitPath(from).directory, s) && appendSegments(to, s);
  } else if (to.starts_with('/')) {
    normalised = appendSegments(to.substr(1), s);
  } else {
    target = index.nodes().find(to);
    return target == NO_PATH ? Resolution::Kind::Ignored : Resolution::Kind::Resolved;
  }
  if (!normalised) {
    escaped = true;
    return Resolution::Kind::Unresolved;
  }
  target = index.firstCandidate(s.base);
  return target == NO_PATH ? Resolution::Kind::Unresolved : Resolution::Kind::Resolved;
}

bool isSpawnModule(std::string_view to) {
  return std::find(SPAWN_MODULES.begin(), SPAWN_MODULES.end(), to) != SPAWN_MODULES.end();
}

}  // namespace

const std::array<std::string, CANDIDATE_COUNT>& candidateSuffixes() {
  static const std::array<std::string, CANDIDATE_COUNT> suffixes = [] {
    std::array<std::string, CANDIDATE_COUNT> s;
    const size_t n = CANDIDATE_EXTENSIONS.size();
    for (size_t i = 0; i < n; ++i) {
      s[1 + i] = CANDIDATE_EXTENSIONS[i];
      s[1 + n + i] = "/index" + std::string(CANDIDATE_EXTENSIONS[i]);
    }
    return s;
  }();
  return suffixes;
}

std::optional<std::string> normalizeSpecifierPath(std::string_view text) {
  ResolveScratch s;
  if (!appendSegments(text, s)) return std::nullopt;
  return std::move(s.base);
}

std::vector<std::string> specifierCandidates(std::string_view base) {
  std::vector<std::string> candidates;
  candidates.reserve(CANDIDATE_COUNT);
  for (const std::string& suffix : candidateSuffixes()) {
    candidates.emplace_back(base);
    candidates.back().append(suffix);
  }
  return candidates;
}

bool isStaticSpecifier(std::string_view to) {
  return !to.empty() && to.find("${") == std::string_view::npos &&
         to.find('*') == std::string_view::npos;
}

SpecifierIndex::SpecifierIndex(const PathTable& nodes) : nodes_(nodes) {
  const std::array<std::string, CANDIDATE_COUNT>& suffixes = candidateSuffixes();
  for (uint32_t node = 0; node < nodes.size(); ++node) {
    std::string_view path = nodes.text(node);
    for (size_t k = 1; k < CANDIDATE_COUNT; ++k) {
      const std::string& suffix = suffixes[k];
      if (!path.ends_with(suffix)) continue;
      uint32_t stem = stems_.intern(path.substr(0, path.size() - suffix.size()));
      if (stem == stemNode_.size()) {
        stemNode_.push_back(node);
        stemRank_.push_back(static_cast<uint8_t>(k));
      } else if (k < stemRank_[stem]) {
        stemNode_[stem] = node;
        stemRank_[stem] = static_cast<uint8_t>(k);
      }
    }
  }
}

uint32_t SpecifierIndex::firstCandidate(std::string_view base) const {
  // The base itself comes first; every other candidate is the base with a
  // suffix, and the stems know the first of those that is a node.
  uint32_t node = nodes_.find(base);
  if (node != NO_PATH) return node;
  uint32_t stem = stems_.find(base);
  return stem == NO_PATH ? NO_PATH : stemNode_[stem];
}

Resolution resolveSpecifier(std::string_view from, std::string_view to,
                            const SpecifierIndex& nodes) {
  ResolveScratch s;
  Resolution r;
  bool escaped;
  r.kind = resolveInto(from, to, nodes, s, r.target, escaped);
  if (r.kind == Resolution::Kind::Unresolved && !escaped) r.base = std::move(s.base);
  return r;
}

// ---------------------------------------------------------------- indexes

Adjacency Adjacency::fromPairs(const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                               uint32_t keyCount) {
  Adjacency a;
  a.start.assign(size_t{keyCount} + 1, 0);
  for (const auto& [key, item] : pairs)
    ++a.start[key + 1];
  for (size_t i = 1; i < a.start.size(); ++i)
    a.start[i] += a.start[i - 1];
  a.items.resize(pairs.size());
  std::vector<uint32_t> next(a.start.begin(), a.start.end() - 1);
  for (const auto& [key, item] : pairs)
    a.items[next[key]++] = item;
  return a;
}

void GraphBuilder::addEdge(const Edge& edge) {
  if (lastFromId_ == NO_PATH || edge.from != lastFrom_) {
    lastFromId_ = paths_.intern(edge.from);
    lastFrom_ = edge.from;
  }
  uint32_t from = lastFromId_;
  if (isSpawnModule(edge.to) && isTestPath(edge.from)) spawningTests_.push_back(from);
  bool uncertain = edge.dynamic || (edge.kind.has_value() && *edge.kind == "dynamic") ||
                   !isStaticSpecifier(edge.to);
  // An uncertain edge is never resolved, so its specifier is not kept.
  if (uncertain) {
    edges_.push_back(PendingEdge{nullptr, 0, from});
    return;
  }
  std::string_view to = specifiers_.store(edge.to);
  // An empty specifier is uncertain, so a kept one never stores as null.
  edges_.push_back(PendingEdge{to.data(), static_cast<uint32_t>(to.size()), from});
}

void GraphBuilder::addTestsEntry(const TestsEntry& entry) {
  uint32_t source = paths_.intern(entry.sourceFile);
  sources_.push_back(source);
  for (const std::string& test : entry.tests) {
    sourceTests_.emplace_back(source, paths_.intern(test));
  }
}

DependencyGraph GraphBuilder::build() && {
  DependencyGraph g;
  g.nodeCount = paths_.size();
  g.indexed.assign(g.nodeCount, false);
  g.mappedTest.assign(g.nodeCount, false);

  std::vector<std::pair<uint32_t, uint32_t>> importerPairs;  // (target, importer)
  std::vector<std::pair<uint32_t, uint32_t>> basePairs;      // (base, importer)
  ResolveScratch scratch;
  const SpecifierIndex index(paths_);
  for (const PendingEdge& e : edges_) {
    g.indexed[e.from] = true;
    if (e.to == nullptr) {
      g.uncertainImporters.push_back(e.from);
      continue;
    }
    std::string_view to(e.to, e.toSize);
    uint32_t target;
    bool escaped;
    switch (resolveInto(paths_.text(e.from), to, index, scratch, target, escaped)) {
      case Resolution::Kind::Resolved:
        g.indexed[target] = true;
        importerPairs.emplace_back(target, e.from);
        break;
      case Resolution::Kind::Unresolved: {
        uint32_t base = escaped ? NO_PATH : g.unresolvedBases.intern(scratch.base);
        g.unresolved.push_back(UnresolvedImport{e.from, base});
        if (base != NO_PATH) basePairs.emplace_back(base, e.from);
        break;
      }
      case Resolution::Kind::Ignored:
        break;
    }
  }
  std::deque<PendingEdge>().swap(edges_);
  specifiers_ = TextArena();

  for (uint32_t source : sources_)
    g.indexed[source] = true;
  for (const auto& [source, test] : sourceTests_)
    g.mappedTest[test] = true;
  std::sort(sourceTests_.begin(), sourceTests_.end());
  sourceTests_.erase(std::unique(sourceTests_.begin(), sourceTests_.end()), sourceTests_.end());
  g.testsBySource = Adjacency::fromPairs(sourceTests_, g.nodeCount);

  std::sort(spawningTests_.begin(), spawningTests_.end());
  spawningTests_.erase(std::unique(spawningTests_.begin(), spawningTests_.end()),
                       spawningTests_.end());
  g.spawningTests = std::move(spawningTests_);

  g.importers = Adjacency::fromPairs(importerPairs, g.nodeCount);
  g.importersByBase = Adjacency::fromPairs(basePairs, g.unresolvedBases.size());
  g.paths = std::move(paths_);
  return g;
}

}  // namespace pelo::impact
