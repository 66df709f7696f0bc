/*
 * Pins two table-driven path rules: splitting at the last slash, where baseName must agree with
 * the name half of splitPath, and joining with at most one added slash.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace pelo {
namespace {

TEST(SplitPathTest, SplitsAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  // The slash at the split is dropped and nothing else: "a//b" leaves "a/", while "/x" and "x"
  // both get an empty directory.
  const Case cases[] = {
      {"a/b/c.ts", "a/b", "c.ts"}, {"c.ts", "", "c.ts"}, {"/x", "", "x"}, {"a/", "a", ""},
      {"a//b", "a/", "b"},         {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathParts parts = splitPath(c.path);
    EXPECT_EQ(parts.directory, c.directory);
    EXPECT_EQ(parts.name, c.name);
    EXPECT_EQ(baseName(c.path), c.name);
  }
}

TEST(JoinPathTest, AddsOneSeparatorOnlyWhenNeeded) {
  struct Case {
    const char* directory;
    const char* name;
    const char* joined;
  };
  // Existing slashes and dots are kept as given.
  const Case cases[] = {
      {"/w", "a/b", "/w/a/b"},   {"/w/", "a/b", "/w/a/b"}, {"/w//", "a", "/w//a"},
      {"rel", "./x", "rel/./x"}, {"/", "x", "/x"},         {"", "cache", "cache"},
      {"a", "", "a/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.directory) + " + " + c.name);
    EXPECT_EQ(joinPath(c.directory, c.name), c.joined);
  }
}

}  // namespace
}  // namespace pelo
