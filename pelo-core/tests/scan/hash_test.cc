#include "scan/hash.h"

#include <gtest/gtest.h>

#include "support/temp_workspace.h"

namespace pelo::scan {
namespace {

using testing::TempWorkspace;
using testing::tempDir;
using testing::tempFile;
using testing::tempLink;

TEST(ToMtimeMsTest, TruncatesAndMarksTimesBefore1970) {
  struct Case {
    int64_t mtime100ns;
    int64_t ms;
  };
  const Case cases[] = {
      {0, 0},          {1, 0},        {9999, 0},  {10000, 1},
      {19999, 1},      {-1, -1},      {-10000, -1}, {-10'000'000'000, -1},
      {17'040'672'000'009'999, 1'704'067'200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime100ns);
    EXPECT_EQ(toMtimeMs(c.mtime100ns), c.ms);
  }
}

constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* ABC_SHA256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(RunHashTest, ReportsWhatEachStepLearned) {
  TempWorkspace ws({
      tempFile("abc.txt", "abc", 1'704'067'200'123),
      tempFile("empty.txt", "", 0),
      tempFile("old.txt", "abc", -86'400'000),
      tempFile("big.txt", "abcd", 5'000),
      tempFile("../outside.txt", "abcde", 7'000),
      tempLink("escape.txt", "../outside.txt"),
      tempLink("inner.txt", "abc.txt"),
      tempDir("dir"),
  });
  HashRequest request;
  request.root = ws.root();
  request.maxBytes = 3;
  request.files = {"abc.txt", "empty.txt", "old.txt", "big.txt", "escape.txt", "inner.txt",
                   "dir",     "missing",   "../abc.txt", "abc.txt"};
  JsonValue result = runHash(request, platform::Env::system());
  ASSERT_TRUE(result.memberIsTrue("ok")) << toJson(result);
  const JsonArray& files = result.get("files")->asArray();
  std::string abc = std::string(R"("sha256":")") + ABC_SHA256 + "\"";
  const std::string expected[] = {
      R"({"mtimeMs":1704067200123,"path":"abc.txt",)" + abc + R"(,"size":3})",
      std::string(R"({"mtimeMs":0,"path":"empty.txt","sha256":")") + EMPTY_SHA256 +
          R"(","size":0})",
      R"({"mtimeMs":-1,"path":"old.txt",)" + abc + R"(,"size":3})",
      R"({"mtimeMs":5000,"path":"big.txt","reason":"too-large","sha256":null,"size":4})",
      R"({"mtimeMs":7000,"path":"escape.txt","reason":"symlink-escape","sha256":null,"size":5})",
      R"({"mtimeMs":1704067200123,"path":"inner.txt",)" + abc + R"(,"size":3})",
      R"({"mtimeMs":-1,"path":"dir","reason":"not-file","sha256":null,"size":0})",
      R"({"mtimeMs":-1,"path":"missing","reason":"missing","sha256":null,"size":0})",
      R"({"mtimeMs":-1,"path":"../abc.txt","reason":"invalid-path","sha256":null,"size":0})",
      R"({"mtimeMs":1704067200123,"path":"abc.txt",)" + abc + R"(,"size":3})",
  };
  ASSERT_EQ(files.size(), std::size(expected));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(toJson(files[i]), expected[i]);
  }
}

}  // namespace
}  // namespace pelo::scan
