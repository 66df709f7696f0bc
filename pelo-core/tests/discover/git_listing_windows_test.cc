// The git listing on Windows, where git is a program found through PATH and
// PATHEXT: a fake git.exe (fake_git_windows.cc) copied into a directory of
// the test's own, told what to do by the mode.txt beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "discover/deadline.h"
#include "discover/git_listing.h"
#include "support/temp_workspace.h"

namespace pelo::discover {
namespace {

using pelo::testing::TempWorkspace;

platform::Env& env() { return platform::Env::system(); }

// Reads the bytes as UTF-8, not in the process's code page, and turns each '/' into '\\':
// "C:/t/bin" becomes "C:\\t\\bin".
std::filesystem::path fsPath(const std::string& path) {
  return std::filesystem::u8path(path).make_preferred();
}

std::wstring wide(const std::string& path) { return fsPath(path).wstring(); }

// Sets an environment variable for the test's lifetime.
class ScopedVariable {
 public:
  // A `value` of nullopt passes a null pointer to SetEnvironmentVariableW, which removes the
  // variable.
  ScopedVariable(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    // Windows limits a variable to 32,767 characters, so any value fits with its terminator.
    wchar_t buffer[32768];
    DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
    // For a missing variable the length is zero; `old_` then stays without a value and the
    // destructor removes the name again.
    if (n > 0) old_ = std::wstring(buffer, n);
    ::SetEnvironmentVariableW(name, value.has_value() ? value->c_str() : nullptr);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_.has_value() ? old_->c_str() : nullptr); }
  // A copy would restore the old value a second time, at the end of its own lifetime.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

const std::vector<std::string_view> TRACKED = {"ls-files", "-z"};

// SetUp installs the fake as git.exe, setMode() chooses its behaviour and list() runs it. The fake
// reads its mode when it starts, so setMode() has to come before the run it is meant for.
class GitListingWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an error code these calls report failure instead of throwing, and a fatal assertion
    // here keeps the test body from running.
    std::error_code ec;
    std::filesystem::create_directories(fsPath(bin_), ec);
    ASSERT_FALSE(ec) << bin_;
    std::filesystem::copy_file(fsPath(PELO_FAKE_GIT), fsPath(bin_ + "/git.exe"), ec);
    ASSERT_FALSE(ec) << "copying " << PELO_FAKE_GIT;
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next run. Opening it truncates, so each call replaces the previous mode.
  void setMode(const std::string& mode) { std::ofstream(fsPath(bin_ + "/mode.txt")) << mode; }
  // PATH as the one directory `dirs` (in Windows form, ';'-separated).
  std::wstring pathOf(const std::vector<std::string>& dirs) {
    std::wstring path;
    for (const std::string& d : dirs) {
      if (!path.empty()) path += L';';
      path += wide(d);
    }
    return path;
  }
  // Each call starts a fresh budget, so time spent in an earlier run does not count against this
  // one.
  Result<std::string, GitListingFailure> list(uint64_t budgetMs = 60'000) {
    Deadline deadline(env(), budgetMs);
    return runGitListing(env(), ws_.path("repo"), TRACKED, deadline);
  }

  // Must stay declared before `bin_`, whose initializer calls base().
  TempWorkspace ws_{pelo::testing::tempDir("repo")};
  std::string bin_ = ws_.base() + "/bin";
};

TEST_F(GitListingWindowsTest, FindsGitExeThroughAbsolutePathEntriesOnly) {
  std::string batOnly = ws_.base() + "/scripts";
  std::filesystem::create_directories(fsPath(batOnly));
  std::ofstream(fsPath(batOnly + "/git.bat")) << "@echo off\r\n";
  setMode("args");
  struct Case {
    const char* name;
    std::wstring path;
    bool found;
  };
  // For the drive-relative case, substr(0, 2) keeps just the drive: "C:\\t\\bin" gives "C:bin",
  // which Windows resolves against the current directory of that drive.
  const Case cases[] = {
      {"absolute entry", pathOf({bin_}), true},
      {"quoted absolute entry", L"\"" + wide(bin_) + L"\"", true},
      {"a directory with only git.bat first: scripts are not programs",
       pathOf({batOnly, bin_}), true},
      {"only git.bat", pathOf({batOnly}), false},
      // Relative entries would name a directory inside the working
      // directory, which the request chooses.
      {"relative entry", L"bin", false},
      {"drive-relative entry", wide(bin_).substr(0, 2) + L"bin", false},
      {"empty PATH", L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole PATH, so a real git installed on the machine cannot satisfy a case; the
    // old value returns at the end of each pass.
    ScopedVariable path(L"PATH", c.path);
    Result<std::string, GitListingFailure> out = list();
    if (c.found) {
      ASSERT_TRUE(out.ok());
      // 8 + 1 + 2 + 1 = 12 bytes; without the length the string would stop at the first NUL.
      EXPECT_EQ(out.value(), std::string("ls-files\0-z\0", 12));
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), GitListingFailure::NotStarted);
    }
  }
}

