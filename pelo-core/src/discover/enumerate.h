// Enumeration of discovery candidates: the git listings through the git
// candidate filter, or the directory walk, with the extension and exclusion
// rules both share. Candidates go to a CandidateSink as they are found. Runs
// on the request thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "discover/candidate_sink.h"
#include "discover/deadline.h"
#include "platform/env.h"
#include "workspace/root.h"

namespace pelo::discover {

// How the candidates were found: "git" or "walk".
enum class CandidateSource : uint8_t { Git, Walk };
const char* candidateSourceText(CandidateSource source);

// Hashes std::string and std::string_view alike, so sets of strings can be
// searched with views.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// The extension of the file name of `path` (the part after its last '/'):
// from the name's last '.' to its end, ASCII letters lowered. None for a name
// without '.' and for the name "."; ".env" is its own extension.
std::optional<std::string> extensionOf(std::string_view path);

// The request's accepted extensions (ASCII-lowered) and excluded names.
class CandidateRules {
 public:
  CandidateRules(const std::vector<std::string>& extensions,
                 const std::vector<std::string>& excludedNames);
  // extensionOf(path) is one of the accepted extensions.
  bool matchesExtension(std::string_view path) const;
  // `name` is one of the excluded names, compared exactly.
  bool isExcluded(std::string_view name) const { return excluded_.find(name) != excluded_.end(); }

 private:
  StringSet extensions_;
  size_t longestExtension_ = 0;
  StringSet excluded_;
};

// The candidate filter of git mode, applied to the tracked listing and then
// the untracked one: a path seen before (accepted or not) is dropped, then one
// without an accepted extension, then one with any '/'-separated piece (the
// file name included) excluded. Hidden directories are not special here.
class GitCandidateFilter {
 public:
  explicit GitCandidateFilter(const CandidateRules& rules) : rules_(rules) {}
  // Makes room for `paths` more paths.
  void reserve(size_t paths) { ascending_.reserve(ascending_.size() + paths); }
  // Appends `path` to `candidates` when it passes. The filter remembers the
  // view, so the bytes behind it must outlive the filter.
  void add(std::string_view path, std::vector<std::string>& candidates);

 private:
  // True the first time `path` comes, and remembers it.
  bool firstSeen(std::string_view path);

  const CandidateRules& rules_;
  // The paths seen: git lists its index in ascending byte order, so most go
  // to a sorted list at its end and are searched by bisection, without
  // hashing each one; a path that does not sort after the list's last one
  // goes to the set.
  std::vector<std::string_view> ascending_;
  std::unordered_set<std::string_view> others_;
};

// The directory walk, depth first from the root string: directories whose
// final path is not the canonical root or inside it are not entered, each
// final directory is entered once (link cycles end there), hidden ('.'-named)
// and excluded directories are pruned, names that are not UTF-8 are skipped,
// links are followed to what they point at, and every other entry whose name
// has an accepted extension is a candidate, handed to `sink` in batches. Fails
// only when the deadline is found exhausted, tested once per directory.
Result<void, DiscoverPhase> walkCandidates(platform::Env& env, const workspace::WorkspaceRoot& root,
                                           const CandidateRules& rules, const Deadline& deadline,
                                           CandidateSink& sink);

// Git first unless `useGit` is false: both listings start at once; when the
// tracked one succeeded, its paths and then the untracked ones (a failed
// untracked listing counts as empty) go through the git candidate filter.
// Otherwise, or when the tracked listing failed, the walk. The tracked
// candidates reach `sink` before the untracked listing is read.
// Fails with the phase in which the deadline was found exhausted: "walk"
// during the walk, "enumerate" when it is exhausted once enumeration is done.
Result<CandidateSource, DiscoverPhase> enumerateCandidates(platform::Env& env,
                                                           const workspace::WorkspaceRoot& root,
                                                           const CandidateRules& rules, bool useGit,
                                                           const Deadline& deadline,
                                                           CandidateSink& sink);

}  // namespace pelo::discover
