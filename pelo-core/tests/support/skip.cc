#include "support/skip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace pelo::testing {

namespace {

// True when the filter names one test and no pattern: the way ctest runs
// each test of a discovered binary.
bool runsAlone() {
  std::string filter = ::testing::GTEST_FLAG(filter);
  return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

void recordSkip(const std::string& reason) { GTEST_SKIP() << reason; }

}  // namespace

void skipTest(const std::string& reason) {
  recordSkip(reason);
  std::printf("[  SKIPPED ] %s\n", reason.c_str());
  std::fflush(stdout);
  if (runsAlone()) std::_Exit(0);
}

}  // namespace pelo::testing
