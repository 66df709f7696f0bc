#include "discover/git_listing.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>

#include "discover/git_fixtures.h"
#include "support/temp_workspace.h"

namespace pelo::discover {
namespace {

using pelo::testing::TempWorkspace;
using testing::fileText;
using testing::ScopedPathPrefix;
using testing::writeFakeGit;

platform::Env& env() {
  return platform::Env::system();
}

TEST(ParseGitPathsTest, SplitsAtNulAndDropsEmptyAndInvalidPieces) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string_view> expected;
  };
  const Case cases[] = {
      {"empty output", "", {}},
      {"double NUL and no final NUL", std::string("a.ts\0\0b.ts", 10), {"a.ts", "b.ts"}},
      {"final NUL", std::string("src/a.ts\0", 9), {"src/a.ts"}},
      {"only NULs", std::string("\0\0\0", 3), {}},
      {"invalid UTF-8 piece skipped",
       std::string("a.ts\0bad\xff.ts\0c.ts\0", 18),
       {"a.ts", "c.ts"}},
      {"multi-byte names kept", std::string("\xc3\xa9t\xc3\xa9.ts\0", 9), {"\xc3\xa9t\xc3\xa9.ts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseGitPaths(c.bytes), c.expected);
  }
}

class RunGitListingTest : public ::testing::Test {
 protected:
  TempWorkspace ws_{pelo::testing::tempDir("repo")};
  std::string bin_ = ws_.base() + "/bin";
  std::string log_ = ws_.base() + "/log";
  void SetUp() override { ::mkdir(log_.c_str(), 0755); }
};

TEST_F(RunGitListingTest, RunsGitWithItsArgumentsInTheRootWithNullStreams) {
  writeFakeGit(bin_, "printf '%s\\n' \"$@\" > " + log_ +
                         "/args\n"
                         "pwd -P > " +
                         log_ +
                         "/cwd\n"
                         "readlink /proc/self/fd/0 > " +
                         log_ +
                         "/stdin\n"
                         "readlink /proc/self/fd/2 > " +
                         log_ +
                         "/stderr\n"
                         "printf 'a.ts\\0b/c.ts\\0'");
  ScopedPathPrefix path(bin_);
  Deadline deadline(env(), 10'000);
  std::string root = ws_.path("repo");
  Result<std::string, GitListingFailure> out =
      runGitListing(env(), root, UNTRACKED_LISTING_ARGS, deadline);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), std::string("a.ts\0b/c.ts\0", 12));
  EXPECT_EQ(fileText(log_ + "/args"), "ls-files\n-z\n--others\n--exclude-standard\n");
  EXPECT_EQ(fileText(log_ + "/cwd"), ws_.canonicalRoot() + "/repo\n");
  EXPECT_EQ(fileText(log_ + "/stdin"), "/dev/null\n");
  EXPECT_EQ(fileText(log_ + "/stderr"), "/dev/null\n");
  EXPECT_TRUE(testing::noChildProcesses());
}

TEST_F(RunGitListingTest, ArgumentsNeverPassThroughAShell) {
  // A root with shell syntax in its name must arrive as one working
  // directory, not be interpreted.
  std::string root = ws_.base() + "/we ird;$(touch pwned)'dir";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  writeFakeGit(bin_, "pwd -P > " + log_ + "/cwd\nprintf 'x.ts\\0'");
  ScopedPathPrefix path(bin_);
  Deadline deadline(env(), 10'000);
  Result<std::string, GitListingFailure> out =
      runGitListing(env(), root, TRACKED_LISTING_ARGS, deadline);
  ASSERT_TRUE(out.ok());
  char canonical[PATH_MAX];
  ASSERT_NE(::realpath(root.c_str(), canonical), nullptr);
  EXPECT_EQ(fileText(log_ + "/cwd"), std::string(canonical) + "\n");
  EXPECT_NE(::access((ws_.base() + "/pwned").c_str(), F_OK), 0);
}

TEST_F(RunGitListingTest, FailuresAreReportedWithoutOutput) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no git on the search path at all
    uint64_t budgetMs;
    uint64_t sleepBeforeMs;
    GitListingFailure expected;
  };
  const Case cases[] = {
      {"exits non-zero (not a working tree)", "printf 'a.ts\\0'; exit 128", 10'000, 0,
       GitListingFailure::NonZeroExit},
      {"killed by a signal", "printf 'a.ts\\0'; kill -9 $$", 10'000, 0,
       GitListingFailure::NonZeroExit},
      {"not on the search path", nullptr, 10'000, 0, GitListingFailure::NotStarted},
      {"deadline used up before the start", "touch MARKER; printf 'a.ts\\0'", 1, 5,
       GitListingFailure::NoTimeLeft},
  };
  std::string marker = log_ + "/started";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = c.script != nullptr ? c.script : "";
    if (size_t at = script.find("MARKER"); at != std::string::npos) {
      script.replace(at, 6, marker);
    }
    std::string dir = bin_ + "-" + std::to_string(&c - cases);
    if (c.script != nullptr) {
      writeFakeGit(dir, script);
    } else {
      ::mkdir(dir.c_str(), 0755);
    }
    ScopedPathPrefix path(dir, /*only=*/c.script == nullptr);
    Deadline deadline(env(), c.budgetMs);
    if (c.sleepBeforeMs > 0) env().sleepForMs(c.sleepBeforeMs);
    int descriptors = testing::openDescriptorCount();
    Result<std::string, GitListingFailure> out =
        runGitListing(env(), ws_.path("repo"), TRACKED_LISTING_ARGS, deadline);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.expected);
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
    EXPECT_TRUE(testing::noChildProcesses());
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a child was started after the deadline";
}

