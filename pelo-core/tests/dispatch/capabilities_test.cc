#include "dispatch/capabilities.h"

#include <gtest/gtest.h>

#include <string>

namespace pelo::dispatch {
namespace {

// The descriptor's target is worked out from the compiler's predefined
// macros; on Linux the build also knows the compiler's own name for its
// target (the multiarch triplet, PELO_COMPILER_TRIPLET), and the two agree:
// a cross build for another architecture names that architecture.
TEST(BuildTargetTest, MatchesTheCompilersTriplet) {
#ifdef PELO_COMPILER_TRIPLET
  EXPECT_EQ(std::string(buildTarget()), PELO_COMPILER_TRIPLET);
#else
  GTEST_SKIP() << "the build did not learn the compiler's target triplet";
#endif
}

TEST(BuildTargetTest, NamesEveryPart) {
  const std::string target = buildTarget();
  EXPECT_EQ(target.find("unknown"), std::string::npos) << target;
}

}  // namespace
}  // namespace pelo::dispatch
