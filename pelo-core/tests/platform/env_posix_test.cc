// The directory-handle calls of the real Env on real directories with links,
// pipes and hard links in them, and the signals a spawned child gets back.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <set>

#include "platform/env.h"
#include "platform/stdio.h"
#include "support/temp_workspace.h"

namespace pelo::platform {
namespace {

using testing::tempDir;
using testing::tempFifo;
using testing::tempFile;
using testing::tempLink;
using testing::TempWorkspace;

Env& env() {
  return Env::system();
}

std::string readAll(File& file) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    Result<size_t, OsError> n = file.read(buffer, sizeof buffer);
    if (!n.ok() || n.value() == 0) return bytes;
    bytes.append(buffer, n.value());
  }
}

std::string readPath(const std::string& path) {
  Result<File, OsError> file = env().openRead(path);
  return file.ok() ? readAll(file.value()) : "<absent>";
}

// A directory "d" holding one entry of every kind, and a file and a
// directory outside it that the links point at.
class HandleFixture {
 public:
  HandleFixture()
      : ws_({tempFile("outside", "outside"), tempDir("outdir"), tempFile("d/file", "file"),
             tempDir("d/dir"), tempLink("d/link", "../outside"), tempLink("d/dirlink", "../outdir"),
             tempLink("d/dangling", "../created-through-the-link"), tempFifo("d/pipe")}) {
    Result<File, OsError> dir = env().openDirectoryNoFollow(ws_.path("d"));
    EXPECT_TRUE(dir.ok());
    if (dir.ok()) dir_ = std::move(dir).value();
  }
  TempWorkspace& ws() { return ws_; }
  const File& dir() const { return dir_; }

 private:
  TempWorkspace ws_;
  File dir_;
};

TEST(DirectoryHandleTest, DirectoriesOpenOnlyWithoutALinkAsTheLastComponent) {
  HandleFixture f;
  TempWorkspace& ws = f.ws();
  ws.add(tempLink("via", "d"));
  // Refusals other than a missing entry must never read as missing: the
  // state store creates a directory it finds missing.
  struct Case {
    std::string name;  // inside d
    bool opens;
    bool notFound = false;
  };
  const Case cases[] = {
      {"dir", true},
      {"dirlink", false},
      {"link", false},
      {"dangling", false},
      {"file", false},
      {"pipe", false},  // refused at once, never waited on
      {"missing", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<File, OsError> byPath = env().openDirectoryNoFollow(ws.path("d/" + c.name));
    Result<File, OsError> byHandle = env().openDirectoryAt(f.dir(), c.name);
    for (const Result<File, OsError>* opened : {&byPath, &byHandle}) {
      ASSERT_EQ(opened->ok(), c.opens);
      if (!c.opens) {
        EXPECT_EQ(opened->error().notFound(), c.notFound) << opened->error().text;
      }
    }
  }
  // A link in an earlier component is followed.
  EXPECT_TRUE(env().openDirectoryNoFollow(ws.path("via/dir")).ok());
}

TEST(DirectoryHandleTest, NamesAreSingleComponents) {
  HandleFixture f;
  const File& d = f.dir();
  // Each would reach an existing entry if it were used as a path.
  for (const std::string& name :
       {std::string("dir/../file"), std::string("../outside"), std::string("."), std::string(".."),
        std::string(""), std::string("file\0x", 6)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(env().openReadAt(d, name).ok());
    EXPECT_FALSE(env().openDirectoryAt(d, name).ok());
    EXPECT_FALSE(env().linkStatusAt(d, name).ok());
    EXPECT_FALSE(env().removeFileAt(d, name).ok());
    EXPECT_FALSE(env().touchAt(d, name).ok());
    EXPECT_FALSE(env().createExclusiveAt(d, name).ok());
    EXPECT_FALSE(env().createDirectoryAt(d, name).ok());
    EXPECT_FALSE(env().renameAt(d, name, "renamed").ok());
    EXPECT_FALSE(env().renameAt(d, "file", name).ok());
  }
  EXPECT_EQ(readPath(f.ws().path("d/file")), "file");
  EXPECT_EQ(readPath(f.ws().path("outside")), "outside");
}

TEST(DirectoryHandleTest, EntriesAreSeenAsThemselves) {
  HandleFixture f;
  Result<std::vector<DirEntry>, OsError> listed = env().listDirectoryAt(f.dir());
  ASSERT_TRUE(listed.ok());
  std::set<std::pair<std::string, FileKind>> entries;
  for (const DirEntry& e : listed.value())
    entries.emplace(e.name, e.kind);
  const std::set<std::pair<std::string, FileKind>> expected = {
      {"file", FileKind::Regular},    {"dir", FileKind::Directory},    {"link", FileKind::Symlink},
      {"dirlink", FileKind::Symlink}, {"dangling", FileKind::Symlink}, {"pipe", FileKind::Other},
  };
  EXPECT_EQ(entries, expected);
  // The handle lists from the start every time.
  Result<std::vector<DirEntry>, OsError> again = env().listDirectoryAt(f.dir());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), expected.size());

  for (const auto& [name, kind] : expected) {
    SCOPED_TRACE(name);
    Result<FileStatus, OsError> st = env().linkStatusAt(f.dir(), name);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->kind, kind);
  }
  EXPECT_EQ(env().linkStatusAt(f.dir(), "file")->sizeBytes, 4u);
  EXPECT_TRUE(env().linkStatusAt(f.dir(), "missing").error().notFound());
}

