// The real Env on real directories with files, links and hard links in
// them: paths, directory handles, the one-step open below a directory, and
// the clocks. Every test runs twice, on the system's Env and through an
// EnvWrapper around it, which must pass each call to the same call. Nothing
// here needs more than what every system offers (FIFOs and signals are in
// env_posix_test.cc).
#include "platform/env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/env_wrapper.h"
#include "platform/platform_test_util.h"
#include "support/one_step_open.h"
#include "support/scoped_variable.h"
#include "support/temp_workspace.h"

namespace pelo::platform {
namespace {

using testing::tempDir;
using testing::tempFile;
using testing::tempLink;
using testing::TempWorkspace;

// A directory "d" holding one entry of each kind, and a file and a
// directory outside it that the links point at.
std::vector<testing::TempEntry> handleTree() {
  // "outside" holds seven bytes and "file" four, so a size or the text read tells whether a link
  // was followed. The dangling link resolves to a name beside d that does not exist: a creation
  // that followed it would leave a file there, and the creation tests check that none appeared.
  return {tempFile("outside", "outside"),
          tempDir("outdir"),
          tempFile("d/file", "file"),
          tempDir("d/dir"),
          tempLink("d/link", "../outside"),
          tempLink("d/dirlink", "../outdir"),
          tempLink("d/dangling", "../created-through-the-link")};
}

// The parameter picks the Env under test: false is the system's, true the wrapper around that same
// Env. Tests call through env(), so both instances must meet the same expectations on the same
// real files.
class EnvTest : public ::testing::TestWithParam<bool> {
 protected:
  Env& env() { return GetParam() ? static_cast<Env&>(wrapper_) : Env::system(); }

  // Follows links, as openRead does. A failed open of whatever kind gives "<absent>", so a
  // comparison with the expected bytes fails cleanly instead of reading a result that holds no
  // file.
  std::string readPath(const std::string& path) {
    Result<File, OsError> file = env().openRead(path);
    return file.ok() ? readAll(file.value()) : "<absent>";
  }

  // A handle on `path` from openDirectoryNoFollow; a failure fails the test.
  File directory(const std::string& path) {
    Result<File, OsError> dir = env().openDirectoryNoFollow(path);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and can't be
    // used in a function that returns a File. After a failure the test therefore runs on with a
    // default File.
    EXPECT_TRUE(dir.ok()) << path;
    return dir.ok() ? std::move(dir).value() : File();
  }

