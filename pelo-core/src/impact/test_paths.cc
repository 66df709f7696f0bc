/*
 * Splits a path once, looks for a test marker in the basename and then in the directory segments,
 * and lets the extension table decide last; no state is kept between calls.
 */
#include "impact/test_paths.h"

#include <array>

#include "base/path.h"

namespace pelo::impact {

namespace {

constexpr std::array<std::string_view, 3> TEST_DIRECTORY_NAMES = {"test", "tests", "__tests__"};

// Data files, fixtures and documents in test directories are not tests: only
// these extensions are.
constexpr std::array<std::string_view, 18> TEST_EXTENSIONS = {
    "js",  "ts",  "py",  "rs",  "go",  "sh",   "mjs",  "cjs",  "tsx",
    "jsx", "mts", "cts", "vue", "yml", "json", "yaml", "toml", "svelte"};

template <size_t N>
bool isOneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  for (std::string_view candidate : set) {
    if (s == candidate) return true;
  }
  return false;
}

// Both dots belong to the marker: "a.test.ts" matches, "test.ts" does not.
bool nameSaysTest(std::string_view base) {
  return base.find(".test.") != std::string_view::npos ||
         base.find(".spec.") != std::string_view::npos ||
         (base.size() >= 5 && base.starts_with("test_")) ||
         (base.size() >= 8 && (base.ends_with("_test.py") || base.ends_with("_test.go")));
}

// Compares whole segments, so "src/tests" matches at its second segment while "src/latest" does
// not.
bool directorySaysTest(std::string_view directories) {
  size_t start = 0;
  while (start < directories.size()) {
    size_t slash = directories.find('/', start);
    // The last segment has no slash after it; ending it at size() puts start past the end, which
    // stops the loop.
    if (slash == std::string_view::npos) slash = directories.size();
    if (isOneOf(directories.substr(start, slash - start), TEST_DIRECTORY_NAMES)) return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

bool isTestPath(std::string_view path) {
  // The basename itself never counts as a directory segment.
  auto [directories, base] = splitPath(path);
  if (!nameSaysTest(base) && !directorySaysTest(directories)) return false;
  size_t dot = base.rfind('.');
  // Without this return, npos + 1 would wrap to 0 and a file named just "json" under tests/ would
  // pass as its own extension.
  if (dot == std::string_view::npos) return false;
  return isOneOf(base.substr(dot + 1), TEST_EXTENSIONS);
}

}  // namespace pelo::impact
