#include "workspace/file_bytes.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/temp_workspace.h"

namespace pelo::workspace {
namespace {

using testing::tempDir;
using testing::tempFifo;
using testing::tempFile;
using testing::tempLink;
using testing::TempWorkspace;

platform::Env& env() {
  return platform::Env::system();
}

TEST(ReadRegularFileTest, ReadsRegularFilesWholeAndRefusesEverythingElse) {
  std::string big(200'000, 'q');
  big[199'999] = 'z';
  TempWorkspace ws({tempFile("big", big), tempFile("empty", ""), tempLink("link", "big"),
                    tempLink("zero", "/dev/zero"), tempFifo("pipe"), tempDir("dir")});
  struct Case {
    std::string path;
    std::optional<std::string> bytes;  // nullopt: refused as not a regular file
  };
  const Case cases[] = {
      {ws.path("big"), big},           {ws.path("empty"), ""},
      {ws.path("link"), big},  // links are followed
      {"/dev/zero", std::nullopt},     {ws.path("zero"), std::nullopt},
      {ws.path("pipe"), std::nullopt},  // without a writer: refused, never waited on
      {ws.path("dir"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string, platform::OsError> read = readRegularFile(env(), c.path);
    ASSERT_EQ(read.ok(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(read.value(), *c.bytes);
    } else {
      EXPECT_EQ(read.error().text, NOT_REGULAR_TEXT);
    }
  }
  EXPECT_TRUE(readRegularFile(env(), ws.path("nothing")).error().notFound());
}

TEST(ReadRegularFileTest, RefusesFilesLargerThanTheLimit) {
  TempWorkspace ws({tempFile("ten", "0123456789")});
  struct Case {
    uint64_t maxBytes;
    bool ok;
  };
  for (const Case& c : {Case{10, true}, Case{11, true}, Case{9, false}, Case{0, false}}) {
    SCOPED_TRACE(c.maxBytes);
    Result<platform::File, platform::OsError> file = env().openRead(ws.path("ten"));
    ASSERT_TRUE(file.ok());
    Result<std::string, platform::OsError> read = readRegularFile(file.value(), c.maxBytes);
    ASSERT_EQ(read.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read.value(), "0123456789");
    } else {
      EXPECT_EQ(read.error().text, TOO_LARGE_TEXT);
    }
  }
}

TEST(ReadRegularFileTest, LimitHoldsWhenTheFileHasMoreThanItsSizeSaid) {
  // Files under /proc are regular files that report a size of 0 and still
  // hold bytes: like a file that grows after it was opened, the limit is
  // enforced on what is read, not on what the size promised.
  Result<platform::File, platform::OsError> file = env().openRead("/proc/self/status");
  if (!file.ok()) GTEST_SKIP() << "no /proc here";
  ASSERT_EQ(file->status()->kind, platform::FileKind::Regular);
  ASSERT_EQ(file->status()->sizeBytes, 0u);
  Result<std::string, platform::OsError> read = readRegularFile(file.value(), 10);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, TOO_LARGE_TEXT);
}

}  // namespace
}  // namespace pelo::workspace