 private:
  EnvWrapper wrapper_{Env::system()};
};

INSTANTIATE_TEST_SUITE_P(SystemAndWrapper, EnvTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Without this generator the two instances would be told apart only by
                           // an index in the test name.
                           return std::string(info.param ? "Wrapper" : "System");
                         });

// Paths.

TEST_P(EnvTest, StatusFollowsLinksAndLinkStatusDoesNot) {
  TempWorkspace ws(handleTree());
  struct Case {
    const char* path;
    std::optional<FileKind> status;  // nullopt: fails with notFound()
    FileKind linkStatus;
  };
  const Case cases[] = {
      {"d/file", FileKind::Regular, FileKind::Regular},
      {"d/dir", FileKind::Directory, FileKind::Directory},
      {"d/link", FileKind::Regular, FileKind::Symlink},
      {"d/dirlink", FileKind::Directory, FileKind::Symlink},
      {"d/dangling", std::nullopt, FileKind::Symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<FileStatus, OsError> followed = env().status(ws.path(c.path));
    // Fatal, because the branches below read either the value or the error according to the table,
    // and a mismatch would make them read the one that isn't there.
    ASSERT_EQ(followed.ok(), c.status.has_value());
    if (c.status) {
      EXPECT_EQ(followed->kind, *c.status);
    } else {
      EXPECT_TRUE(followed.error().notFound()) << followed.error().text;
    }
    Result<FileStatus, OsError> own = env().linkStatus(ws.path(c.path));
    // This must succeed even for d/dangling: the link itself exists, whatever became of its
    // target.
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->kind, c.linkStatus);
  }
  // The link's own text, "../outside", is ten bytes long, so 7 can only be the size of the target.
  EXPECT_EQ(env().status(ws.path("d/link"))->sizeBytes, 7u);  // the target's
  EXPECT_EQ(env().linkStatus(ws.path("d/file"))->sizeBytes, 4u);
  EXPECT_TRUE(env().status(ws.path("missing")).error().notFound());
  EXPECT_TRUE(env().linkStatus(ws.path("missing")).error().notFound());
}

// Times in 100-ns units since 1970, and their wire form in whole
// milliseconds (-1 before 1970).
TEST_P(EnvTest, ModificationTimesKeepTheirSignAndUnits) {
  TempWorkspace ws({tempFile("f", "x")});
  struct Case {
    int64_t setMs;
    int64_t mtime100ns;
    int64_t mtimeMs;
  };
  // One millisecond is 10'000 units, so 999 ms gives 9'990'000. Before 1970 the two forms part:
  // -1'500 ms keeps its value as -15'000'000 units, while mtimeMs() gives -1 for it and for the
  // much earlier last case alike. Zero is the boundary and stays 0.
  const Case cases[] = {
      {1'704'067'200'123, 17'040'672'001'230'000, 1'704'067'200'123},
      {0, 0, 0},
      {999, 9'990'000, 999},
      {-1'500, -15'000'000, -1},
      {-86'400'000'000, -864'000'000'000'000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setMs);
    ws.setMtimeMs("f", c.setMs);
    Result<FileStatus, OsError> byPath = env().status(ws.path("f"));
    ASSERT_TRUE(byPath.ok());
    EXPECT_EQ(byPath->mtime100ns, c.mtime100ns);
    EXPECT_EQ(byPath->mtimeMs(), c.mtimeMs);
    // The open file's status must report the same time as the status by path.
    Result<File, OsError> file = env().openRead(ws.path("f"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->status()->mtime100ns, c.mtime100ns);
  }
}

TEST_P(EnvTest, FinalPathsResolveEveryLink) {
  TempWorkspace ws({tempFile("d/sub/file", "file"), tempLink("via", "d"),
                    tempLink("d/sub/link", "file"), tempLink("../root-link", "root")});
  // Built on the canonical root, because the temporary directory may itself be reached through a
  // link, which finalPath would resolve as well. The last path below passes three links: root-link
  // to the root, via to d, and link to file.
  const std::string expected = ws.canonicalRoot() + "/d/sub/file";
  for (const std::string& path :
       {ws.path("d/sub/file"), ws.path("via/sub/file"), ws.path("d/sub/link"),
        ws.path("d/./sub//file"), ws.base() + "/root-link/via/sub/link"}) {
    SCOPED_TRACE(path);
    Result<std::string, OsError> byPath = env().finalPath(path);
    ASSERT_TRUE(byPath.ok()) << byPath.error().text;
    EXPECT_EQ(byPath.value(), expected);
    Result<File, OsError> file = env().openRead(path);
    ASSERT_TRUE(file.ok());
    Result<std::string, OsError> ofFile = file->finalPath();
    ASSERT_TRUE(ofFile.ok()) << ofFile.error().text;
    EXPECT_EQ(ofFile.value(), expected);
  }
  EXPECT_TRUE(env().finalPath(ws.path("d/missing")).error().notFound());
  // An open file's path is where it is now, not where it was opened.
  Result<File, OsError> file = env().openRead(ws.path("d/sub/file"));
  ASSERT_TRUE(file.ok());
  // The file stays open across the rename, so the path asked for next can't be the one remembered
  // from the open.
  ASSERT_TRUE(env().rename(ws.path("d/sub/file"), ws.path("d/moved")).ok());
  EXPECT_EQ(file->finalPath().value(), ws.canonicalRoot() + "/d/moved");
}

TEST_P(EnvTest, OpenReadNoFollowRefusesOnlyALinkAsTheLastComponent) {
  TempWorkspace ws(handleTree());
  ws.add(tempLink("via", "d"));
  EXPECT_EQ(readPath(ws.path("d/link")), "outside");
  // Here the link is "via", an earlier component, which is followed; only the last component may
  // not be a link.
  Result<File, OsError> viaLink = env().openReadNoFollow(ws.path("via/file"));
  ASSERT_TRUE(viaLink.ok());
  EXPECT_EQ(readAll(viaLink.value()), "file");
  // Both names exist as links, so the refusal must not read as a missing entry, not even for
  // d/dangling, whose target is missing.
  for (const char* link : {"d/link", "d/dangling"}) {
    SCOPED_TRACE(link);
    Result<File, OsError> opened = env().openReadNoFollow(ws.path(link));
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(opened.error().notFound()) << opened.error().text;
  }
  EXPECT_TRUE(env().openReadNoFollow(ws.path("d/missing")).error().notFound());
}

TEST_P(EnvTest, CreateExclusiveRefusesEveryExistingEntry) {
  TempWorkspace ws(handleTree());
  // The dangling link is the telling case: a call that followed it would find nothing there,
  // create the target and report success. The checks after the loop confirm that neither the
  // existing target nor the absent one was touched.
  for (const char* name : {"file", "dir", "link", "dirlink", "dangling"}) {
    SCOPED_TRACE(name);
    Result<File, OsError> created = env().createExclusive(ws.path("d/") + name);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.error().exists()) << created.error().text;
  }
  EXPECT_EQ(readPath(ws.path("outside")), "outside");
  EXPECT_FALSE(env().linkStatus(ws.path("created-through-the-link")).ok());

  Result<File, OsError> fresh = env().createExclusive(ws.path("d/new"));
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh->writeAll("new bytes").ok());
  ASSERT_TRUE(fresh->sync().ok());
  fresh->close();
  EXPECT_FALSE(fresh->isOpen());
  EXPECT_EQ(readPath(ws.path("d/new")), "new bytes");
  EXPECT_TRUE(env().createExclusive(ws.path("d/new")).error().exists());
  // A missing parent is reported as notFound(), distinct from exists() for a name already taken;
  // the parent is not created on the way.
  EXPECT_TRUE(env().createExclusive(ws.path("no-dir/new")).error().notFound());
}

TEST_P(EnvTest, RenameReplacesItsTargetAndHardLinkNever) {
  TempWorkspace ws({tempFile("a", "alpha"), tempFile("b", "beta"), tempFile("c", "gamma")});
  ASSERT_TRUE(env().rename(ws.path("a"), ws.path("b")).ok());
  EXPECT_EQ(readPath(ws.path("b")), "alpha");
  EXPECT_TRUE(env().linkStatus(ws.path("a")).error().notFound());
  // The first rename took "a" away, so this one has no source.
  EXPECT_TRUE(env().rename(ws.path("a"), ws.path("x")).error().notFound());

  // Unlike the rename above, a hard link must fail when its new name is taken, and "c" must keep
  // its bytes.
  Result<void, OsError> over = env().hardLink(ws.path("b"), ws.path("c"));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().exists()) << over.error().text;
  EXPECT_EQ(readPath(ws.path("c")), "gamma");

  // A second name for the same file: what is written through one is read
  // through the other, and either outlives the removal of the other.
  ASSERT_TRUE(env().hardLink(ws.path("b"), ws.path("b2")).ok());
  // Removing the first name leaves the bytes reachable through "b2". It also makes "b" a missing
  // source for the two checks that follow.
  ASSERT_TRUE(env().removeFile(ws.path("b")).ok());
  EXPECT_EQ(readPath(ws.path("b2")), "alpha");
  EXPECT_TRUE(env().removeFile(ws.path("b")).error().notFound());
  EXPECT_TRUE(env().hardLink(ws.path("b"), ws.path("b3")).error().notFound());
}

TEST_P(EnvTest, DirectoriesAreCreatedWithTheirParentsAndListed) {
  TempWorkspace ws({tempFile("file", "x"), tempLink("link", "file")});
  ASSERT_TRUE(env().createDirectories(ws.path("a/b/c")).ok());
  ASSERT_TRUE(env().createDirectories(ws.path("a/b/c")).ok());  // already there
  ASSERT_TRUE(env().createDirectories(ws.path("a/b/c/")).ok());
  EXPECT_EQ(env().status(ws.path("a/b/c"))->kind, FileKind::Directory);
  // An existing entry counts as already there only if it is a directory. A regular file fails the
  // call, both as the last component and as a parent, and stays a regular file.
  EXPECT_FALSE(env().createDirectories(ws.path("file")).ok());
  EXPECT_FALSE(env().createDirectories(ws.path("file/sub")).ok());
  EXPECT_EQ(env().linkStatus(ws.path("file"))->kind, FileKind::Regular);

  Result<std::vector<DirEntry>, OsError> listed = env().listDirectory(ws.root());
  ASSERT_TRUE(listed.ok());
  // Compared as a set because listings come in no fixed order. The expected set names "a" but not
  // the directories below it, since a listing covers one level, and shows "link" as a link rather
  // than as the file it points at.
  std::set<std::pair<std::string, FileKind>> entries;
  for (const DirEntry& e : listed.value())
    entries.emplace(e.name, e.kind);
  const std::set<std::pair<std::string, FileKind>> expected = {
      {"a", FileKind::Directory}, {"file", FileKind::Regular}, {"link", FileKind::Symlink}};
  EXPECT_EQ(entries, expected);
  EXPECT_TRUE(env().listDirectory(ws.path("missing")).error().notFound());
  EXPECT_TRUE(env().syncDirectory(ws.path("a/b")).ok());
}

// Directory handles.

TEST_P(EnvTest, DirectoriesOpenOnlyWithoutALinkAsTheLastComponent) {
  // Every name in the table is opened twice, by its path and by its name below the handle on d,
  // and the two calls must agree.
  TempWorkspace ws(handleTree());
  ws.add(tempLink("via", "d"));
  File d = directory(ws.path("d"));
  // Refusals other than a missing entry must never read as missing: the
  // state store creates a directory it finds missing.
  struct Case {
    std::string name;  // inside d
    bool opens;
    bool notFound = false;
  };
  const Case cases[] = {
      {"dir", true},       {"dirlink", false}, {"link", false},
      {"dangling", false}, {"file", false},    {"missing", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<File, OsError> byPath = env().openDirectoryNoFollow(ws.path("d/" + c.name));
    Result<File, OsError> byHandle = env().openDirectoryAt(d, c.name);
    // Pointers put both results through the same checks without copying or moving either.
    for (const Result<File, OsError>* opened : {&byPath, &byHandle}) {
      ASSERT_EQ(opened->ok(), c.opens);
      if (!c.opens) {
        // Only "missing" may answer true. "dangling" must answer false although its target is
        // missing, because the name itself is taken.
        EXPECT_EQ(opened->error().notFound(), c.notFound) << opened->error().text;
      }
    }
  }
  // A link in an earlier component is followed.
  EXPECT_TRUE(env().openDirectoryNoFollow(ws.path("via/dir")).ok());
}

TEST_P(EnvTest, HandleNamesAreSingleComponents) {
  TempWorkspace ws(handleTree());
  File d = directory(ws.path("d"));
  // Each would reach an existing entry if it were used as a path.
  for (const std::string& name :
       {std::string("dir/../file"), std::string("../outside"), std::string("."), std::string(".."),
        std::string(""), std::string("file\0x", 6)}) {
    // The last name is built with an explicit length of 6 to keep its zero byte: a call that
    // handed it on as a C string would stop there and reach the existing "file".
    SCOPED_TRACE(name);
    EXPECT_FALSE(env().openReadAt(d, name).ok());
    EXPECT_FALSE(env().openDirectoryAt(d, name).ok());
    EXPECT_FALSE(env().linkStatusAt(d, name).ok());
    EXPECT_FALSE(env().removeFileAt(d, name).ok());
    EXPECT_FALSE(env().touchAt(d, name).ok());
    EXPECT_FALSE(env().createExclusiveAt(d, name).ok());
    EXPECT_FALSE(env().createDirectoryAt(d, name).ok());
    // Both names of a rename are checked, first the source and then the target. "file" must still
    // be in place after the loop, which also shows that no removal or rename above took effect.
    EXPECT_FALSE(env().renameAt(d, name, "renamed").ok());
    EXPECT_FALSE(env().renameAt(d, "file", name).ok());
  }
  EXPECT_EQ(readPath(ws.path("d/file")), "file");
  EXPECT_EQ(readPath(ws.path("outside")), "outside");
}

TEST_P(EnvTest, HandleEntriesAreSeenAsThemselves) {
  TempWorkspace ws(handleTree());
  File d = directory(ws.path("d"));
  Result<std::vector<DirEntry>, OsError> listed = env().listDirectoryAt(d);
  ASSERT_TRUE(listed.ok());
  std::set<std::pair<std::string, FileKind>> entries;
  for (const DirEntry& e : listed.value())
    entries.emplace(e.name, e.kind);
  const std::set<std::pair<std::string, FileKind>> expected = {
      {"file", FileKind::Regular},    {"dir", FileKind::Directory},    {"link", FileKind::Symlink},
      {"dirlink", FileKind::Symlink}, {"dangling", FileKind::Symlink},
  };
  EXPECT_EQ(entries, expected);
  // The handle lists from the start every time.
  Result<std::vector<DirEntry>, OsError> again = env().listDirectoryAt(d);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), expected.size());

  // Looking up each listed name through the handle must give the same kind as the listing, so
  // links show as links in both.
  for (const auto& [name, kind] : expected) {
    SCOPED_TRACE(name);
    Result<FileStatus, OsError> st = env().linkStatusAt(d, name);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->kind, kind);
  }
  EXPECT_EQ(env().linkStatusAt(d, "file")->sizeBytes, 4u);
  EXPECT_TRUE(env().linkStatusAt(d, "missing").error().notFound());
}

