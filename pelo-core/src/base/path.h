// The '/'-separated path texts every layer handles: splitting off the last
// name and joining a name to a directory. Strings only, nothing is asked of
// the system. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace pelo {

// `path` split at its last '/': the part before it and the part after it.
// Without a '/', the directory is empty and the name is all of `path`.
// "a/b/c.ts" gives "a/b" and "c.ts"; "/x" gives "" and "x"; "a/" gives "a"
// and "".
struct PathParts {
  std::string_view directory;
  std::string_view name;
};
PathParts splitPath(std::string_view path);

// The part of `path` after its last '/' (all of it when there is none).
inline std::string_view baseName(std::string_view path) {
  return splitPath(path).name;
}

// `directory`, one '/' unless it is empty or already ends in one, then `name`
// unchanged. An empty directory means the current one, so the name stands
// alone. Request roots and their relative paths are joined this way, as are
// the store's names and the names a walk lists.
std::string joinPath(std::string_view directory, std::string_view name);

}  // namespace pelo
