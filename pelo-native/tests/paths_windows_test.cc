// What only Windows has, through the built executable: backslashes and
// drives in request paths, roots written with backslashes or through another
// drive, names that differ only in case, device and stream names, names
// ending in a dot or a space, files held open by another process,
// junctions inside and outside the root, and, under Wine, the host's links.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/json.h"
#include "support/run_pelo.h"
#include "support/temp_workspace.h"

namespace pelo::native {
namespace {

using testing::PeloRun;
using testing::runPelo;
using testing::tempDir;
using testing::tempFile;
using testing::TempWorkspace;

// Runs the built executable on Windows path forms and checks, path by path, whether a file is
// hashed or refused and with which reason. Most tests build a temporary workspace, send a table of
// paths through hashOutcomes and compare the outcomes by position with the table. The files to be
// admitted hold "abc", so this one digest means that the right bytes were read. Further tests vary
// the root, hold files open, lead junctions or host links out of the root, and check discovery and
// the handshake.
constexpr const char* ABC_SHA256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::wstring wide(const std::string& path) {
  return std::filesystem::u8path(path).make_preferred().wstring();
}

std::string backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// hash of `files` under `root`: each path's "reason", or its digest when it
// was admitted.
std::vector<std::string> hashOutcomes(const std::string& root,
                                      const std::vector<std::string>& files) {
  // All paths go into one request, and the outcomes keep the order of the response. Callers match
  // them to their rows by index, so they first compare the sizes; on an unusable response the
  // result is empty and the failure is already recorded.
  JsonArray list;
  for (const std::string& f : files) list.emplace_back(f);
  JsonObject request;
  request.set("op", "hash");
  request.set("root", root);
  request.set("files", std::move(list));
  PeloRun run = runPelo(toJson(JsonValue(std::move(request))) + "\n");
  // A refused path is an outcome, not an error: the exit status is 0 even if some or all files are
  // refused.
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  Result<JsonValue> response = parseJson(run.out);
  std::vector<std::string> outcomes;
  if (!response.ok() || response->get("files") == nullptr) {
    ADD_FAILURE() << "no files in " << run.out;
    return outcomes;
  }
  for (const JsonValue& entry : response->get("files")->asArray()) {
    // A string here means that the path was refused; otherwise the entry must carry a digest.
    const JsonValue* reason = entry.get("reason");
    if (reason != nullptr && reason->isString()) {
      outcomes.push_back(reason->asString());
    } else {
      outcomes.push_back(entry.get("sha256")->asString());
    }
  }
  return outcomes;
}

std::string hashOutcome(const std::string& root, const std::string& file) {
  std::vector<std::string> outcomes = hashOutcomes(root, {file});
  // The placeholder equals no digest and no reason, so a run without an outcome fails the caller's
  // comparison instead of reading the front of an empty vector.
  return outcomes.empty() ? std::string("<none>") : outcomes.front();
}

TEST(WindowsPathsTest, RequestPathsAndNamesWin32WouldChange) {
  TempWorkspace ws{tempFile("src/a.ts", "abc"), tempDir("d")};
  struct Case {
    const char* name;
    const char* path;
    const char* outcome;
  };
  // Paths with a backslash, a drive or a leading double slash are refused by their form as
  // invalid-path. The not-file names are well formed but mean something else to Win32: it drops
  // the final dot of "src/a.ts.", and "src/a.ts::$DATA" is the file's own data. If such a name
  // were simply opened, the row would show ABC_SHA256.
  const Case cases[] = {
      {"plain", "src/a.ts", ABC_SHA256},
      {"backslash separator", "src\\a.ts", "invalid-path"},
      {"drive prefix with slash", "C:/src/a.ts", "invalid-path"},
      {"drive-relative", "c:src/a.ts", "invalid-path"},
      {"UNC share", "//server/share/a.ts", "invalid-path"},
      {"UNC share with backslashes", "\\\\server\\share\\a.ts", "invalid-path"},
      {"device path", "\\\\.\\NUL", "invalid-path"},
      // The file system ignores case: the name reaches the same file, and
      // the path is echoed as sent.
      {"other case of the name", "src/A.TS", ABC_SHA256},
      {"other case of the directory", "SRC/a.ts", ABC_SHA256},
      // Never opened: a device or a stream is not a regular file inside the
      // root.
      {"console", "CON", "not-file"},
      {"null device in a directory", "src/nul", "not-file"},
      {"null device with an extension", "src/NUL.ts", "not-file"},
      {"auxiliary device", "AUX", "not-file"},
      {"serial port", "src/com1.ts", "not-file"},
      {"printer port", "LPT1", "not-file"},
      {"device as a directory", "con/a.ts", "not-file"},
      {"alternate data stream", "src/a.ts:stream", "not-file"},
      {"default data stream", "src/a.ts::$DATA", "not-file"},
      {"trailing dot", "src/a.ts.", "not-file"},
      {"trailing space", "src/a.ts ", "not-file"},
      {"directory", "d", "not-file"},
      {"missing", "src/b.ts", "missing"},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(c.path);
  std::vector<std::string> outcomes = hashOutcomes(ws.root(), files);
  // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i], cases[i].outcome) << cases[i].path;
  }
}

TEST(WindowsPathsTest, RootsInEveryWindowsForm) {
  TempWorkspace ws{tempFile("src/a.ts", "abc")};
  std::string canonical = ws.canonicalRoot();
  struct Case {
    const char* name;
    std::string root;
  };
  // Each row spells the same directory differently, so src/a.ts must give the same digest through
  // all of them.
  std::vector<Case> cases = {
      {"forward slashes", ws.root()},
      {"backslashes", backslashed(ws.root())},
      {"trailing backslash", backslashed(ws.root()) + "\\"},
      {"canonical form", canonical},
      {"other case of the drive letter",
       std::string(1, static_cast<char>(std::tolower(canonical[0]))) + canonical.substr(1)},
      {"other case of the names", ws.root().substr(0, 3) +
                                      [&] {
                                        // The first three characters, as in "C:/", are kept by the
                                        // substr outside; just the names after them are put in
                                        // upper case.
                                        std::string rest = ws.root().substr(3);
                                        for (char& c : rest) c = static_cast<char>(std::toupper(c));
                                        return rest;
                                      }()},
  };
  // The same directory through another drive letter, mapped to the
  // workspace's base for this session as subst does. Wine accepts the
  // mapping but does not resolve it, so the row is kept only where the
  // mapped root is there.
  wchar_t drive[] = L"P:";
  bool mapped = false;
  // Tries P to Y and stops at the first letter that could be mapped. The letter in use is then in
  // drive[0]; the loop variable has already moved on.
  for (wchar_t letter = L'P'; letter <= L'Y' && !mapped; ++letter) {
    drive[0] = letter;
    // GetDriveTypeW wants a root path, hence the added backslash, whereas DefineDosDeviceW takes
    // the bare "P:". DRIVE_NO_ROOT_DIR marks a letter that is free, so an existing drive is not
    // remapped.
    if (::GetDriveTypeW((std::wstring(drive) + L"\\").c_str()) != DRIVE_NO_ROOT_DIR) continue;
    mapped = ::DefineDosDeviceW(0, drive, wide(ws.base()).c_str()) != 0;
  }
  // The mapping points at the workspace's base, one level above the root, so the root appears as
  // "root" on the new drive.
  std::string mappedRoot = std::string(1, static_cast<char>(drive[0])) + ":/root";
  DWORD mappedAttributes = ::GetFileAttributesW(wide(mappedRoot).c_str());
  // Checks mapped first: without a mapping, drive[0] may name a drive that has nothing to do with
  // this workspace.
  if (mapped && mappedAttributes != INVALID_FILE_ATTRIBUTES &&
      (mappedAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    cases.push_back({"the same directory through another drive letter", mappedRoot});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(": ") + c.root);
    EXPECT_EQ(hashOutcome(c.root, "src/a.ts"), ABC_SHA256);
  }
  // The definition would outlive this process, so it is removed, but after the runs that use it.
  // The loop above has no ASSERT, so a failed row does not skip this line.
  if (mapped) ::DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive, nullptr);
}

TEST(WindowsPathsTest, RootOnAnotherDrive) {
  // The build tree is on the drive of the executable under test (Z: under
  // Wine, which maps the host's root there); the temporary workspaces are on
  // the system drive.
  std::string exe = testing::peloExecutable();
  // The process id keeps test processes running at the same time out of each other's directories.
  std::string base = exe.substr(0, exe.find_last_of('/')) + "/paths-test-" +
                     std::to_string(::GetCurrentProcessId());
  // Left empty: it serves to tell which drive holds the temporary directory.
  TempWorkspace ws;
  if (std::toupper(base[0]) == std::toupper(ws.canonicalRoot()[0])) {
    GTEST_SKIP() << "the build tree and the temporary directory are on one drive";
  }
  std::filesystem::path dir = std::filesystem::u8path(base + "/root/src");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ASSERT_FALSE(ec) << base;
  {
    // Opened without sharing, so it has to be closed before the executable runs; an open handle of
    // this kind makes the file unreadable, as the test with held files shows.
    HANDLE h = ::CreateFileW((dir / "a.ts").wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ::WriteFile(h, "abc", 3, &n, nullptr);
    ::CloseHandle(h);
  }
  EXPECT_EQ(hashOutcome(base + "/root", "src/a.ts"), ABC_SHA256);
  EXPECT_EQ(hashOutcome(backslashed(base + "/root"), "src/a.ts"), ABC_SHA256);
  // This directory lies outside any TempWorkspace, so the test removes it itself. With ec given, a
  // failed removal does not throw.
  std::filesystem::remove_all(std::filesystem::u8path(base), ec);
}

TEST(WindowsPathsTest, FilesHeldOpenByAnotherProcess) {
  TempWorkspace ws{tempFile("a.ts", "abc")};
  struct Case {
    const char* name;
    // What the holder lets others do while its handle is open. Reading needs FILE_SHARE_READ here;
    // 0 makes the executable's open fail with a sharing violation.
    DWORD share;
    const char* outcome;
  };
  const Case cases[] = {
      {"held with read, write and delete sharing",
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, ABC_SHA256},
      {"held without delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, ABC_SHA256},
      {"held with read sharing only", FILE_SHARE_READ, ABC_SHA256},
      {"held exclusively", 0, "unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The holder also has write access, so the executable's own open must allow others to write,
    // or even the most generous row would fail.
    HANDLE holder = ::CreateFileW(wide(ws.path("a.ts")).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(hashOutcome(ws.root(), "a.ts"), c.outcome);
    ::CloseHandle(holder);
  }
}

// Makes `link` a junction to `target`; false where junctions cannot be made.
bool makeJunction(const std::string& link, const std::string& target) {
  // A junction is a directory carrying a reparse point, so an empty directory comes first. This
  // fails if the link's name is already taken.
  if (!::CreateDirectoryW(wide(link).c_str(), nullptr)) return false;
  // Backup semantics are required to open a directory at all, and the reparse flag opens the
  // directory itself instead of what it may point to.
  HANDLE h = ::CreateFileW(wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring substitute = L"\\??\\" + wide(target);
  std::wstring print = wide(target);
  // 16 bytes of header and name fields, then both names with their terminators. For the target
  // "C:\t" the names have 8 and 4 characters, so the size is 16 + (8 + 4 + 2) * 2 = 44. The vector
  // starts zeroed, which leaves the reserved field and the first name's offset, at byte 8, at 0.
  std::vector<char> buffer(16 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  auto put16 = [&](size_t at, size_t v) {
    USHORT u = static_cast<USHORT>(v);
    std::memcpy(buffer.data() + at, &u, 2);
  };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  // The data length leaves out the first 8 bytes: 36 in the example of 44.
  put16(4, buffer.size() - 8);
  put16(10, substitute.size() * sizeof(wchar_t));
  // Offsets count from byte 16 and lengths leave out the terminator. In the example the first name
  // is 16 bytes long and the second starts at 18, which is byte 34 of the buffer.
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  bool ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                              static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  // Comes after the handle is closed, because that handle shares nothing and would block the
  // removal. Otherwise a plain directory would remain under the link's name.
  if (!ok) ::RemoveDirectoryW(wide(link).c_str());
  return ok;
}

TEST(WindowsPathsTest, JunctionsInsideAndOutsideTheRoot) {
  // The outside file has the same content as the inside one, so following the junction out would
  // show as ABC_SHA256 instead of symlink-escape.
  TempWorkspace ws{tempFile("src/a.ts", "abc"), tempFile("../outside/b.ts", "abc")};
  if (!makeJunction(ws.path("inner"), ws.path("src")) ||
      !makeJunction(ws.path("outer"), ws.base() + "/outside") ||
      !makeJunction(ws.path("self"), ws.root())) {
    GTEST_SKIP() << "no junctions here (Wine does not support setting reparse points)";
  }
  struct Case {
    const char* name;
    const char* path;
    const char* outcome;
  };
  const Case cases[] = {
      {"junction to a directory inside", "inner/a.ts", ABC_SHA256},
      {"junction to a directory outside", "outer/b.ts", "symlink-escape"},
      {"junction to the root itself", "self/src/a.ts", ABC_SHA256},
      {"the junction itself", "inner", "not-file"},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(c.path);
  std::vector<std::string> outcomes = hashOutcomes(ws.root(), files);
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i], cases[i].outcome);
  }
}

#ifdef PELO_HOST_LINKS
// Host links seen through Wine's drives (made by CMake on the host, see
// pelo-native/CMakeLists.txt): Wine shows them as the files and directories
// they point at, so only the final path of the opened file, which Wine
// resolves on the host, keeps a link from leading out of the root.
TEST(WindowsPathsTest, HostLinksUnderWineKeepContainment) {
  const std::string base = PELO_HOST_LINKS;
  struct Case {
    const char* name;
    const char* path;
    const char* outcome;
  };
  const Case cases[] = {
      {"plain file", "src/a.ts", ABC_SHA256},
      {"link to a file inside", "inner-link.ts", ABC_SHA256},
      {"link to a directory inside", "src-link/a.ts", ABC_SHA256},
      {"link to the root itself", "self/src/a.ts", ABC_SHA256},
      {"relative link to a file outside", "escape.ts", "symlink-escape"},
      {"absolute link to a file outside", "absolute-escape.ts", "symlink-escape"},
      {"link to a directory outside", "outdir-link/b.ts", "symlink-escape"},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(c.path);
  // The last root is itself a link, so containment has to be judged against the resolved root;
  // compared with the path as sent, even the plain file would seem to lie outside.
  for (const std::string& root : {base + "/root", backslashed(base + "/root"), base + "/root-link"}) {
    SCOPED_TRACE(root);
    std::vector<std::string> outcomes = hashOutcomes(root, files);
    ASSERT_EQ(outcomes.size(), std::size(cases));
    for (size_t i = 0; i < outcomes.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(outcomes[i], cases[i].outcome) << cases[i].path;
    }
  }
}
#endif

TEST(WindowsPathsTest, DiscoverListsThroughGitExeOrWalks) {
  TempWorkspace ws{tempFile("a.test.ts", "a"), tempFile("src/b.test.ts", "b"),
                   tempFile("untracked.test.ts", "c")};
  // git.exe on PATH, as git.exe would be; told by mode.txt what to do.
  std::filesystem::path bin = std::filesystem::u8path(ws.base() + "/bin");
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(std::filesystem::u8path(PELO_FAKE_GIT), bin / "git.exe");
  std::filesystem::path payload = std::filesystem::u8path(ws.base() + "/listing");
  {
    // The length is given because the text contains NULs: 9 + 1 + 13 + 1 = 24 bytes.
    // untracked.test.ts is left out, so its presence in the answer tells the walk from the
    // listing.
    std::string listing("a.test.ts\0src/b.test.ts\0", 24);
    HANDLE h = ::CreateFileW(payload.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ::WriteFile(h, listing.data(), static_cast<DWORD>(listing.size()), &n, nullptr);
    ::CloseHandle(h);
  }
  auto setMode = [&](const std::string& mode) {
    HANDLE h = ::CreateFileW((bin / "mode.txt").wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    ::WriteFile(h, mode.data(), static_cast<DWORD>(mode.size()), &n, nullptr);
    ::CloseHandle(h);
  };
  struct Case {
    const char* name;
    std::string mode;
    const char* source;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"git lists the tracked files", "list " + payload.string(), "git",
       {"a.test.ts", "src/b.test.ts"}},
      {"git fails: the walk finds every file", "fail", "walk",
       {"a.test.ts", "src/b.test.ts", "untracked.test.ts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setMode(c.mode);
    JsonObject request;
    request.set("op", "discover");
    request.set("root", ws.root());
    JsonArray extensions;
    extensions.emplace_back(".ts");
    request.set("extensions", std::move(extensions));
    request.set("hash", false);
    testing::PeloOptions options;
    // PATH holds just this directory, so no other git.exe can be found through it.
    options.env = {"PATH=" + bin.string()};
    PeloRun run = runPelo(toJson(JsonValue(std::move(request))) + "\n", options);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    Result<JsonValue> response = parseJson(run.out);
    ASSERT_TRUE(response.ok()) << run.out;
    ASSERT_NE(response->get("source"), nullptr) << run.out;
    EXPECT_EQ(response->get("source")->asString(), c.source);
    std::vector<std::string> paths;
    for (const JsonValue& f : response->get("files")->asArray()) {
      paths.push_back(f.get("path")->asString());
    }
    // Sorted because the order of discovery is not what this test checks.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths);
  }
}

TEST(WindowsPathsTest, HandshakeNamesTheWindowsTarget) {
  testing::PeloOptions options;
  // The handshake is asked for by argument, so the input stays empty.
  options.args = {"--handshake"};
  PeloRun run = runPelo("", options);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.out.find("\"target\":\"x86_64-windows-gnu\""), std::string::npos) << run.out;
  // One line, ended by LF alone: standard output is binary.
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  EXPECT_EQ(run.lines().size(), 1u);
}

}  // namespace
}  // namespace pelo::native