TEST_P(EnvTest, OpenReadAtNeverFollowsALink) {
  TempWorkspace ws(handleTree());
  File d = directory(ws.path("d"));
  Result<File, OsError> file = env().openReadAt(d, "file");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(readAll(file.value()), "file");
  for (const char* link : {"link", "dangling"}) {
    SCOPED_TRACE(link);
    Result<File, OsError> opened = env().openReadAt(d, link);
    ASSERT_FALSE(opened.ok());
    // The refusal is for being a link. Only a name that isn't in the directory, as below, reads as
    // missing.
    EXPECT_FALSE(opened.error().notFound()) << opened.error().text;
  }
  EXPECT_TRUE(env().openReadAt(d, "missing").error().notFound());
}

TEST_P(EnvTest, CreateExclusiveAtRefusesEveryExistingEntry) {
  TempWorkspace ws(handleTree());
  File d = directory(ws.path("d"));
  for (const char* name : {"file", "dir", "link", "dirlink", "dangling"}) {
    SCOPED_TRACE(name);
    Result<File, OsError> created = env().createExclusiveAt(d, name);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.error().exists()) << created.error().text;
    // A directory creation is held to the same rule as a file creation: a taken name is refused
    // with exists(), even where the entry is already a directory. A refused call changes nothing,
    // so it can be repeated for the second check.
    EXPECT_FALSE(env().createDirectoryAt(d, name).ok());
    EXPECT_TRUE(env().createDirectoryAt(d, name).error().exists());
  }
  EXPECT_EQ(readPath(ws.path("outside")), "outside");
  EXPECT_FALSE(env().linkStatus(ws.path("created-through-the-link")).ok());

  Result<File, OsError> fresh = env().createExclusiveAt(d, "new");
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh->writeAll("new bytes").ok());
  fresh->close();
  // Read back by path, to show that the entry made through the handle landed in d.
  EXPECT_EQ(readPath(ws.path("d/new")), "new bytes");
  ASSERT_TRUE(env().createDirectoryAt(d, "newdir").ok());
  EXPECT_TRUE(env().openDirectoryAt(d, "newdir").ok());
}

