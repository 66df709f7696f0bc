// The real Env and named pipes, which only POSIX systems have: a FIFO
// without a writer must never hold up an open, whichever call makes it, and
// is seen as what it is.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/platform_test_util.h"
#include "support/temp_workspace.h"

namespace pelo::platform {
namespace {

using testing::tempFifo;
using testing::tempFile;
using testing::TempWorkspace;

Env& env() {
  return Env::system();
}

TEST(FifoTest, OpensReturnAtOnceAndSeeAFifo) {
  TempWorkspace ws({tempFifo("d/pipe"), tempFile("probe")});
  Result<File, OsError> d = env().openDirectoryNoFollow(ws.path("d"));
  ASSERT_TRUE(d.ok());
  Result<File, OsError> root = env().openDirectory(ws.root());
  struct Case {
    const char* name;
    Result<File, OsError> opened;
  };
  Case cases[] = {
      {"openRead", env().openRead(ws.path("d/pipe"))},
      {"openReadNoFollow", env().openReadNoFollow(ws.path("d/pipe"))},
      {"openReadAt", env().openReadAt(d.value(), "pipe")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.opened.ok()) << c.opened.error().text;
    EXPECT_EQ(c.opened->status()->kind, FileKind::Other);
  }
  // Where the one-step open below a directory exists, it too opens at once.
  if (root.ok() && env().openReadBeneath(root.value(), "probe").ok()) {
    Result<File, OsError> beneath = env().openReadBeneath(root.value(), "d/pipe");
    ASSERT_TRUE(beneath.ok()) << beneath.error().text;
    EXPECT_EQ(beneath->status()->kind, FileKind::Other);
  }
  // Never taken for a directory, refused at once, and never as missing.
  for (const Result<File, OsError>& opened :
       {env().openDirectoryNoFollow(ws.path("d/pipe")), env().openDirectoryAt(d.value(), "pipe")}) {
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(opened.error().notFound()) << opened.error().text;
  }
}

TEST(FifoTest, ListedAndStatusedAsOtherAndNeverReplacedByACreation) {
  TempWorkspace ws({tempFifo("d/pipe")});
  Result<File, OsError> d = env().openDirectoryNoFollow(ws.path("d"));
  ASSERT_TRUE(d.ok());
  Result<std::vector<DirEntry>, OsError> listed = env().listDirectoryAt(d.value());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().kind, FileKind::Other);
  Result<std::vector<DirEntry>, OsError> byPath = env().listDirectory(ws.path("d"));
  ASSERT_TRUE(byPath.ok());
  ASSERT_EQ(byPath->size(), 1u);
  EXPECT_EQ(byPath->front().kind, FileKind::Other);
  EXPECT_EQ(env().linkStatusAt(d.value(), "pipe")->kind, FileKind::Other);
  EXPECT_EQ(env().status(ws.path("d/pipe"))->kind, FileKind::Other);

  EXPECT_TRUE(env().createExclusiveAt(d.value(), "pipe").error().exists());
  EXPECT_TRUE(env().createDirectoryAt(d.value(), "pipe").error().exists());
  EXPECT_TRUE(env().createExclusive(ws.path("d/pipe")).error().exists());
  EXPECT_EQ(env().linkStatus(ws.path("d/pipe"))->kind, FileKind::Other);
}

}  // namespace
}  // namespace pelo::platform
