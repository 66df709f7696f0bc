// Env::spawn with spawn_child (a small program in standard C++) as the child:
// arguments, working directory, environment, standard streams, exit codes
// and termination, the same on every system. Changes this process's
// environment while a test runs, so the tests here stay on one thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/platform_test_util.h"
#include "support/scoped_variable.h"
#include "support/target_command.h"
#include "support/temp_workspace.h"

namespace pelo::platform {
namespace {

using pelo::testing::ScopedVariable;
using pelo::testing::tempDir;
using pelo::testing::TempWorkspace;

// Under emulation in a cross build, the emulator runs the child.
SpawnOptions childRunning(const std::vector<std::string>& args) {
  return testing::targetSpawnOptions(PELO_SPAWN_CHILD, args);
}

// The lines the child printed, without their line ends.
std::vector<std::string> linesOf(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Spawns the child, runs it to its end, and gives its lines.
std::vector<std::string> runChild(const SpawnOptions& options) {
  Result<Child, OsError> child = Env::system().spawn(options);
  EXPECT_TRUE(child.ok()) << child.error().text;
  if (!child.ok()) return {};
  std::vector<std::string> lines = linesOf(outputOf(child.value()));
  EXPECT_EQ(child->pollExited(), 0);
  return lines;
}

TEST(SpawnTest, ArgumentsArriveAsGivenWithoutAShell) {
  const std::vector<std::string> args = {
      "plain", "two words", "", "$HOME", "a\"quoted\"b", "back\\slash", "*", "semi;colon", "é"};
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), args.begin(), args.end());
  EXPECT_EQ(runChild(childRunning(command)), args);
}

TEST(SpawnTest, TheChildStartsInItsWorkingDirectoryAndOursStays) {
  TempWorkspace ws({tempDir("work")});
  const std::filesystem::path ours = std::filesystem::current_path();
  SpawnOptions options = childRunning({"cwd"});
  options.workingDirectory = ws.path("work");
  std::vector<std::string> lines = runChild(options);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::filesystem::equivalent(lines[0], ws.path("work"))) << lines[0];
  EXPECT_EQ(std::filesystem::current_path(), ours);

  // Without one it starts in ours.
  lines = runChild(childRunning({"cwd"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::filesystem::equivalent(lines[0], ours)) << lines[0];

  // A working directory that does not exist: no child, rather than one
  // running somewhere else.
  options.workingDirectory = ws.path("missing");
  Result<Child, OsError> refused = Env::system().spawn(options);
  if (testing::underEmulation() && refused.ok()) {
    // The child ended without running the program all the same.
    EXPECT_EQ(outputOf(refused.value()), "");
    EXPECT_NE(refused->pollExited(), 0);
    GTEST_SKIP() << "under qemu-user, posix_spawn is a plain fork, which cannot report the "
                    "child's failed change of directory to the parent";
  }
  EXPECT_FALSE(refused.ok());
}

TEST(SpawnTest, RemovedVariablesAreWithheldByExactName) {
  ScopedVariable a("PELO_SPAWN_A", "1");
  ScopedVariable ab("PELO_SPAWN_AB", "2");
  ScopedVariable b("PELO_SPAWN_B", "3 with spaces=and equals");
  ScopedVariable unset("PELO_SPAWN_UNSET", std::nullopt);
  struct Case {
    const char* name;
    std::vector<std::string> removed;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"nothing removed",
       {},
       {"PELO_SPAWN_A=1", "PELO_SPAWN_AB=2", "PELO_SPAWN_B=3 with spaces=and equals",
        "PELO_SPAWN_UNSET unset"}},
      {"one removed, a longer name kept",
       {"PELO_SPAWN_A"},
       {"PELO_SPAWN_A unset", "PELO_SPAWN_AB=2", "PELO_SPAWN_B=3 with spaces=and equals",
        "PELO_SPAWN_UNSET unset"}},
      {"two removed, one of them unset",
       {"PELO_SPAWN_AB", "PELO_SPAWN_B", "PELO_SPAWN_UNSET"},
       {"PELO_SPAWN_A=1", "PELO_SPAWN_AB unset", "PELO_SPAWN_B unset", "PELO_SPAWN_UNSET unset"}},
      {"a prefix removes nothing",
       {"PELO_SPAWN"},
       {"PELO_SPAWN_A=1", "PELO_SPAWN_AB=2", "PELO_SPAWN_B=3 with spaces=and equals",
        "PELO_SPAWN_UNSET unset"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options =
        childRunning({"env", "PELO_SPAWN_A", "PELO_SPAWN_AB", "PELO_SPAWN_B", "PELO_SPAWN_UNSET"});
    options.removedVariables = c.removed;
    EXPECT_EQ(runChild(options), c.seen);
  }
  // The rest is inherited unchanged.
  std::optional<std::string> path = Env::system().getEnv("PATH");
  ASSERT_TRUE(path.has_value());
  SpawnOptions options = childRunning({"env", "PATH"});
  options.removedVariables = {"PELO_SPAWN_A"};
  EXPECT_EQ(runChild(options), std::vector<std::string>{"PATH=" + *path});
}

TEST(SpawnTest, StandardInputIsEmptyAndErrorsStayOutOfTheOutput) {
  EXPECT_EQ(runChild(childRunning({"streams"})), std::vector<std::string>{"stdin 0"});
}

TEST(SpawnTest, OutputIsReadWholeAndTheExitCodeKept) {
  struct Case {
    std::vector<std::string> args;
    size_t outputBytes;
    int exitCode;
  };
  const Case cases[] = {
      {{"bytes", "0"}, 0, 0},
      {{"bytes", "1"}, 1, 0},
      // Far more than a pipe holds: the child waits for each read.
      {{"bytes", "3000000"}, 3'000'000, 0},
      {{"exit", "3"}, 0, 3},
      {{"exit", "0"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result<Child, OsError> child = Env::system().spawn(childRunning(c.args));
    ASSERT_TRUE(child.ok()) << child.error().text;
    std::string output = outputOf(child.value());
    EXPECT_EQ(output.size(), c.outputBytes);
    EXPECT_EQ(output.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(child->pollExited(), c.exitCode);
  }
}

TEST(SpawnTest, TerminateEndsAChildThatWouldRunForever) {
  Result<Child, OsError> child = Env::system().spawn(childRunning({"forever"}));
  ASSERT_TRUE(child.ok()) << child.error().text;
  EXPECT_EQ(child->pollExited(), std::nullopt);
  child->terminate();
  std::optional<int> code = child->pollExited();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  // Nothing holds the pipe any longer: reading ends.
  EXPECT_EQ(readAll(child->output()), "");
}

TEST(SpawnTest, AProgramFoundNowhereIsNotFound) {
  SpawnOptions options;
  options.program = "pelo-spawn-test-no-such-program";
  Result<Child, OsError> child = Env::system().spawn(options);
  ASSERT_FALSE(child.ok());
  EXPECT_TRUE(child.error().notFound()) << child.error().text;
}

}  // namespace
}  // namespace pelo::platform
