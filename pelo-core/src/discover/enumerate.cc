#include "discover/enumerate.h"

#include <algorithm>

#include "base/path.h"
#include "base/utf8.h"
#include "discover/git_listing.h"
#include "workspace/root.h"

namespace pelo::discover {

namespace {

void lowerAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The extension of the file name of `path`, not yet lowered; empty when none.
std::string_view rawExtension(std::string_view path) {
  std::string_view name = baseName(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name == ".") return {};
  return name.substr(dot);
}

// Candidates the walk collects before handing them on.
constexpr size_t WALK_BATCH = 256;

}  // namespace

const char* candidateSourceText(CandidateSource source) {
  switch (source) {
    case CandidateSource::Git:
      return "git";
    case CandidateSource::Walk:
      return "walk";
  }
  return "";
}

std::optional<std::string> extensionOf(std::string_view path) {
  std::string_view raw = rawExtension(path);
  if (raw.empty()) return std::nullopt;
  std::string extension(raw);
  lowerAscii(extension);
  return extension;
}

CandidateRules::CandidateRules(const std::vector<std::string>& extensions,
                               const std::vector<std::string>& excludedNames) {
  for (std::string extension : extensions) {
    lowerAscii(extension);
    longestExtension_ = std::max(longestExtension_, extension.size());
    extensions_.insert(std::move(extension));
  }
  excluded_.insert(excludedNames.begin(), excludedNames.end());
}

bool CandidateRules::matchesExtension(std::string_view path) const {
  std::string_view raw = rawExtension(path);
  // Longer than every accepted extension: no need to lower it to know.
  if (raw.empty() || raw.size() > longestExtension_) return false;
  std::string extension(raw);
  lowerAscii(extension);
  return extensions_.find(extension) != extensions_.end();
}

bool GitCandidateFilter::firstSeen(std::string_view path) {
  if (ascending_.empty() || ascending_.back() < path) {
    // Sorts after every path seen: the list ends with the largest one, and
    // the set only holds paths that sorted before the list's end.
    ascending_.push_back(path);
    return true;
  }
  if (std::binary_search(ascending_.begin(), ascending_.end(), path)) return false;
  return others_.insert(path).second;
}

void GitCandidateFilter::add(std::string_view path, std::vector<std::string>& candidates) {
  if (!firstSeen(path)) return;
  if (!rules_.matchesExtension(path)) return;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (rules_.isExcluded(path.substr(start, slash - start))) return;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  candidates.emplace_back(path);
}

Result<void, DiscoverPhase> walkCandidates(platform::Env& env, const workspace::WorkspaceRoot& root,
                                           const CandidateRules& rules, const Deadline& deadline,
                                           CandidateSink& sink) {
  struct Pending {
    std::string path;      // joined to the request's root string
    std::string relative;  // "" for the root
    // Known without asking the system when the directory was reached through
    // real directories only (its parent's final path plus its name); empty
    // when a link led to it.
    std::string finalPath;
  };
  std::vector<std::string> batch;
  std::unordered_set<std::string> entered;
  std::vector<Pending> stack;
  stack.push_back({root.root, "", root.canonical});
  while (!stack.empty()) {
    Pending directory = std::move(stack.back());
    stack.pop_back();
    if (deadline.exhausted()) return fail(DiscoverPhase::Walk);
    if (directory.finalPath.empty()) {
      Result<std::string, platform::OsError> resolved = env.finalPath(directory.path);
      if (!resolved.ok()) continue;
      directory.finalPath = std::move(resolved).value();
    }
    // A link may lead out of the workspace, or back to a directory already
    // walked (a cycle): neither is entered.
    if (directory.finalPath != root.canonical &&
        !workspace::isInsideRoot(directory.finalPath, root.canonical)) {
      continue;
    }
    if (!entered.insert(directory.finalPath).second) continue;
    Result<std::vector<platform::DirEntry>, platform::OsError> entries =
        env.listDirectory(directory.path);
    if (!entries.ok()) continue;
    for (platform::DirEntry& entry : entries.value()) {
      if (!isValidUtf8(entry.name)) continue;
      platform::FileKind kind = entry.kind;
      bool throughLink = false;
      if (kind == platform::FileKind::Symlink) {
        Result<platform::FileStatus, platform::OsError> target =
            env.status(joinPath(directory.path, entry.name));
        if (!target.ok()) continue;
        kind = target->kind;
        throughLink = true;
      }
      if (kind == platform::FileKind::Directory) {
        if (entry.name.front() == '.' || rules.isExcluded(entry.name)) continue;
        std::string finalPath =
            throughLink ? std::string() : joinPath(directory.finalPath, entry.name);
        stack.push_back({joinPath(directory.path, entry.name),
                         joinPath(directory.relative, entry.name), std::move(finalPath)});
      } else if (rules.matchesExtension(entry.name)) {
        batch.push_back(joinPath(directory.relative, entry.name));
      }
    }
    // The stat phase starts on what is found while the walk goes on; batches
    // keep its lock and wake-ups rare.
    if (batch.size() >= WALK_BATCH) {
      sink.add(std::move(batch));
      batch.clear();
    }
  }
  if (!batch.empty()) sink.add(std::move(batch));
  return {};
}

Result<CandidateSource, DiscoverPhase> enumerateCandidates(platform::Env& env,
                                                           const workspace::WorkspaceRoot& root,
                                                           const CandidateRules& rules, bool useGit,
                                                           const Deadline& deadline,
                                                           CandidateSink& sink) {
  if (useGit) {
    // Both listings start at once: the untracked one takes git several times
    // as long, and it runs while the tracked files are filtered and their
    // stat work starts. If the tracked listing fails, the other is killed as
    // it goes out of scope, unread.
    GitListing trackedListing(env, root.root, TRACKED_LISTING_ARGS, deadline);
    GitListing untrackedListing(env, root.root, UNTRACKED_LISTING_ARGS, deadline);
    Result<std::string, GitListingFailure> tracked = trackedListing.wait();
    if (tracked.ok()) {
      GitCandidateFilter filter(rules);
      std::vector<std::string> candidates;
      std::vector<std::string_view> trackedPaths = parseGitPaths(tracked.value());
      filter.reserve(trackedPaths.size());
      for (std::string_view path : trackedPaths)
        filter.add(path, candidates);
      // The stat phase works on the tracked files while git still looks for
      // untracked ones.
      sink.add(std::move(candidates));
      Result<std::string, GitListingFailure> untracked = untrackedListing.wait();
      if (untracked.ok()) {
        candidates.clear();
        for (std::string_view path : parseGitPaths(untracked.value())) {
          filter.add(path, candidates);
        }
        if (!candidates.empty()) sink.add(std::move(candidates));
      }
      if (deadline.exhausted()) return fail(DiscoverPhase::Enumerate);
      return CandidateSource::Git;
    }
  }
  Result<void, DiscoverPhase> walked = walkCandidates(env, root, rules, deadline, sink);
  if (!walked.ok()) return fail(walked.error());
  if (deadline.exhausted()) return fail(DiscoverPhase::Enumerate);
  return CandidateSource::Walk;
}

}  // namespace pelo::discover