TEST_P(EnvTest, RemoveRenameAndTouchActOnTheLinkNeverItsTarget) {
  TempWorkspace ws(handleTree());
  File d = directory(ws.path("d"));
  const int64_t longAgoMs = 1'000'000'000'000;
  // The target starts far in the past and must still hold exactly this time after the link is
  // touched; a touch that followed the link would bring it up to the present.
  ws.setMtimeMs("outside", longAgoMs);
  ws.setMtimeMs("d/link", longAgoMs);

  // The touch comes first because the rename below replaces "link" with a regular file, after
  // which there would be no link left to test. The removal therefore uses "dirlink".
  ASSERT_TRUE(env().touchAt(d, "link").ok());
  EXPECT_GT(env().linkStatus(ws.path("d/link"))->mtimeMs(), longAgoMs);
  EXPECT_EQ(env().status(ws.path("outside"))->mtimeMs(), longAgoMs);

  // Renaming over a link replaces the link itself.
  ASSERT_TRUE(env().renameAt(d, "file", "link").ok());
  EXPECT_EQ(env().linkStatus(ws.path("d/link"))->kind, FileKind::Regular);
  EXPECT_EQ(readPath(ws.path("d/link")), "file");
  EXPECT_EQ(readPath(ws.path("outside")), "outside");

  ASSERT_TRUE(env().removeFileAt(d, "dirlink").ok());
  EXPECT_FALSE(env().linkStatus(ws.path("d/dirlink")).ok());
  // Removing the link leaves the directory it pointed at.
  EXPECT_TRUE(env().status(ws.path("outdir")).ok());
  EXPECT_FALSE(env().removeFileAt(d, "dir").ok());  // directories are never removed
  EXPECT_TRUE(env().removeFileAt(d, "missing").error().notFound());

  EXPECT_TRUE(env().syncOpenDirectory(d).ok());
}

