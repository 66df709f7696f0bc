#include "impact/test_paths.h"

#include <gtest/gtest.h>

namespace pelo::impact {
namespace {

TEST(IsTestPathTest, NamingDirectoryAndExtensionRules) {
  struct Case {
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"src/app.test.ts", true},
      {"src/app.spec.jsx", true},
      {"test_api.py", true},
      {"pkg/handler_test.go", true},
      {"lib/parser.test.svelte", true},
      {"a.spec.json", true},
      {"src/__tests__/util.ts", true},
      {"test/helpers/setup.mjs", true},
      {"tests/config.yml", true},
      {"a/tests/b/c.toml", true},
      // The extension must be one of the test extensions.
      {"tests/fixtures/data.txt", false},
      {"__tests__/snapshot.snap", false},
      {"src/app.test.css", false},
      // Neither rule.
      {"test.ts", false},
      {"src/testing.ts", false},
      {"src/contest/a.ts", false},
      {"app.test", false},
      {"tests", false},
      {"test_", false},
      {"_test.go", true},  // eight bytes are enough
      {"x_test.go", true},
      // Case-sensitive.
      {"src/App.Test.ts", false},
      {"x.spec.JS", false},
      {"Tests/a.ts", false},
      // Only the .py and .go endings count for the suffix rule.
      {"foo_test.ts", false},
      {"src/test/foo_test.ts", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isTestPath(c.path), c.expected);
  }
}

}  // namespace
}  // namespace pelo::impact
