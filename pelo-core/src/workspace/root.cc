#include "workspace/root.h"

#include "workspace/final_path.h"

namespace pelo::workspace {

Result<WorkspaceRoot, platform::OsError> resolveWorkspaceRoot(platform::Env& env,
                                                              const std::string& root) {
  Result<std::string, platform::OsError> canonical = env.finalPath(root);
  if (!canonical.ok()) return fail(canonical.error());
  WorkspaceRoot resolved;
  resolved.root = root;
  resolved.canonical = std::move(canonical).value();
  resolved.directories = std::make_shared<DirectoryCache>(resolved.canonical);
  // The handle is opened after the resolution, so it is kept only when it
  // names the same directory: a root swapped in between must not become the
  // base that every file is opened from.
  Result<platform::File, platform::OsError> handle = env.openDirectory(root);
  if (handle.ok()) {
    Result<std::string, platform::OsError> handlePath = handle->finalPath();
    if (handlePath.ok() && handlePath.value() == resolved.canonical) {
      resolved.handle = std::make_shared<const platform::File>(std::move(handle).value());
    }
  }
  return resolved;
}

namespace {

// Where an absolute path starts: "/" on POSIX; on Windows a drive ("C:" of
// "C:/x") or "//" before a share's server and name ("//server/share/x"),
// which then count as the first names. Empty for a relative path, a
// drive-relative one ("C:x") included.
std::string_view rootPrefix(std::string_view path) {
  if (path.starts_with("//")) return path.substr(0, 2);
  if (path.starts_with("/")) return path.substr(0, 1);
  if (path.size() >= 3 && path[1] == ':' && path[2] == '/' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return path.substr(0, 2);
  }
  return {};
}

// Walks a path as its prefix (rootPrefix) and its non-empty '/'-separated
// names.
class Components {
 public:
  explicit Components(std::string_view path)
      : prefix_(rootPrefix(path)), rest_(path.substr(prefix_.size())) {}
  bool absolute() const { return !prefix_.empty(); }
  std::string_view prefix() const { return prefix_; }
  // The next name, or nullopt at the end.
  std::optional<std::string_view> next() {
    while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
    if (rest_.empty()) return std::nullopt;
    size_t slash = rest_.find('/');
    std::string_view name = rest_.substr(0, slash);
    rest_.remove_prefix(slash == std::string_view::npos ? rest_.size() : slash);
    return name;
  }

 private:
  std::string_view prefix_;
  std::string_view rest_;
};

}  // namespace

bool isInsideRoot(std::string_view finalPath, std::string_view canonicalRoot) {
  Components file(finalPath);
  Components root(canonicalRoot);
  // A relative path has no place to be compared from: never inside.
  if (!file.absolute() || !root.absolute()) return false;
  // Another drive, or a share against a local path, never contains it.
  if (file.prefix() != root.prefix()) return false;
  for (;;) {
    std::optional<std::string_view> rootName = root.next();
    std::optional<std::string_view> fileName = file.next();
    if (!rootName) return fileName.has_value();  // a proper prefix: strictly below
    if (!fileName || *fileName != *rootName) return false;
  }
}

bool isInsideRoot(std::string_view finalPath, const WorkspaceRoot& root) {
  return isInsideRoot(finalPath, root.canonical);
}

}  // namespace pelo::workspace