TEST_F(GitListingWindowsTest, RunsInTheRootWithNullStreams) {
  ScopedVariable path(L"PATH", pathOf({bin_}));
  setMode("cwd");
  Result<std::string, GitListingFailure> cwd = list();
  ASSERT_TRUE(cwd.ok());
  std::string expected = ws_.path("repo");
  // The fake reports its directory with backslashes, and the comparison is exact.
  for (char& c : expected) {
    if (c == '/') c = '\\';
  }
  EXPECT_EQ(cwd.value(), expected);
  // Standard input is the null device (nothing to read), standard error
  // too (writes succeed and go nowhere).
  setMode("streams");
  // The fake reads its input to the end before it answers, so an input left open would show up as
  // a timeout.
  Result<std::string, GitListingFailure> streams = list();
  ASSERT_TRUE(streams.ok());
  EXPECT_EQ(streams.value(), "stdin:\nstderr:writable\n");
}

// Windows hands a child one command line that it splits itself. "sp ace\\" needs quotes for its
// space, and its final backslash must then be doubled or it would escape the closing quote; an
// empty argument vanishes unless written as a pair of quotes.
TEST_F(GitListingWindowsTest, ArgumentsSurviveTheCommandLine) {
  ScopedVariable path(L"PATH", pathOf({bin_}));
  setMode("args");
  // Each argument must come back as one, whatever quoting it needs.
  const std::vector<std::string> args = {
      "plain",        "with space",   "",           "quote\"inside", "trailing\\",
      "back\\\\slash", "sp ace\\",     "\\\"",       "tab\there",     "x\\\"y z",
      "\xc3\xa9t\xc3\xa9",
  };
  // The views point into `args`, which must stay unchanged until the run is over.
  std::vector<std::string_view> views(args.begin(), args.end());
  Deadline deadline(env(), 60'000);
  Result<std::string, GitListingFailure> out =
      runGitListing(env(), ws_.path("repo"), views, deadline);
  ASSERT_TRUE(out.ok());
  std::string expected;
  // The NUL after each argument makes boundaries visible: the empty argument appears as two NULs
  // in a row.
  for (const std::string& a : args) expected += a + std::string(1, '\0');
  EXPECT_EQ(out.value(), expected);
}

TEST_F(GitListingWindowsTest, GitLocationVariablesAreRemovedWhateverTheirCase) {
  ScopedVariable path(L"PATH", pathOf({bin_}));
  ScopedVariable gitDir(L"GIT_DIR", L"C:\\elsewhere");
  // Set in lower case and queried in upper case below, because Windows matches variable names
  // without regard to case.
  ScopedVariable workTree(L"git_work_tree", L"C:\\elsewhere");
  // The control: a filter that dropped the whole environment would fail on this one.
  ScopedVariable kept(L"PELO_KEPT", L"kept");
  struct Case {
    const char* variable;
    const char* expected;
  };
  const Case cases[] = {
      {"GIT_DIR", "<unset>"},
      {"git_dir", "<unset>"},
      {"GIT_WORK_TREE", "<unset>"},
      {"PELO_KEPT", "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    setMode(std::string("env ") + c.variable);
    Result<std::string, GitListingFailure> out = list();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value(), c.expected);
  }
}

TEST_F(GitListingWindowsTest, ListingAndFailures) {
  ScopedVariable path(L"PATH", pathOf({bin_}));
  std::string payload = ws_.base() + "/payload";
  // 4 + 2 + 4 = 10 bytes: the doubled NUL yields an empty piece to drop, and the last name has no
  // NUL after it.
  std::ofstream(fsPath(payload), std::ios::binary) << std::string("a.ts\0\0b.ts", 10);
  setMode("list " + fsPath(payload).string());
  Result<std::string, GitListingFailure> out = list();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(parseGitPaths(out.value()), (std::vector<std::string_view>{"a.ts", "b.ts"}));

  // The fake writes some output before it exits with 128; the result must still be an error.
  setMode("fail");
  out = list();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), GitListingFailure::NonZeroExit);

  setMode("hang");
  // The fake never exits in this mode, so only the deadline can end the call.
  out = list(300);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), GitListingFailure::TimedOut);
}

// Uses GitListing directly, since the listing has to be abandoned while git is still running,
// which a call to runGitListing() gives no chance to do.
TEST_F(GitListingWindowsTest, TerminationEndsWhatGitStarted) {
  ScopedVariable path(L"PATH", pathOf({bin_}));
  std::string marker = ws_.base() + "/grandchild.pid";
  setMode("hang-tree " + fsPath(marker).string());
  DWORD pid = 0;
  {
    // Ten minutes, well beyond the roughly 60 seconds of polling below (6000 times 10 ms), so that
    // leaving the scope ends git and not the deadline.
    Deadline deadline(env(), 600'000);
    GitListing listing(env(), ws_.path("repo"), TRACKED, deadline);
    // The grandchild names itself once it runs; bounded, never a timing claim.
    for (int i = 0; i < 6000 && pid == 0; ++i) {
      // Until the marker exists and holds a number, `pid` stays 0 and the loop tries again.
      std::ifstream(fsPath(marker)) >> pid;
      if (pid == 0) env().sleepForMs(10);
    }
    ASSERT_NE(pid, 0u) << "the grandchild never started";
    // Leaving the scope abandons the listing, which terminates git.
  }
  // SYNCHRONIZE is the one right that waiting needs.
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (grandchild == nullptr) return;  // already gone, and its id released
  // A process handle is signalled once the process has ended; the wait allows for an end that
  // comes a little after the termination.
  EXPECT_EQ(::WaitForSingleObject(grandchild, 60'000), WAIT_OBJECT_0)
      << "the grandchild survived its git";
  ::CloseHandle(grandchild);
}

}  // namespace
}  // namespace pelo::discover
