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

// Walks a path as its prefix ("/" for an absolute path, else nothing) and its
// non-empty '/'-separated names.
class Components {
 public:
  explicit Components(std::string_view path)
      : absolute_(!path.empty() && path.front() == '/'), rest_(path) {}
  bool absolute() const { return absolute_; }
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
  bool absolute_;
  std::string_view rest_;
};

}  // namespace

bool isInsideRoot(std::string_view finalPath, std::string_view canonicalRoot) {
  Components file(finalPath);
  Components root(canonicalRoot);
  // A relative path has no place to be compared from: never inside.
  if (!file.absolute() || !root.absolute()) return false;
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