TEST_F(RunGitListingTest, DrainsOutputLargerThanAPipeHolds) {
  // 4 MiB: far beyond the pipe's buffer, so a child whose output were not
  // read while it runs would block until the deadline.
  writeFakeGit(bin_, "yes 0123456789abcdef0123456789abcde | head -c 4194304");
  ScopedPathPrefix path(bin_);
  Deadline deadline(env(), 20'000);
  Result<std::string, GitListingFailure> out =
      runGitListing(env(), ws_.path("repo"), TRACKED_LISTING_ARGS, deadline);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out.value().size(), 4194304u);
  EXPECT_EQ(out.value().substr(0, 35), "0123456789abcdef0123456789abcde\n012");
}

TEST_F(RunGitListingTest, TerminatesAChildThatOutlivesTheDeadlineAndAllItStarted) {
  // The script starts a grandchild that would hold the pipe open for a minute.
  writeFakeGit(bin_, "printf 'a.ts\\0'\nsleep 60 &\necho $! > " + log_ + "/pid\nwait");
  ScopedPathPrefix path(bin_);
  int descriptors = testing::openDescriptorCount();
  auto before = std::chrono::steady_clock::now();
  // Long enough for the script to have started its grandchild and written
  // the pid even on a loaded machine; far below the grandchild's minute.
  Deadline deadline(env(), 1'500);
  Result<std::string, GitListingFailure> out =
      runGitListing(env(), ws_.path("repo"), TRACKED_LISTING_ARGS, deadline);
  auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), GitListingFailure::TimedOut);
  // Not the grandchild's minute: the whole group was ended at the deadline.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(testing::noChildProcesses()) << "the child was not reaped";
  pid_t grandchild = std::stoi(fileText(log_ + "/pid"));
  // Killed with its group at the deadline: it ends without anyone's help.
  EXPECT_TRUE(testing::processEndsWithin(grandchild, 5'000)) << "the grandchild survived";
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

TEST_F(RunGitListingTest, OutputHeldOpenAfterTheChildExitsEndsAtTheDeadline) {
  // The child exits at once, but what it left behind keeps the pipe open.
  writeFakeGit(bin_, "printf 'a.ts\\0'\nsleep 60 &\necho $! > " + log_ + "/pid\nexit 0");
  ScopedPathPrefix path(bin_);
  int descriptors = testing::openDescriptorCount();
  auto before = std::chrono::steady_clock::now();
  // Long enough for the script to have started its grandchild and written
  // the pid even on a loaded machine; far below the grandchild's minute.
  Deadline deadline(env(), 1'500);
  Result<std::string, GitListingFailure> out =
      runGitListing(env(), ws_.path("repo"), TRACKED_LISTING_ARGS, deadline);
  auto took = std::chrono::steady_clock::now() - before;
  pid_t straggler = std::stoi(fileText(log_ + "/pid"));
  ::kill(straggler, SIGKILL);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), GitListingFailure::TimedOut);
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(testing::noChildProcesses());
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace pelo::discover