// The one-step open below a directory.

class BeneathTest : public EnvTest {
 protected:
  // A handle for openReadBeneath on ws.root(), or nothing (and the test
  // skipped) where the platform cannot open so.
  std::optional<File> beneathHandle(const TempWorkspace& ws) {
    Result<File, OsError> root = env().openDirectory(ws.root());
    if (!root.ok()) return std::nullopt;
    // The workspace must hold a file named "probe". Without it this open fails for want of the
    // file, and the test is skipped as if the platform lacked the call.
    if (!env().openReadBeneath(root.value(), "probe").ok()) return std::nullopt;
    return std::move(root).value();
  }
};

// Parameterized tests are instantiated per fixture, so the instantiation for EnvTest does not
// cover this derived one.
INSTANTIATE_TEST_SUITE_P(SystemAndWrapper, BeneathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Wrapper" : "System");
                         });

TEST_P(BeneathTest, OpensOnlyWhatLiesBelowWithoutALinkOnTheWay) {
  // "../outside.txt" lies beside the root. If an escape succeeded, its bytes, "secret", would
  // appear in place of "refused".
  TempWorkspace ws({tempFile("probe", "probe"), tempFile("src/a.ts", "alpha"), tempDir("dir"),
                    tempLink("inner-link.ts", "src/a.ts"), tempLink("src-link", "src"),
                    tempLink("escape.ts", "../outside.txt"), tempFile("../outside.txt", "secret"),
                    tempLink("self", ".")});
  std::optional<File> root = beneathHandle(ws);
  if (!root) GTEST_SKIP() << testing::NO_ONE_STEP_OPEN;
  // Added afterwards because an absolute target needs the workspace's path, which is known only
  // once the workspace exists.
  ws.add(tempLink("abs-link.ts", ws.path("src/a.ts")));
  struct Case {
    std::string relPath;
    const char* expected;  // the bytes read, "<dir>" for a directory, or "refused"
  };
  // Repeated slashes and "." are harmless and accepted, while a link anywhere on the way is
  // refused, even "self", which leads back to the root. "src/../../outside.txt" starts below the
  // root, then climbs from src to the root and out of it.
  const Case cases[] = {
      {"src/a.ts", "alpha"},
      {"src//a.ts", "alpha"},
      {"src/./a.ts", "alpha"},
      {"dir", "<dir>"},
      {"inner-link.ts", "refused"},  // a link, though it stays inside
      {"src-link/a.ts", "refused"},
      {"abs-link.ts", "refused"},
      {"escape.ts", "refused"},
      {"self/src/a.ts", "refused"},
      {"../outside.txt", "refused"},
      {"src/../../outside.txt", "refused"},
      {ws.base() + "/outside.txt", "refused"},
      {ws.path("src/a.ts"), "refused"},  // absolute, though below
      {"missing.ts", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relPath);
    Result<File, OsError> file = env().openReadBeneath(*root, c.relPath);
    std::string got = "refused";
    if (file.ok()) {
      // The kind is checked first, since a directory opens successfully but has no bytes to read.
      got = file->status()->kind == FileKind::Directory ? "<dir>" : readAll(file.value());
    }
    EXPECT_EQ(got, c.expected);
  }
  // The table counts any failure as "refused", so this separate check is what tells a missing file
  // from a forbidden path.
  EXPECT_TRUE(env().openReadBeneath(*root, "missing.ts").error().notFound());
}

