/*
 * Table test for isCancelLine, which must find the word cancel directly between double quotes,
 * whatever key it belongs to.
 */
#include "cancel_watcher.h"

#include <gtest/gtest.h>

namespace pelo::native {
namespace {

TEST(CancelLineTest, MarkerIsTheQuotedWordAnywhereInTheLine) {
  struct Case {
    const char* line;
    bool cancels;
  };
  // In the third line a backslash precedes the note's closing quote, so only the value of x
  // matches.
  const Case cases[] = {
      {"{\"type\":\"cancel\"}", true},
      {"{\"op\":\"cancel\",\"requestId\":\"r1\"}", true},
      {"{\"note\":\"please \\\"cancel\\\" now\",\"x\":\"cancel\"}", true},
      {"cancel", false},
      {"{\"status\":\"cancelled\"}", false},
      {"{\"type\":\"Cancel\"}", false},
      {"\"cance\"l\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(isCancelLine(c.line), c.cancels);
  }
}

}  // namespace
}  // namespace pelo::native
