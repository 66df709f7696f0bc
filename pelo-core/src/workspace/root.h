// WorkspaceRoot: the root a request names, in the form files are joined to and
// in its canonical form that containment is decided against, plus the
// containment test every file operation shares (files are joined to the root
// with joinPath, base/path.h). A resolved WorkspaceRoot is shared
// read-only by all workers of a request; its directory cache locks itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::workspace {

class DirectoryCache;

struct WorkspaceRoot {
  // The request's root string, unchanged; file paths are joined to it.
  std::string root;
  // The absolute, link-resolved path of the same directory.
  std::string canonical;
  // Final paths of directories under the root, resolved once per request
  // (see resolveFinalPath in final_path.h). Internally synchronised.
  std::shared_ptr<DirectoryCache> directories;
  // A handle on the canonical directory itself, for opening files below it
  // in one step (Env::openReadBeneath); null when the platform has none or
  // the handle did not prove to be the canonical directory.
  std::shared_ptr<const platform::File> handle;
};

// Resolves `root` through Env::finalPath. Fails with the system's error when
// the root cannot be resolved; callers answer "root-unavailable".
Result<WorkspaceRoot, platform::OsError> resolveWorkspaceRoot(platform::Env& env,
                                                              const std::string& root);

// True when `finalPath` lies strictly below the canonical root: the root's
// components are a proper prefix of the path's components, compared byte for
// byte. The first component is where the path starts: "/", a drive ("C:" of
// "C:/w") or a share ("//server/share/w"). The root itself, siblings that
// share a textual prefix (/w/a versus /w/ab), other drives and relative paths
// are outside.
bool isInsideRoot(std::string_view finalPath, const WorkspaceRoot& root);
bool isInsideRoot(std::string_view finalPath, std::string_view canonicalRoot);

}  // namespace pelo::workspace