// The workers of a request share one root handle, read-only.
TEST_P(BeneathTest, OneHandleServesManyThreadsAtOnce) {
  // Each numbered file holds its own number, so a thread that got another's file would read the
  // wrong text.
  std::vector<testing::TempEntry> files = {tempFile("probe", "probe")};
  for (int i = 0; i < 64; ++i)
    files.push_back(tempFile("f" + std::to_string(i), std::to_string(i)));
  TempWorkspace ws(files);
  std::optional<File> root = beneathHandle(ws);
  if (!root) GTEST_SKIP() << testing::NO_ONE_STEP_OPEN;
  const File& shared = *root;
  // Mismatches from all threads are summed here and checked once, after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // The threads start 17 files apart and wrap at 64: thread 0 reads 0 to 49, thread 3 reads
        // 51 to 63 and then 0 to 36. In any one round the four indexes differ, yet over the run
        // the threads share many files.
        int i = (t * 17 + round) % 64;
        Result<File, OsError> file = env().openReadBeneath(shared, "f" + std::to_string(i));
        if (!file.ok() || readAll(file.value()) != std::to_string(i)) ++wrong;
        Result<std::string, OsError> path = shared.finalPath();
        if (!path.ok() || path.value() != ws.canonicalRoot()) ++wrong;
      }
    });
  }
  // The threads capture locals by reference, so they must all end before the count is read and
  // those locals go away.
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Clocks and the rest.

