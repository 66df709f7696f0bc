// The Windows platform layer against the real file system: names Win32 would
// turn into devices or streams, final paths, sharing, exclusive creation,
// links and junctions, and the directory-handle calls.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/env.h"
#include "support/temp_workspace.h"

namespace pelo::platform {
namespace {

using pelo::testing::TempWorkspace;
using pelo::testing::tempDir;
using pelo::testing::tempFile;

Env& env() { return Env::system(); }

// Decodes the path as UTF-8 whatever the process code page is, then turns every slash into a
// backslash. makeJunction depends on the second step: the name it stores in the reparse point is
// an NT path, where only a backslash separates components.
std::wstring wide(const std::string& path) {
  return std::filesystem::u8path(path).make_preferred().wstring();
}

// Works byte by byte on UTF-8, since the byte for '/' never occurs inside a multi-byte character.
std::string backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Reads from the file's current position to its end. A read error ends the loop just as end of
// file does, so a failed read shows up in the callers as text shorter than expected, or empty.
std::string readAll(File& file) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    Result<size_t, OsError> n = file.read(buffer, sizeof buffer);
    if (!n.ok() || n.value() == 0) return bytes;
    bytes.append(buffer, n.value());
  }
}

// Makes `link` a junction to the directory `target`; false where the file
// system or the emulator has no junctions (Wine's answer to the request is
// "not supported").
bool makeJunction(const std::string& link, const std::string& target) {
  // A reparse point is set on a directory that already exists, so an empty one is made first. If
  // the link name is already taken this fails and nothing is changed.
  if (!::CreateDirectoryW(wide(link).c_str(), nullptr)) return false;
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
  // FILE_FLAG_OPEN_REPARSE_POINT makes the handle refer to the directory itself rather than to
  // anything it might lead to.
  HANDLE h = ::CreateFileW(wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring substitute = L"\\??\\" + wide(target);
  std::wstring print = wide(target);
  // REPARSE_DATA_BUFFER for a mount point: tag, data length, reserved, the
  // two names' offsets and lengths, then both names NUL-terminated.
  std::vector<char> buffer(16 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  // Writes a 16-bit field at a byte offset; memcpy avoids any alignment demand on the char buffer.
  // The vector starts out zeroed, so the reserved field at offset 6 needs no write.
  auto put16 = [&](size_t at, size_t v) {
    USHORT u = static_cast<USHORT>(v);
    std::memcpy(buffer.data() + at, &u, 2);
  };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  // The data length leaves out the first 8 bytes (tag, length, reserved). For the target C:\t the
  // names have 8 and 4 characters, so the buffer is 16 + 14 * 2 = 44 bytes and this field is 36.
  put16(4, buffer.size() - 8);
  put16(8, 0);
  // Lengths are in bytes without the NUL, while offsets count from byte 16, where the names begin,
  // and do step over it. With C:\t the substitute name has offset 0 and length 16, the print name
  // offset 18 and length 8.
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  // DeviceIoControl requires this pointer when no OVERLAPPED is passed, even though the request
  // returns no data.
  DWORD returned = 0;
  bool ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                              static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  // The handle was opened with no sharing, so the directory can be removed only after it is
  // closed. Removing it keeps a failed attempt from leaving a plain directory under the link's
  // name.
  if (!ok) ::RemoveDirectoryW(wide(link).c_str());
  return ok;
}

// For each name the status calls must succeed with the kind Other, while every call that would
// open or create something must fail. The workspace really holds a.ts and d, so a name that Win32
// trims or splits, such as "a.ts." or "d./x", would reach an existing entry if it were passed on
// unchanged.
TEST(WindowsEnvTest, NamesThatAreNotPlainFilesAreNeverOpened) {
  TempWorkspace ws{tempFile("a.ts", "text"), tempDir("d")};
  struct Case {
    const char* name;
    const char* relPath;
  };
  // The bytes c2 b9 are UTF-8 for a superscript one, which Win32 accepts as the digit in COM1. The
  // name a.ts::$DATA denotes the ordinary contents of a.ts, so opening it would succeed if the
  // stream syntax were not noticed.
  const Case cases[] = {
      {"console", "CON"},
      {"null device, lower case", "nul"},
      {"device with an extension", "aux.txt"},
      {"device with spaces before the extension", "con .ts"},
      {"serial port", "COM1"},
      {"serial port with superscript digit", "COM\xc2\xb9"},
      {"printer port with an extension", "lpt1.ts"},
      {"console input", "CONIN$"},
      {"device in a directory", "d/prn"},
      {"device as a directory", "nul/a.ts"},
      {"named stream", "a.ts:stream"},
      {"default stream", "a.ts::$DATA"},
      {"trailing dot", "a.ts."},
      {"trailing space", "a.ts "},
      {"directory with a trailing dot", "d./x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = ws.path(c.relPath);
    Result<FileStatus, OsError> st = env().status(path);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->kind, FileKind::Other);
    Result<FileStatus, OsError> lst = env().linkStatus(path);
    ASSERT_TRUE(lst.ok());
    EXPECT_EQ(lst->kind, FileKind::Other);
    EXPECT_FALSE(env().openRead(path).ok());
    EXPECT_FALSE(env().openReadNoFollow(path).ok());
    EXPECT_FALSE(env().finalPath(path).ok());
    EXPECT_FALSE(env().createExclusive(path).ok());
  }
  // The plain name itself still works.
  Result<File, OsError> plain = env().openRead(ws.path("a.ts"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(readAll(plain.value()), "text");
}

TEST(WindowsEnvTest, FinalPathsUseForwardSlashesAfterTheDrive) {
  TempWorkspace ws{tempFile("src/a.ts", "x")};
  // The expected paths are built on the final path of the root, not on ws.root(), because the
  // workspace may be spelled differently from the name the system reports.
  Result<std::string, OsError> root = env().finalPath(ws.root());
  ASSERT_TRUE(root.ok());
  // Guards the substr below: the shortest root with a drive is three characters, as in C:/, where
  // substr(1, 2) gives ":/".
  ASSERT_GE(root->size(), 3u);
  EXPECT_EQ(root->substr(1, 2), ":/") << root.value();
  EXPECT_EQ(root->find('\\'), std::string::npos) << root.value();
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"forward slashes", ws.path("src/a.ts"), root.value() + "/src/a.ts"},
      {"backslashes", backslashed(ws.path("src/a.ts")), root.value() + "/src/a.ts"},
      {"other case: the name as stored", ws.path("SRC/A.TS"), root.value() + "/src/a.ts"},
      {"dot segments", ws.path("src/./a.ts"), root.value() + "/src/a.ts"},
      {"the root", ws.root(), root.value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string, OsError> final = env().finalPath(c.path);
    ASSERT_TRUE(final.ok());
    EXPECT_EQ(final.value(), c.expected);
  }
  // The same answer must come from an open handle as from a path.
  Result<File, OsError> file = env().openRead(ws.path("src/a.ts"));
  ASSERT_TRUE(file.ok());
  Result<std::string, OsError> handlePath = file->finalPath();
  ASSERT_TRUE(handlePath.ok());
  EXPECT_EQ(handlePath.value(), root.value() + "/src/a.ts");
}

TEST(WindowsEnvTest, StatusKindsSizesAndTimes) {
  TempWorkspace ws{tempFile("a.ts", "12345", 1'600'000'000'123), tempDir("d")};
  Result<FileStatus, OsError> file = env().status(ws.path("a.ts"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->kind, FileKind::Regular);
  EXPECT_EQ(file->sizeBytes, 5u);
  EXPECT_EQ(file->mtimeMs(), 1'600'000'000'123);
  Result<FileStatus, OsError> dir = env().status(ws.path("d"));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->kind, FileKind::Directory);
  Result<FileStatus, OsError> missing = env().status(ws.path("missing.ts"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().notFound());
  // Win32 has separate errors for a missing file and a missing parent directory; both have to
  // count as not found.
  Result<FileStatus, OsError> missingDir = env().status(ws.path("nowhere/a.ts"));
  ASSERT_FALSE(missingDir.ok());
  EXPECT_TRUE(missingDir.error().notFound());
  // Not valid UTF-8: no Windows name can match it.
  Result<FileStatus, OsError> invalid = env().status(ws.path("bad\xff.ts"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(invalid.error().notFound());
}

TEST(WindowsEnvTest, CreateRenameLinkAndRemove) {
  TempWorkspace ws{tempFile("old", "old")};
  Result<File, OsError> created = env().createExclusive(ws.path("new"));
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(created->writeAll("fresh").ok());
  ASSERT_TRUE(created->sync().ok());
  created->close();
  Result<File, OsError> again = env().createExclusive(ws.path("new"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().exists());

  // Unlike rename, a hard link must not replace a name that exists. "old" therefore keeps its
  // first contents until the rename below puts "fresh" there.
  Result<void, OsError> link = env().hardLink(ws.path("new"), ws.path("old"));
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(link.error().exists());
  ASSERT_TRUE(env().hardLink(ws.path("new"), ws.path("linked")).ok());

  // A reader that shares delete access does not stop the replacement.
  ASSERT_TRUE(env().rename(ws.path("new"), ws.path("old")).ok());
  Result<File, OsError> read = env().openRead(ws.path("old"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(readAll(read.value()), "fresh");
  read->close();
  EXPECT_TRUE(env().status(ws.path("new")).error().notFound());

  // "linked" is a second name for the file that is now "old". It survived the rename and is
  // removed by itself; a second removal must report not found rather than success.
  ASSERT_TRUE(env().removeFile(ws.path("linked")).ok());
  Result<void, OsError> gone = env().removeFile(ws.path("linked"));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().notFound());
}

// Windows checks sharing both ways: our access against the holder's share mode, and the holder's
// access against ours. The holder has read and write access, so openRead succeeds only if it
// shares both.
TEST(WindowsEnvTest, OpenFilesShareReadWriteAndDelete) {
  TempWorkspace ws{tempFile("a.ts", "content")};
  std::wstring path = wide(ws.path("a.ts"));
  struct Case {
    const char* name;
    DWORD share;
    bool readable;
  };
  // In the third row the holder denies writing to others, so the open succeeds only if openRead
  // asks for no write access. In the last row the holder shares nothing, and the sharing violation
  // must come back as Access.
  const Case cases[] = {
      {"held with every sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"held without delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"held without write sharing", FILE_SHARE_READ, true},
      {"held exclusively", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE holder = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, c.share, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    Result<File, OsError> file = env().openRead(ws.path("a.ts"));
    EXPECT_EQ(file.ok(), c.readable);
    if (file.ok()) {
      EXPECT_EQ(readAll(file.value()), "content");
    } else {
      EXPECT_EQ(file.error().kind, OsError::Kind::Access);
    }
    ::CloseHandle(holder);
  }
  // Our own handles let others delete the file while we read it.
  Result<File, OsError> open = env().openRead(ws.path("a.ts"));
  ASSERT_TRUE(open.ok());
  EXPECT_TRUE(env().removeFile(ws.path("a.ts")).ok());
}

TEST(WindowsEnvTest, ListingsReportKindsAndNamesAsUtf8) {
  TempWorkspace ws{tempFile("a.ts"), tempFile("\xc3\xa9t\xc3\xa9.ts"), tempDir("d")};
  // A name that is not valid UTF-16 has no UTF-8 form: it is skipped.
  std::wstring unpaired = wide(ws.root()) + L"\\x\xD800.ts";
  // The name is built as UTF-16 because a lone surrogate cannot pass through the UTF-8 helper. A
  // file system may refuse it; the test then goes on without that file and the expected listing is
  // the same.
  HANDLE h = ::CreateFileW(unpaired.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  bool madeUnpaired = h != INVALID_HANDLE_VALUE;
  if (madeUnpaired) ::CloseHandle(h);
  Result<std::vector<DirEntry>, OsError> listed = env().listDirectory(ws.root());
  ASSERT_TRUE(listed.ok());
  Result<File, OsError> dir = env().openDirectoryNoFollow(ws.root());
  ASSERT_TRUE(dir.ok());
  Result<std::vector<DirEntry>, OsError> listedAt = env().listDirectoryAt(dir.value());
  ASSERT_TRUE(listedAt.ok());
  // The listing by path and the listing by handle must agree. Sets make the order irrelevant, and
  // comparing them whole means that "." and ".." or the unpaired name would fail the test if they
  // were listed.
  for (const auto* entries : {&listed.value(), &listedAt.value()}) {
    std::set<std::pair<std::string, FileKind>> seen;
    for (const DirEntry& e : *entries) seen.emplace(e.name, e.kind);
    EXPECT_EQ(seen, (std::set<std::pair<std::string, FileKind>>{
                        {"a.ts", FileKind::Regular},
                        {"\xc3\xa9t\xc3\xa9.ts", FileKind::Regular},
                        {"d", FileKind::Directory}}));
  }
}

TEST(WindowsEnvTest, DirectoryHandleCalls) {
  TempWorkspace ws{tempFile("cache/a", "a"), tempDir("cache/sub")};
  Result<File, OsError> dir = env().openDirectoryNoFollow(ws.path("cache"));
  ASSERT_TRUE(dir.ok());
  // A regular file must be refused here, not returned as a handle that fails later.
  EXPECT_FALSE(env().openDirectoryNoFollow(ws.path("cache/a")).ok());

  Result<File, OsError> created = env().createExclusiveAt(dir.value(), "b");
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(created->writeAll("bee").ok());
  created->close();
  Result<File, OsError> twice = env().createExclusiveAt(dir.value(), "b");
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(twice.error().exists());

  Result<File, OsError> read = env().openReadAt(dir.value(), "b");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(readAll(read.value()), "bee");
  read->close();

  // The rename replaces the existing "a". The old file held one byte and "bee" has three, so the
  // size checked below shows which of them now bears the name.
  ASSERT_TRUE(env().renameAt(dir.value(), "b", "a").ok());
  EXPECT_EQ(env().linkStatusAt(dir.value(), "b").error().kind, OsError::Kind::NotFound);
  Result<FileStatus, OsError> st = env().linkStatusAt(dir.value(), "a");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->kind, FileKind::Regular);
  EXPECT_EQ(st->sizeBytes, 3u);

  Result<File, OsError> sub = env().openDirectoryAt(dir.value(), "sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_FALSE(env().openDirectoryAt(dir.value(), "a").ok());
  ASSERT_TRUE(env().createDirectoryAt(dir.value(), "made").ok());
  EXPECT_TRUE(env().createDirectoryAt(dir.value(), "made").error().exists());

  ASSERT_TRUE(env().touchAt(dir.value(), "a").ok());
  // Removing a file must not remove a directory, even an empty one like "sub". A junction is
  // different: JunctionsAreLinks removes one through this same call.
  EXPECT_FALSE(env().removeFileAt(dir.value(), "sub").ok());
  ASSERT_TRUE(env().removeFileAt(dir.value(), "a").ok());
  EXPECT_TRUE(env().linkStatusAt(dir.value(), "a").error().notFound());
  EXPECT_TRUE(env().syncOpenDirectory(dir.value()).ok());

  // Calls relative to a handle take a single plain component. Empty and dot names, both
  // separators, device names and stream names are refused, so a name cannot lead away from an
  // ordinary entry of that directory.
  for (const char* bad : {"", ".", "..", "x/y", "x\\y", "nul", "a:s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(env().openReadAt(dir.value(), bad).ok());
    EXPECT_FALSE(env().createExclusiveAt(dir.value(), bad).ok());
  }
}

// Wine's ntdll exports this function and the one in Windows does not. ntdll is loaded in every
// process, so GetModuleHandleW finds it without loading anything.
bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(WindowsEnvTest, StoreRenamesAndDeletesWhileAReaderHoldsTheFile) {
  // Another process loading the state holds the checkpoint open, sharing
  // delete access, while a commit replaces it and garbage collection deletes
  // a segment that may be written again at once.
  if (underWine()) {
    GTEST_SKIP() << "Wine has no POSIX-semantics rename or delete: replacing or deleting a file "
                    "another handle holds open fails or leaves it pending there";
  }
  TempWorkspace ws{tempFile("cache/checkpoint", "old"), tempFile("cache/segment", "s")};
  Result<File, OsError> dir = env().openDirectoryNoFollow(ws.path("cache"));
  ASSERT_TRUE(dir.ok());
  // The reader has to be open before the rename and stay open through it, since replacing a file
  // in use is the point of the test.
  Result<File, OsError> reader = env().openRead(ws.path("cache/checkpoint"));
  ASSERT_TRUE(reader.ok());
  Result<File, OsError> temp = env().createExclusiveAt(dir.value(), "checkpoint.tmp");
  ASSERT_TRUE(temp.ok());
  ASSERT_TRUE(temp->writeAll("new").ok());
  temp->close();
  ASSERT_TRUE(env().renameAt(dir.value(), "checkpoint.tmp", "checkpoint").ok());
  // A handle belongs to the file and not to its name: the reader goes on with the old contents,
  // while a new open by name gets the new ones.
  EXPECT_EQ(readAll(reader.value()), "old");
  Result<File, OsError> fresh = env().openReadAt(dir.value(), "checkpoint");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(readAll(fresh.value()), "new");

  // This handle must outlive the deletion and the creation that follows. With an ordinary Windows
  // delete the name stays taken until the last handle closes, and creating it again would fail.
  Result<File, OsError> segmentReader = env().openRead(ws.path("cache/segment"));
  ASSERT_TRUE(segmentReader.ok());
  ASSERT_TRUE(env().removeFileAt(dir.value(), "segment").ok());
  Result<File, OsError> again = env().createExclusiveAt(dir.value(), "segment");
  EXPECT_TRUE(again.ok()) << "the deleted name is still pending";
}

TEST(WindowsEnvTest, PathsLongerThanMaxPath) {
  TempWorkspace ws;
  // Well past MAX_PATH (260) in all, each name within the 255 a name may have.
  std::string dir = ws.root();
  // Each round adds 81 characters, so four add 324 and "/deep.ts" another 8. The path is at least
  // 332 characters long before the root is counted.
  for (int i = 0; i < 4; ++i) dir += "/" + std::string(80, static_cast<char>('a' + i));
  std::string file = dir + "/deep.ts";
  ASSERT_GT(file.size(), 300u);
  ASSERT_TRUE(env().createDirectories(dir).ok());
  Result<File, OsError> created = env().createExclusive(file);
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(created->writeAll("deep").ok());
  created->close();
  Result<FileStatus, OsError> st = env().status(file);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->sizeBytes, 4u);
  Result<File, OsError> read = env().openRead(dir + "/./deep.ts");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(readAll(read.value()), "deep");
  read->close();
  Result<std::vector<DirEntry>, OsError> listed = env().listDirectory(dir);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "deep.ts");
  ASSERT_TRUE(env().rename(file, dir + "/moved.ts").ok());
  file = dir + "/moved.ts";
  Result<std::string, OsError> final = env().finalPath(backslashed(file));
  // The skip needs both this error code and Wine; on Windows the same error reaches the assertion
  // below and fails the test. The file is removed first so that deleting by a long path is still
  // checked.
  if (!final.ok() && final.error().code == ERROR_MORE_DATA && underWine()) {
    ASSERT_TRUE(env().removeFile(file).ok());
    GTEST_SKIP() << "Wine's GetFinalPathNameByHandleW answers ERROR_MORE_DATA for any path "
                    "longer than MAX_PATH (it reads the name into a fixed buffer)";
  }
  ASSERT_TRUE(final.ok()) << final.error().code << " " << final.error().text;
  // The substr keeps what follows the root, starting with its slash, and joins it to the root's
  // own final path, as the two spellings of the root may differ.
  EXPECT_EQ(final.value(), env().finalPath(ws.root()).value() + file.substr(ws.root().size()));
  ASSERT_TRUE(env().removeFile(file).ok());
  EXPECT_TRUE(env().status(file).error().notFound());
}

// Both slash styles must be recognised. Nothing in the test creates the pipe, so the kind Other
// has to follow from the form of the path and not from finding something there.
TEST(WindowsEnvTest, TheDeviceNamespaceIsNeverOpened) {
  for (const char* path : {"//./NUL", "\\\\.\\NUL", "//./pipe/x"}) {
    SCOPED_TRACE(path);
    Result<FileStatus, OsError> st = env().status(path);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->kind, FileKind::Other);
    EXPECT_FALSE(env().openRead(path).ok());
  }
}

TEST(WindowsEnvTest, CreateDirectoriesMakesAncestors) {
  TempWorkspace ws{tempFile("file")};
  ASSERT_TRUE(env().createDirectories(ws.path("a/b/c")).ok());
  EXPECT_EQ(env().status(ws.path("a/b/c"))->kind, FileKind::Directory);
  // Only the last component is new here, since a/b exists from the call above. The next line
  // repeats a path that exists in full, which counts as success and not as an error.
  ASSERT_TRUE(env().createDirectories(backslashed(ws.path("a\\b\\d"))).ok());
  EXPECT_TRUE(env().createDirectories(ws.path("a/b/c")).ok());
  // An ancestor that is a regular file cannot hold a directory, so this must fail.
  EXPECT_FALSE(env().createDirectories(ws.path("file/x")).ok());
}

TEST(WindowsEnvTest, JunctionsAreLinks) {
  TempWorkspace ws{tempFile("target/a.ts", "inside"), tempFile("../outside/b.ts", "outside")};
  if (!makeJunction(ws.path("j"), ws.path("target"))) {
    GTEST_SKIP() << "no junctions here (Wine does not support setting reparse points)";
  }
  // linkStatus describes the junction itself and status what it leads to, so the same path gives
  // Symlink from one and Directory from the other.
  Result<FileStatus, OsError> link = env().linkStatus(ws.path("j"));
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->kind, FileKind::Symlink);
  Result<FileStatus, OsError> followed = env().status(ws.path("j"));
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->kind, FileKind::Directory);
  Result<std::string, OsError> final = env().finalPath(ws.path("j/a.ts"));
  ASSERT_TRUE(final.ok());
  EXPECT_EQ(final.value(), ws.canonicalRoot() + "/target/a.ts");
  Result<std::vector<DirEntry>, OsError> listed = env().listDirectory(ws.root());
  ASSERT_TRUE(listed.ok());
  bool sawLink = false;
  // The listing must give the kind of the entry itself, as linkStatus does, and not the kind of
  // its target.
  for (const DirEntry& e : listed.value()) sawLink = sawLink || (e.name == "j" && e.kind == FileKind::Symlink);
  EXPECT_TRUE(sawLink);
  Result<File, OsError> root = env().openDirectoryNoFollow(ws.root());
  ASSERT_TRUE(root.ok());
  // Both calls must refuse a junction as the last component, whether it is named relative to a
  // handle or by its full path.
  EXPECT_FALSE(env().openDirectoryAt(root.value(), "j").ok());
  EXPECT_FALSE(env().openDirectoryNoFollow(ws.path("j")).ok());
  // Removing the junction removes the link, never what it points at.
  ASSERT_TRUE(env().removeFileAt(root.value(), "j").ok());
  // The target's file is still there, so the removal did not go through the junction.
  EXPECT_EQ(env().status(ws.path("target/a.ts"))->kind, FileKind::Regular);
}

// The wall clock bound is 1,577,836,800 seconds from 1970 to the start of 2020, times 10,000,000
// units of 100 ns per second.
TEST(WindowsEnvTest, ClocksAndNames) {
  uint64_t first = env().monotonicNanos();
  env().sleepForMs(1);
  // Equality is allowed because a coarse clock may give the same reading twice; the clock only
  // must not run backwards.
  EXPECT_GE(env().monotonicNanos(), first);
  // After 2020-01-01 and in 100-ns units.
  EXPECT_GT(env().wallClock100ns(), uint64_t{15'778'368'000'000'000});
  EXPECT_EQ(env().processId(), ::GetCurrentProcessId());
  EXPECT_GE(env().processorCount(), 1u);
  std::optional<std::string> computer = env().getEnv("COMPUTERNAME");
  ASSERT_TRUE(computer.has_value());
  EXPECT_FALSE(computer->empty());
  // Windows ignores case in the names of environment variables, so both spellings must find the
  // same value.
  EXPECT_EQ(env().getEnv("computername"), computer);
  EXPECT_FALSE(env().getEnv("PELO_SURELY_UNSET_VARIABLE").has_value());
}

}  // namespace
}  // namespace pelo::platform
