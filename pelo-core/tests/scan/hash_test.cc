/*
 * Checks file hashing by its results: the conversion of file times to milliseconds on bare
 * FileStatus values, then a whole runHash request on a temporary workspace. That request mixes
 * nested files, links, a FIFO and an absent name on two threads, and its entries must come back in
 * request order.
 */
#include "scan/hash.h"

#include <gtest/gtest.h>

#include "support/temp_workspace.h"

namespace pelo::scan {
namespace {

using testing::tempFifo;
using testing::tempFile;
using testing::tempLink;
using testing::TempWorkspace;

// The "mtimeMs" of hash and discover entries.
TEST(FileStatusMtimeMsTest, TruncatesAndMarksTimesBefore1970) {
  struct Case {
    int64_t mtime100ns;
    int64_t ms;
  };
  // One millisecond is 10,000 units of 100 ns and the rest is dropped, so 19,999 gives 1. Negative
  // times all give -1, however far back: the row of -864,000,000,000,000 lies 1000 days before
  // 1970.
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {9999, 0},
      {10000, 1},
      {19999, 1},
      {-1, -1},
      {-10000, -1},
      {-10'000'000'000, -1},
      {-864'000'000'000'000, -1},
      {17'000'000'000'000'123, 1'700'000'000'000},
      {17'040'672'000'009'999, 1'704'067'200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime100ns);
    platform::FileStatus status;
    status.mtime100ns = c.mtime100ns;
    EXPECT_EQ(status.mtimeMs(), c.ms);
  }
}

// The SHA-256 digest of the three bytes "abc".
constexpr const char* ABC_SHA256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// What each admission step reports is checked through the executable
// (ScanEndToEndTest.HashAnswers). Here: files in nested directories, a FIFO
// (refused, never waited on) and files reached through links, in one request:
// each answer as for the file alone.
TEST(RunHashTest, NestedFilesFifosAndLinksInOneRequest) {
  // A link target is relative to the directory of the link: a/link leads to a/b/c, and
  // a/b/c/up.txt climbs two levels to a/abc.txt.
  TempWorkspace ws({
      tempFile("a/b/c/big.bin", std::string(65537, 'a'), 2'000),
      tempFile("a/abc.txt", "abc", 1'000),
      tempLink("a/link", "b/c"),
      tempLink("a/b/c/up.txt", "../../abc.txt"),
      tempFifo("a/b/pipe"),
  });
  HashRequest request;
  request.root = ws.root();
  request.maxBytes = 1 << 20;
  request.threads = 2;
  request.files = {"a/b/c/big.bin", "a/b/pipe",   "a/link/big.bin",
                   "a/b/c/up.txt",  "a//abc.txt", "a/b/c/nope"};
  JsonValue result = runHash(request, platform::Env::system());
  ASSERT_TRUE(result.memberIsTrue("ok")) << toJson(result);
  const JsonArray& files = result.get("files")->asArray();
  const std::string big =
      R"("sha256":"008ffc88d3c96a9f307524eb361e47c5222a887fc45fa0c1fb8d429c5c23b430")";
  const std::string abc = std::string(R"("sha256":")") + ABC_SHA256 + "\"";
  // Paths are echoed as sent, double slash included. Through a link, time and size are those of
  // the target. Refused entries carry the time -1, a null digest and size 0.
  const std::string expected[] = {
      R"({"mtimeMs":2000,"path":"a/b/c/big.bin",)" + big + R"(,"size":65537})",
      R"({"mtimeMs":-1,"path":"a/b/pipe","reason":"not-file","sha256":null,"size":0})",
      R"({"mtimeMs":2000,"path":"a/link/big.bin",)" + big + R"(,"size":65537})",
      R"({"mtimeMs":1000,"path":"a/b/c/up.txt",)" + abc + R"(,"size":3})",
      R"({"mtimeMs":1000,"path":"a//abc.txt",)" + abc + R"(,"size":3})",
      R"({"mtimeMs":-1,"path":"a/b/c/nope","reason":"missing","sha256":null,"size":0})",
  };
  // The count is asserted first because the loop indexes expected by the size of files.
  ASSERT_EQ(files.size(), std::size(expected));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(toJson(files[i]), expected[i]);
  }
}

}  // namespace
}  // namespace pelo::scan
