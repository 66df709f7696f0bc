#include "workspace/final_path.h"

#include "base/path.h"
#include "workspace/root.h"

namespace pelo::workspace {

namespace {

bool hasDotDotSegment(std::string_view relPath) {
  size_t start = 0;
  for (;;) {
    size_t slash = relPath.find('/', start);
    std::string_view segment = relPath.substr(start, slash - start);
    if (segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

Result<std::string, platform::OsError> DirectoryCache::resolve(platform::Env& env,
                                                               std::string_view root,
                                                               std::string_view relDir) {
  if (relDir.empty()) return canonicalRoot_;
  std::string key(relDir);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = resolved_.find(key);
    if (it != resolved_.end()) return it->second;
  }
  // The lock is not held across system calls: two workers may resolve the
  // same directory at once, and both arrive at the same answer.
  auto [parentRel, name] = splitPath(relDir);
  Result<std::string, platform::OsError> parent = resolve(env, root, parentRel);
  if (!parent.ok()) return parent;
  std::string finalPath;
  if (name.empty() || name == ".") {
    finalPath = std::move(parent).value();
  } else {
    std::string joined = joinPath(root, relDir);
    Result<platform::FileStatus, platform::OsError> status = env.linkStatus(joined);
    if (!status.ok()) return fail(status.error());
    if (status->kind == platform::FileKind::Symlink) {
      // The link's target may lie anywhere, so it is resolved in full.
      Result<std::string, platform::OsError> target = env.finalPath(joined);
      if (!target.ok()) return target;
      finalPath = std::move(target).value();
    } else if (status->kind == platform::FileKind::Directory) {
      finalPath = joinPath(parent.value(), name);
    } else {
      return fail(platform::OsError{platform::OsError::Kind::NotDirectory, 0, "not a directory"});
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  resolved_.emplace(std::move(key), finalPath);
  return finalPath;
}

Result<std::string, platform::OsError> resolveFinalPath(platform::Env& env,
                                                        const WorkspaceRoot& root,
                                                        std::string_view relPath,
                                                        const std::string& joined, bool isLink) {
  auto [relDir, name] = splitPath(relPath);
  // A link's target may lie anywhere; a last component of "", "." or ".."
  // names a directory, not a name inside one; ".." anywhere would walk up out
  // of what the cache knows. The platform resolves those in full.
  if (isLink || name.empty() || name == "." || name == ".." || root.directories == nullptr ||
      hasDotDotSegment(relPath)) {
    return env.finalPath(joined);
  }
  Result<std::string, platform::OsError> directory =
      root.directories->resolve(env, root.root, relDir);
  if (!directory.ok()) return directory;
  return joinPath(directory.value(), name);
}

}  // namespace pelo::workspace