TEST_P(EnvTest, TheWallClockAgreesWithTheTimesOfNewFiles) {
  TempWorkspace ws;
  uint64_t before = env().wallClock100ns();
  // Written between the two clock readings, so the file's time must fall within them, give or take
  // the tolerance below.
  ASSERT_TRUE(testing::writeFile(ws.path("new"), "x"));
  uint64_t after = env().wallClock100ns();
  Result<FileStatus, OsError> st = env().status(ws.path("new"));
  ASSERT_TRUE(st.ok());
  // File systems keep coarser times than the clock: a second either way
  // still catches a wrong unit or origin.
  constexpr int64_t SECOND = 10'000'000;
  // Both values count 100-ns units since 1970, in which a second is 10'000'000. They are compared
  // as signed numbers because a file's time can lie before 1970.
  EXPECT_GE(st->mtime100ns, static_cast<int64_t>(before) - SECOND);
  EXPECT_LE(st->mtime100ns, static_cast<int64_t>(after) + SECOND);
  EXPECT_LE(before, after);
}

TEST_P(EnvTest, TheMonotonicClockNeverGoesBackAndSleepsLastAtLeastTheirTime) {
  uint64_t last = env().monotonicNanos();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = env().monotonicNanos();
    // Equal readings are allowed, as two calls may fall within one tick of the clock.
    ASSERT_GE(now, last);
    last = now;
  }
  env().sleepForMs(20);
  // "last" is the final reading before the sleep, so the difference covers the whole sleep: 20 ms
  // is 20'000'000 ns. There is no upper bound, since a busy system may wake the thread late.
  EXPECT_GE(env().monotonicNanos() - last, uint64_t{20'000'000});
}

TEST_P(EnvTest, GetEnvReadsOurEnvironment) {
  testing::ScopedVariable set("PELO_ENV_TEST_SET", "value with spaces");
  testing::ScopedVariable empty("PELO_ENV_TEST_EMPTY", "");
  testing::ScopedVariable unset("PELO_ENV_TEST_UNSET", std::nullopt);
  EXPECT_EQ(env().getEnv("PELO_ENV_TEST_SET"), "value with spaces");
  // A variable set to nothing must read as an empty string, distinct from the nullopt of one that
  // isn't set.
  EXPECT_EQ(env().getEnv("PELO_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(env().getEnv("PELO_ENV_TEST_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace pelo::platform