TEST(DirectoryHandleTest, OpenReadAtNeverFollowsALinkNorWaitsOnAPipe) {
  HandleFixture f;
  Result<File, OsError> file = env().openReadAt(f.dir(), "file");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(readAll(file.value()), "file");
  for (const char* link : {"link", "dangling"}) {
    SCOPED_TRACE(link);
    Result<File, OsError> opened = env().openReadAt(f.dir(), link);
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(opened.error().notFound()) << opened.error().text;
  }
  // A pipe without a writer opens at once; its status tells what it is.
  Result<File, OsError> pipe = env().openReadAt(f.dir(), "pipe");
  ASSERT_TRUE(pipe.ok());
  EXPECT_EQ(pipe->status()->kind, FileKind::Other);
}

TEST(DirectoryHandleTest, CreateExclusiveAtRefusesEveryExistingEntry) {
  HandleFixture f;
  for (const char* name : {"file", "dir", "link", "dirlink", "dangling", "pipe"}) {
    SCOPED_TRACE(name);
    Result<File, OsError> created = env().createExclusiveAt(f.dir(), name);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.error().exists()) << created.error().text;
    EXPECT_FALSE(env().createDirectoryAt(f.dir(), name).ok());
    EXPECT_TRUE(env().createDirectoryAt(f.dir(), name).error().exists());
  }
  EXPECT_EQ(readPath(f.ws().path("outside")), "outside");
  EXPECT_FALSE(env().linkStatus(f.ws().path("created-through-the-link")).ok());

  Result<File, OsError> fresh = env().createExclusiveAt(f.dir(), "new");
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh->writeAll("new bytes").ok());
  fresh->close();
  EXPECT_EQ(readPath(f.ws().path("d/new")), "new bytes");
  ASSERT_TRUE(env().createDirectoryAt(f.dir(), "newdir").ok());
  EXPECT_TRUE(env().openDirectoryAt(f.dir(), "newdir").ok());
}

TEST(DirectoryHandleTest, RemoveRenameAndTouchActOnTheLinkNeverItsTarget) {
  HandleFixture f;
  TempWorkspace& ws = f.ws();
  const int64_t longAgoMs = 1'000'000'000'000;
  ws.setMtimeMs("outside", longAgoMs);
  ws.setMtimeMs("d/link", longAgoMs);

  ASSERT_TRUE(env().touchAt(f.dir(), "link").ok());
  EXPECT_GT(env().linkStatus(ws.path("d/link"))->mtimeMs(), longAgoMs);
  EXPECT_EQ(env().status(ws.path("outside"))->mtimeMs(), longAgoMs);

  // Renaming over a link replaces the link itself.
  ASSERT_TRUE(env().renameAt(f.dir(), "file", "link").ok());
  EXPECT_EQ(env().linkStatus(ws.path("d/link"))->kind, FileKind::Regular);
  EXPECT_EQ(readPath(ws.path("d/link")), "file");
  EXPECT_EQ(readPath(ws.path("outside")), "outside");

  ASSERT_TRUE(env().removeFileAt(f.dir(), "dirlink").ok());
  EXPECT_FALSE(env().linkStatus(ws.path("d/dirlink")).ok());
  EXPECT_TRUE(env().status(ws.path("outdir")).ok());
  EXPECT_FALSE(env().removeFileAt(f.dir(), "dir").ok());  // directories are never removed
  EXPECT_TRUE(env().removeFileAt(f.dir(), "missing").error().notFound());

  EXPECT_TRUE(env().syncOpenDirectory(f.dir()).ok());
}

TEST(WriteSignalsTest, IgnoredHereAndDefaultInChildren) {
  // A child that writes past its file-size limit must be stopped by the
  // signal as usual, although this process ignores it.
  ignoreWriteSignals();
  TempWorkspace ws;
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "ulimit -f 0; echo x > '" + ws.path("out") + "'"};
  Result<Child, OsError> child = env().spawn(options);
  ASSERT_TRUE(child.ok());
  (void)readAll(child->output());
  std::optional<int> code;
  while (!(code = child->pollExited()))
    env().sleepForMs(1);
  EXPECT_EQ(*code, 128 + SIGXFSZ);
}

}  // namespace
}  // namespace pelo::platform
