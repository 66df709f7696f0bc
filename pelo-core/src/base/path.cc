/*
 * Splits a path into views of the caller's text, which must outlive them, and joins paths into a
 * newly owned string.
 */
#include "base/path.h"

namespace pelo {

PathParts splitPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string joined;
  joined.reserve(directory.size() + 1 + name.size());
  joined.append(directory);
  // The empty test must come first: back() on an empty string is undefined.
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

}  // namespace pelo
