// openWorkspaceFile opens most files in one step below the root's handle and
// falls back to the checks one by one for everything else. These tests hold
// the one-step path to the answers of the checks one by one, count the calls
// it saves, and change the tree just before the one-step open.
#include <gtest/gtest.h>
#include <sys/stat.h>  // mkfifo: TempWorkspace makes no FIFOs
#include <unistd.h>

#include <functional>
#include <string>

#include "support/one_step_open.h"
#include "support/resolved_root.h"
#include "support/temp_workspace.h"
#include "workspace/hook_env.h"
#include "workspace/path_admission.h"
#include "workspace/root.h"

namespace pelo::workspace {
namespace {

using testing::tempDir;
using testing::tempFile;
using testing::tempLink;
using testing::TempWorkspace;

// Everything the caller of openWorkspaceFile can observe, and then the bytes.
std::string describe(OpenedFile opened, uint64_t capBytes) {
  std::string text = opened.reason ? fileReasonText(*opened.reason) : "admitted";
  if (opened.status) {
    text += " size=" + std::to_string(opened.status->sizeBytes) +
            " mtime=" + std::to_string(opened.status->mtime100ns);
  }
  EXPECT_EQ(opened.file.isOpen(), opened.admitted());
  if (opened.admitted()) {
    Result<std::string, FileReason> bytes =
        readCapped(opened.file, opened.status->sizeBytes, capBytes);
    text += bytes.ok() ? " bytes=" + bytes.value()
                       : std::string(" read:") + fileReasonText(bytes.error());
  }
  return text;
}

class OpenWorkspaceFileTest : public ::testing::Test {
 protected:
  OpenWorkspaceFileTest()
      : ws_({
            tempFile("src/a.ts", "alpha", 1'704'067'200'123),
            tempFile("src/deep/er/b.ts", "beta"),
            tempFile("empty.ts", ""),
            tempFile("cap.txt", std::string(16, 'c')),
            tempFile("cap1.txt", std::string(17, 'd')),
            tempFile("big.bin", std::string(200'000, 'b')),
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
        }) {
    ws_.add(tempLink("abs-inner-link.ts", ws_.path("src/a.ts")));
    EXPECT_EQ(::mkfifo(ws_.path("pipe").c_str(), 0644), 0);
    EXPECT_EQ(::mkfifo(ws_.path("src/pipe.ts").c_str(), 0644), 0);
  }
  TempWorkspace ws_;
};

TEST_F(OpenWorkspaceFileTest, OneStepOpenGivesTheAnswersOfTheChecksOneByOne) {
  platform::Env& real = platform::Env::system();
  // No root handle: every path takes the checks one by one.
  HookEnv oneByOne(real, HookEnv::RootHandle::Refused);
  WorkspaceRoot slowRoot = testing::mustResolveRoot(oneByOne, ws_.root());
  ASSERT_EQ(slowRoot.handle, nullptr);
  WorkspaceRoot fastRoot = testing::mustResolveRoot(real, ws_.root());
  ASSERT_NE(fastRoot.handle, nullptr);
  struct Case {
    const char* path;
    const char* reason;  // the expected reason, or "admitted"
  };
  const Case cases[] = {
      {"src/a.ts", "admitted"},
      {"src/./a.ts", "admitted"},
      {"src//a.ts", "admitted"},
      {"src/deep/er/b.ts", "admitted"},
      {"empty.ts", "admitted"},
      {"cap.txt", "admitted"},
      {"cap1.txt", "too-large"},
      {"big.bin", "too-large"},
      {"inner-link.ts", "admitted"},
      {"abs-inner-link.ts", "admitted"},
      {"src-link/a.ts", "admitted"},
      {"self/src/a.ts", "admitted"},
      {"escape.ts", "symlink-escape"},
      {"escape-dir/x.ts", "symlink-escape"},
      {"dir", "not-file"},
      {"dir/", "not-file"},
      {"src/.", "not-file"},
      {"self", "not-file"},
      {"pipe", "not-file"},  // opened without waiting for a writer, never read
      {"src/pipe.ts", "not-file"},
      {"missing.ts", "missing"},
      {"dir/missing.ts", "missing"},
      {"no-dir/missing.ts", "missing"},
      {"dangling.ts", "missing"},
      {"src/a.ts/x", "unreadable"},
      {"loop", "unreadable"},
      {"./src/a.ts", "invalid-path"},
      {"src/../src/a.ts", "invalid-path"},
      {"", "invalid-path"},
  };
  for (uint64_t cap : {uint64_t{16}, uint64_t{0}, uint64_t{1} << 20}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(cap));
      std::string slow = describe(openWorkspaceFile(oneByOne, slowRoot, c.path, cap), cap);
      std::string fast = describe(openWorkspaceFile(real, fastRoot, c.path, cap), cap);
      EXPECT_EQ(fast, slow);
      if (cap == 16) {
        EXPECT_EQ(fast.substr(0, fast.find(' ')), c.reason);
      }
    }
  }
}

TEST_F(OpenWorkspaceFileTest, PlainFilesCostOneOpenAndNoPathQuery) {
  HookEnv env(platform::Env::system());
  WorkspaceRoot root = testing::mustResolveRoot(env, ws_.root());
  ASSERT_NE(root.handle, nullptr);
  if (!testing::systemOpensBeneathInOneStep()) GTEST_SKIP() << testing::NO_ONE_STEP_OPEN;
  env.statusCalls = 0;
  env.linkStatusCalls = 0;
  env.finalPathCalls = 0;
  const char* plain[] = {"src/a.ts", "src/deep/er/b.ts", "empty.ts", "cap1.txt", "dir", "pipe"};
  for (const char* path : plain) {
    SCOPED_TRACE(path);
    (void)describe(openWorkspaceFile(env, root, path, 16), 16);
  }
  EXPECT_EQ(env.beneathCalls.load(), static_cast<int>(std::size(plain)));
  EXPECT_EQ(env.statusCalls.load() + env.linkStatusCalls.load() + env.finalPathCalls.load() +
                env.openCalls.load(),
            0);
  // A link on the way sends the path through the checks one by one.
  EXPECT_EQ(describe(openWorkspaceFile(env, root, "src-link/a.ts", 16), 16).substr(0, 8),
            "admitted");
  EXPECT_GT(env.linkStatusCalls.load(), 0);
  EXPECT_EQ(env.openCalls.load(), 1);
}

// Changes made just before the one-step open: whatever it finds, a link to
// outside is never followed and a file that is not regular is never read.
TEST(OpenWorkspaceFileRaceTest, ChangesJustBeforeTheOneStepOpen) {
  platform::Env& real = platform::Env::system();
  struct Case {
    const char* name;
    std::function<void(TempWorkspace&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"a directory swapped for a link to outside",
       [](TempWorkspace& ws) {
         ws.remove("src");
         ws.add(tempFile("../outside-src/a.ts", "secret"));
         ws.add(tempLink("src", "../outside-src"));
       },
       "reason:symlink-escape"},
      {"the file swapped for a link to outside",
       [](TempWorkspace& ws) {
         ws.remove("src/a.ts");
         ws.add(tempFile("../outside.txt", "secret"));
         ws.add(tempLink("src/a.ts", "../../outside.txt"));
       },
       "reason:symlink-escape"},
      {"the file swapped for a link inside",
       [](TempWorkspace& ws) {
         ws.remove("src/a.ts");
         ws.add(tempFile("b.ts", "beta"));
         ws.add(tempLink("src/a.ts", "../b.ts"));
       },
       "text:beta"},
      {"the file swapped for a FIFO",
       [](TempWorkspace& ws) {
         ws.remove("src/a.ts");
         ASSERT_EQ(::mkfifo(ws.path("src/a.ts").c_str(), 0644), 0);
       },
       "reason:not-file"},
      {"the file vanished", [](TempWorkspace& ws) { ws.remove("src/a.ts"); }, "reason:missing"},
      {"the file grew past the cap",
       [](TempWorkspace& ws) { ws.add(tempFile("src/a.ts", std::string(17, 'g'))); },
       "reason:too-large"},
      {"the file grew up to the cap",
       [](TempWorkspace& ws) { ws.add(tempFile("src/a.ts", std::string(16, 'g'))); },
       "text:" + std::string(16, 'g')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws({tempFile("src/a.ts", "alpha")});
    HookEnv env(real);
    WorkspaceRoot root = testing::mustResolveRoot(env, ws.root());
    ASSERT_NE(root.handle, nullptr);
    // Once: a refused one-step open is followed by the checks one by one,
    // whose open must see the same changed tree.
    bool changed = false;
    env.beforeOpen = [&](const std::string&) {
      if (!changed) c.change(ws);
      changed = true;
    };
    Result<std::string, FileReason> text = readWorkspaceText(env, root, "src/a.ts", 16);
    EXPECT_EQ(
        text.ok() ? "text:" + text.value() : std::string("reason:") + fileReasonText(text.error()),
        c.expected);
    EXPECT_EQ(env.beneathCalls.load(), 1);
  }
}

// The root's handle is kept only when it is the canonical directory.
TEST(OpenWorkspaceFileRootTest, HandleNamesTheCanonicalRoot) {
  TempWorkspace ws({tempFile("src/a.ts", "alpha"), tempLink("../root-link", "root")});
  platform::Env& env = platform::Env::system();
  for (const std::string& rootString : {ws.root(), ws.base() + "/root-link", ws.root() + "/"}) {
    SCOPED_TRACE(rootString);
    WorkspaceRoot root = testing::mustResolveRoot(env, rootString);
    ASSERT_NE(root.handle, nullptr);
    Result<std::string, platform::OsError> handlePath =
        const_cast<platform::File&>(*root.handle).finalPath();
    ASSERT_TRUE(handlePath.ok());
    EXPECT_EQ(handlePath.value(), ws.canonicalRoot());
    EXPECT_EQ(describe(openWorkspaceFile(env, root, "src/a.ts", 16), 16).substr(0, 8), "admitted");
  }
}

// A read that stops short at the reported size ends there; one that stops
// short before it, or a stale size, still reads to the true end.
TEST(ReadCappedShortReadTest, EndsAtTheReportedSizeOnlyWhenTheBytesSayItIs) {
  TempWorkspace ws({tempFile("f", std::string(70'000, 'z')), tempFile("e", "")});
  platform::Env& env = platform::Env::system();
  struct Case {
    const char* name;
    const char* file;
    uint64_t sizeHint, cap;
    std::string expected;
  };
  const Case cases[] = {
      {"exact size", "f", 70'000, 100'000, std::string(70'000, 'z')},
      {"stale small size", "f", 1, 100'000, std::string(70'000, 'z')},
      {"stale size of zero", "f", 0, 100'000, std::string(70'000, 'z')},
      {"stale large size", "f", 90'000, 100'000, std::string(70'000, 'z')},
      {"empty file", "e", 0, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<platform::File, platform::OsError> file = env.openRead(ws.path(c.file));
    ASSERT_TRUE(file.ok());
    Result<std::string, FileReason> bytes = readCapped(file.value(), c.sizeHint, c.cap);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.value(), c.expected);
  }
}

}  // namespace
}  // namespace pelo::workspace
