/*
 * Tests how a path relative to the workspace root is judged and read, from pure string rules up to
 * real files. The string checks come first: path syntax, containment in a root, and the mapping of
 * system errors to reasons. The fixture then builds a tree with links, directories and files
 * around the size cap, and reads it through a resolved root. HookEnv wraps the system Env where a
 * test must change the tree just before an open or count calls. The last test compares the cached
 * path resolution with the platform's own answer.
 */
#include "workspace/path_admission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

#include "base/path.h"
#include "support/resolved_root.h"
#include "support/temp_workspace.h"
#include "workspace/final_path.h"
#include "workspace/hook_env.h"
#include "workspace/root.h"

namespace pelo::workspace {
namespace {

using testing::TempWorkspace;
using testing::tempDir;
using testing::tempFile;
using testing::tempLink;

// The text read, or the wire text of the reason.
std::string outcome(const Result<std::string, FileReason>& r) {
  // The prefixes keep a file whose content happens to be "missing" apart from a refusal with that
  // reason, and they let an empty file show as a bare "text:".
  return r.ok() ? "text:" + r.value() : std::string("reason:") + fileReasonText(r.error());
}

TEST(IsValidRelPathTest, FollowsTheSyntaxRule) {
  struct Case {
    // A std::string with an explicit length, because one case holds a NUL byte: built from a plain
    // C string, "a\0b" would shrink to the valid path "a".
    std::string path;
    bool valid;
  };
  // The rule looks at the text alone and touches no file. A "." is accepted after the first
  // component but not as the first one, while ".." is refused wherever it stands as a whole
  // component. Names that merely contain dots, such as "..." or "a..b", are ordinary. A colon
  // counts as a drive prefix only right after a single leading letter, so "C:src" fails and
  // "src/a:b" passes.
  const Case cases[] = {
      {"a.ts", true},
      {"src/a.ts", true},
      {"src/./a.ts", true},
      {"src//a.ts", true},
      {"a/", true},
      {"...", true},
      {".a", true},
      {"a..b", true},
      {"a/...", true},
      {"a/.", true},
      {"", false},
      {".", false},
      {"./a.ts", false},
      {"./", false},
      {"..", false},
      {"src/../a.ts", false},
      {"src/..", false},
      {"../a", false},
      {"/src/a.ts", false},
      {"//server/share/a", false},
      {"C:src", false},
      {"c:x", false},
      {"z:", false},
      {"1:a", true},  // only an ASCII letter makes a drive prefix
      {"src\\a.ts", false},
      {"a\\", false},
      {std::string("a\0b", 3), false},
      {"src/a:b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isValidRelPath(c.path), c.valid);
  }
}

TEST(IsInsideRootTest, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  };
  // A plain prefix test would put "/w/ab/x" inside "/w/a"; compared by component, "ab" differs
  // from "a". The root itself is not inside itself, with or without a trailing slash. Repeated
  // slashes in the middle are ignored, but a leading "//" marks a share and never matches a single
  // "/". Letter case counts, in drive letters too.
  const Case cases[] = {
      {"/w/a/x", "/w/a", true},
      {"/w/a/b/c", "/w/a", true},
      {"/w/a", "/w/a", false},
      {"/w/a/", "/w/a", false},
      {"/w/ab/x", "/w/a", false},
      {"/w/ab", "/w/a", false},
      {"/w", "/w/a", false},
      {"/v/a/x", "/w/a", false},
      {"/x", "/", true},
      {"/", "/", false},
      {"/w//a/x", "/w/a", true},
      {"w/a/x", "/w/a", false},
      {"", "/w/a", false},
      // The forms Windows' final paths take: a drive, then names; a share as
      // "//server/share".
      {"C:/w/a/x", "C:/w/a", true},
      {"C:/w/a", "C:/w/a", false},
      {"C:/w/ab/x", "C:/w/a", false},
      {"C:/x", "C:/", true},
      {"C:/", "C:/", false},
      {"D:/w/a/x", "C:/w/a", false},
      {"c:/w/a/x", "C:/w/a", false},
      {"C:/w/A/x", "C:/w/a", false},
      {"C:w/a/x", "C:/w/a", false},
      {"/w/a/x", "C:/w/a", false},
      {"C:/w/a/x", "/w/a", false},
      {"//server/share/w/x", "//server/share/w", true},
      {"//server/share/x", "//server/share", true},
      {"//server/share", "//server/share", false},
      {"//server/other/x", "//server/share", false},
      {"/server/share/x", "//server/share", false},
      {"//server/share/x", "/server/share", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(isInsideRoot(c.path, std::string_view(c.root)), c.inside);
  }
}

TEST(StatusReasonTest, OnlyNotFoundIsMissing) {
  // Only a name that does not exist is reported as missing. A component that is a file instead of
  // a directory, as in "src/a.ts/x", is unreadable, and so is a link loop.
  EXPECT_EQ(statusReason({platform::OsError::Kind::NotFound, 2, "x"}), FileReason::Missing);
  EXPECT_EQ(statusReason({platform::OsError::Kind::Access, 13, "x"}), FileReason::Unreadable);
  EXPECT_EQ(statusReason({platform::OsError::Kind::NotDirectory, 20, "x"}),
            FileReason::Unreadable);
  EXPECT_EQ(statusReason({platform::OsError::Kind::Loop, 40, "x"}), FileReason::Unreadable);
}

class ReadWorkspaceTextTest : public ::testing::Test {
 protected:
  // Entries starting with "../" land beside the root, outside the workspace but still in the
  // temporary tree. The files of 16 and 17 bytes sit on either side of the cap of 16 that the
  // tests below use.
  ReadWorkspaceTextTest()
      : ws_({
            tempFile("src/a.ts", "alpha"),
            tempFile("empty.ts", ""),
            tempFile("cap.txt", std::string(16, 'c')),
            tempFile("cap1.txt", std::string(17, 'd')),
            tempFile("bad.txt", "x\xFFy"),
            tempDir("dir"),
            tempLink("inner-link.ts", "src/a.ts"),
            tempLink("dangling.ts", "nowhere.ts"),
            tempFile("../outside.txt", "secret"),
            tempFile("../outside-dir/x.ts", "secret"),
            tempLink("escape.ts", "../outside.txt"),
            tempLink("escape-dir", "../outside-dir"),
            tempLink("src-link", "src"),
            tempLink("self", "."),
            tempLink("loop", "loop"),
            tempFile("../rootish/x.ts", "sibling"),
        }) {
    // Absolute link targets need the real location of the tree, which is known only once ws_ has
    // been built.
    ws_.add(tempLink("abs-inner-link.ts", ws_.path("src/a.ts")));
    // The root directory is named "root", so this target shares its leading characters with the
    // root path while lying in the sibling "rootish". It is caught only if containment is compared
    // by whole components.
    ws_.add(tempLink("prefix-escape.ts", ws_.base() + "/rootish/x.ts"));
  }
  TempWorkspace ws_;
};

TEST_F(ReadWorkspaceTextTest, AdmitsOrRefusesEachPath) {
  platform::Env& env = platform::Env::system();
  WorkspaceRoot root = testing::mustResolveRoot(env, ws_.root());
  struct Case {
    std::string path;
    std::string expected;
  };
  // What counts is where a path ends up, not whether it passes a link: "src-link/a.ts" and
  // "self/src/a.ts" are read, "escape-dir/x.ts" is not. The cap is inclusive, so 16 bytes are read
  // and 17 are too large. In bad.txt the invalid byte FF comes back as the three bytes of the
  // UTF-8 replacement character, so the text can be longer than the file.
  const Case cases[] = {
      {"src/a.ts", "text:alpha"},
      {"src/./a.ts", "text:alpha"},
      {"src//a.ts", "text:alpha"},
      {"empty.ts", "text:"},
      {"cap.txt", "text:" + std::string(16, 'c')},
      {"cap1.txt", "reason:too-large"},
      {"bad.txt", "text:x\xEF\xBF\xBDy"},
      {"inner-link.ts", "text:alpha"},
      {"abs-inner-link.ts", "text:alpha"},
      {"src-link/a.ts", "text:alpha"},
      {"self/src/a.ts", "text:alpha"},
      {"escape.ts", "reason:symlink-escape"},
      {"escape-dir/x.ts", "reason:symlink-escape"},
      {"prefix-escape.ts", "reason:symlink-escape"},
      {"dir", "reason:not-file"},
      {"dir/", "reason:not-file"},
      {"src/.", "reason:not-file"},
      {"self", "reason:not-file"},
      {"missing.ts", "reason:missing"},
      {"dir/missing.ts", "reason:missing"},
      {"dangling.ts", "reason:missing"},
      {"src/a.ts/x", "reason:unreadable"},  // a file used as a directory
      {"loop", "reason:unreadable"},
      {"./src/a.ts", "reason:invalid-path"},
      {"src/../src/a.ts", "reason:invalid-path"},
      {"..", "reason:invalid-path"},
      {"/src/a.ts", "reason:invalid-path"},
      {"C:src", "reason:invalid-path"},
      {"src\\a.ts", "reason:invalid-path"},
      {"", "reason:invalid-path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(readWorkspaceText(env, root, c.path, 16)), c.expected);
  }
}

TEST_F(ReadWorkspaceTextTest, CapZeroAdmitsOnlyEmptyFiles) {
  platform::Env& env = platform::Env::system();
  WorkspaceRoot root = testing::mustResolveRoot(env, ws_.root());
  // A cap of 0 is a real limit and does not mean unlimited: a file of 0 bytes fits, the 5 bytes of
  // "alpha" do not.
  EXPECT_EQ(outcome(readWorkspaceText(env, root, "empty.ts", 0)), "text:");
  EXPECT_EQ(outcome(readWorkspaceText(env, root, "src/a.ts", 0)), "reason:too-large");
}

TEST_F(ReadWorkspaceTextTest, RootThroughALinkOrRelativePath) {
  platform::Env& env = platform::Env::system();
  ws_.add(tempLink("../root-link", "root"));
  std::string viaLink = ws_.base() + "/root-link";
  std::string relative =
      std::filesystem::relative(ws_.root(), std::filesystem::current_path()).string();
  for (const std::string& rootString : {viaLink, relative, ws_.root() + "/"}) {
    SCOPED_TRACE(rootString);
    WorkspaceRoot root = testing::mustResolveRoot(env, rootString);
    // The root string is kept exactly as given, while canonical has its links resolved.
    // Containment has to use canonical: the final path of src/a.ts lies under ".../root", which is
    // not under ".../root-link", so comparing with the given string would refuse every file here.
    EXPECT_EQ(root.root, rootString);
    EXPECT_EQ(root.canonical, ws_.canonicalRoot());
    EXPECT_EQ(outcome(readWorkspaceText(env, root, "src/a.ts", 100)), "text:alpha");
    EXPECT_EQ(outcome(readWorkspaceText(env, root, "inner-link.ts", 100)), "text:alpha");
    EXPECT_EQ(outcome(readWorkspaceText(env, root, "escape.ts", 100)), "reason:symlink-escape");
  }
}

TEST_F(ReadWorkspaceTextTest, UnresolvableRootFails) {
  platform::Env& env = platform::Env::system();
  EXPECT_FALSE(resolveWorkspaceRoot(env, ws_.path("no-such-dir")).ok());
  EXPECT_FALSE(resolveWorkspaceRoot(env, "").ok());
}

// What happens to a file between the checks and the open is judged by what
// each step sees. The root's handle is refused so that the checks run first;
// open_workspace_file_test.cc changes the tree before the one-step open.
TEST(ReadWorkspaceTextRaceTest, ChangesBetweenAdmissionAndOpen) {
  platform::Env& real = platform::Env::system();
  struct Case {
    const char* name;
    const char* path;
    std::function<void(TempWorkspace&)> change;
    std::string expected;
  };
  // By the time the hook runs, the checks have accepted a regular file of 5 bytes, so these
  // outcomes must come from what is found at or after the open. That is why a vanished file is
  // unreadable here and not missing, as it would be if the checks had not found it.
  const Case cases[] = {
      {"a directory swapped for a link to outside", "src/a.ts",
       [](TempWorkspace& ws) {
         ws.remove("src");
         ws.add(tempFile("../outside-src/a.ts", "secret"));
         ws.add(tempLink("src", "../outside-src"));
       },
       "reason:symlink-escape"},
      {"the file swapped for a link to outside", "src/a.ts",
       [](TempWorkspace& ws) {
         ws.remove("src/a.ts");
         ws.add(tempFile("../outside.txt", "secret"));
         // The target is relative to the link's own directory: the first ".." leads from src to
         // the root, the second out of it. The "../b.ts" of the next case stops at the root and so
         // stays inside.
         ws.add(tempLink("src/a.ts", "../../outside.txt"));
       },
       "reason:symlink-escape"},
      {"the file swapped for a link inside", "src/a.ts",
       [](TempWorkspace& ws) {
         ws.remove("src/a.ts");
         ws.add(tempFile("b.ts", "beta"));
         ws.add(tempLink("src/a.ts", "../b.ts"));
       },
       "text:beta"},
      {"the file vanished", "src/a.ts", [](TempWorkspace& ws) { ws.remove("src/a.ts"); },
       "reason:unreadable"},
      {"the file grew past the cap", "src/a.ts",
       [](TempWorkspace& ws) { ws.add(tempFile("src/a.ts", std::string(17, 'g'))); },
       "reason:too-large"},
      {"the file grew up to the cap", "src/a.ts",
       [](TempWorkspace& ws) { ws.add(tempFile("src/a.ts", std::string(16, 'g'))); },
       "text:" + std::string(16, 'g')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws({tempFile("src/a.ts", "alpha")});
    HookEnv env(real, HookEnv::RootHandle::Refused);
    WorkspaceRoot root = testing::mustResolveRoot(env, ws.root());
    // HookEnv calls this at the start of openRead, before the real open, so the change always
    // falls in the gap after admission and the test needs no second thread.
    env.beforeOpen = [&](const std::string&) { c.change(ws); };
    EXPECT_EQ(outcome(readWorkspaceText(env, root, c.path, 16)), c.expected);
  }
}

// The checks one by one refuse these before any open by path, whether they
// run alone or after a one-step open that refused or judged the file.
TEST_F(ReadWorkspaceTextTest, RefusedPathsAreNeverOpenedByPath) {
  for (HookEnv::RootHandle rootHandle :
       {HookEnv::RootHandle::Forwarded, HookEnv::RootHandle::Refused}) {
    // A new HookEnv for each mode starts its counters at zero. The final check therefore covers
    // resolving the root as well as the seven refused paths.
    HookEnv env(platform::Env::system(), rootHandle);
    WorkspaceRoot root = testing::mustResolveRoot(env, ws_.root());
    SCOPED_TRACE(root.handle == nullptr ? "one by one" : "one step first");
    for (const char* path : {"escape.ts", "escape-dir/x.ts", "cap1.txt", "dir", "missing.ts",
                             "../outside.txt", "dangling.ts"}) {
      SCOPED_TRACE(path);
      EXPECT_FALSE(readWorkspaceText(env, root, path, 16).ok());
    }
    // openCalls counts openRead alone. In the forwarded mode opens below the root's handle may
    // still happen; those are counted in beneathCalls, which this test leaves unchecked.
    EXPECT_EQ(env.openCalls.load(), 0);
  }
}

TEST(ReadCappedTest, ReadsPastAStaleSizeUpToTheCap) {
  TempWorkspace ws({tempFile("f", std::string(100000, 'z'))});
  platform::Env& env = platform::Env::system();
  struct Case {
    const char* name;
    uint64_t sizeHint, cap;
    std::string expected;
  };
  // The size hint never decides the result. With a hint of 3 all 100000 bytes are still read, and
  // a hint of 500000, above both the file and the cap, causes no refusal. A cap of 99999 is one
  // byte short and refuses the file instead of cutting it. With the largest possible cap, any cap
  // + 1 in the reading code would wrap to 0.
  const Case cases[] = {
      {"exact hint", 100000, 100000, "read"},
      {"hint too small", 3, 200000, "read"},
      {"hint too large", 500000, 200000, "read"},
      {"grew past the cap", 10, 99999, "too-large"},
      {"cap without limit", 100000, UINT64_MAX, "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<platform::File, platform::OsError> file = env.openRead(ws.path("f"));
    ASSERT_TRUE(file.ok());
    Result<std::string, FileReason> bytes = readCapped(file.value(), c.sizeHint, c.cap);
    if (c.expected == "read") {
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(bytes.value(), std::string(100000, 'z'));
    } else {
      ASSERT_FALSE(bytes.ok());
      EXPECT_EQ(bytes.error(), FileReason::TooLarge);
    }
  }
}

TEST_F(ReadWorkspaceTextTest, AdmissionReportsTheStatusOfRefusedRegularFiles) {
  platform::Env& env = platform::Env::system();
  WorkspaceRoot root = testing::mustResolveRoot(env, ws_.root());
  // The cap of 100 is far above the target's size, so the escape is the only ground for refusal.
  // The status describes the file behind the link: 6 bytes for "secret", where the link itself
  // would report 14, the length of "../outside.txt".
  Admission escape = admitFile(env, root, "escape.ts", 100);
  EXPECT_EQ(escape.reason, FileReason::SymlinkEscape);
  ASSERT_TRUE(escape.status.has_value());
  EXPECT_EQ(escape.status->sizeBytes, 6u);  // the target's size
  Admission large = admitFile(env, root, "cap1.txt", 16);
  EXPECT_EQ(large.reason, FileReason::TooLarge);
  ASSERT_TRUE(large.status.has_value());
  EXPECT_EQ(large.status->sizeBytes, 17u);
  Admission dir = admitFile(env, root, "dir", 16);
  // A refused directory carries no status, unlike a refused regular file, so code that uses status
  // after a refusal has to check that it is set.
  EXPECT_EQ(dir.reason, FileReason::NotFile);
  EXPECT_FALSE(dir.status.has_value());
}

// The cached resolution must give the platform's answer for every path,
// while asking the platform to resolve only links.
TEST(ResolveFinalPathTest, MatchesThePlatformAndResolvesEachDirectoryOnce) {
  TempWorkspace ws({
      tempFile("a/b/c/one.ts"),
      tempFile("a/b/c/two.ts"),
      tempFile("a/b/three.ts"),
      tempFile("top.ts"),
      tempFile("../out/o.ts"),
      tempLink("a/jump", "b/c"),
      tempLink("a/b/c/link.ts", "../three.ts"),
      tempLink("out", "../out"),
  });
  platform::Env& real = platform::Env::system();
  HookEnv env(real);
  WorkspaceRoot root = testing::mustResolveRoot(env, ws.root());
  // Reset because resolving the root may ask for final paths itself, and the count below must
  // cover only the loop.
  env.finalPathCalls = 0;
  // "a/jump/one.ts" goes through a link to a/b/c, and "out/o.ts" ends outside the root. Both must
  // resolve, since this step only reports where a path leads and does not judge containment. The
  // first path is repeated at the end to hit directories already looked up.
  const char* paths[] = {"a/b/c/one.ts", "a/b/c/two.ts", "a/b/three.ts", "top.ts",
                         "a/jump/one.ts", "a//b/./c/two.ts", "out/o.ts", "a/b/c/one.ts"};
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    std::string joined = joinPath(root.root, p);
    // The reference answer comes from the real Env and not from the counting wrapper, so it does
    // not add to finalPathCalls.
    Result<std::string, platform::OsError> expected = real.finalPath(joined);
    ASSERT_TRUE(expected.ok());
    // The last argument is false for these paths, whose final name is a regular file, and true for
    // link.ts below, whose final name is itself a link.
    Result<std::string, platform::OsError> got = resolveFinalPath(env, root, p, joined, false);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), expected.value());
  }
  // Only the two directory links needed the platform's full resolution.
  EXPECT_EQ(env.finalPathCalls.load(), 2);
  // a, a/b, a/b/c, a/jump, a/, a//b, a//b/., a//b/./c, out: each directory once.
  int afterFirstPass = env.linkStatusCalls.load();
  // A second pass with the same root must be answered from what the first one stored, so neither
  // counter may move.
  for (const char* p : paths) {
    (void)resolveFinalPath(env, root, p, joinPath(root.root, p), false);
  }
  EXPECT_EQ(env.linkStatusCalls.load(), afterFirstPass);
  EXPECT_EQ(env.finalPathCalls.load(), 2);

  std::string linkJoined = joinPath(root.root, "a/b/c/link.ts");
  Result<std::string, platform::OsError> link =
      resolveFinalPath(env, root, "a/b/c/link.ts", linkJoined, true);
  ASSERT_TRUE(link.ok());
  // The target "../three.ts" starts from a/b/c, so it leads to a/b/three.ts. The expected value is
  // built on the canonical root because the temporary directory may itself be reached through a
  // link.
  EXPECT_EQ(link.value(), ws.canonicalRoot() + "/a/b/three.ts");
}

}  // namespace
}  // namespace pelo::workspace
