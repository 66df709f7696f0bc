// What Env::spawn does the POSIX way: finding a program on the search path
// (small shell scripts as the programs), and the signals a child gets back.
// Changes this process's PATH while a test runs, so the tests here stay on
// one thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/platform_test_util.h"
#include "platform/stdio.h"
#include "support/scoped_variable.h"
#include "support/temp_workspace.h"

namespace pelo::platform {
namespace {

using pelo::testing::ScopedVariable;
using pelo::testing::tempDir;
using pelo::testing::TempWorkspace;

void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), mode);
}

// Directories beside a working directory: each holds a "probe" of its own
// kind. "work" (the child's working directory) and "work/bin" hold probes
// that must never run.
class SpawnLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"first", "second", "noexec", "dirnamed", "work/bin"}) {
      ws_.add(tempDir(dir));
    }
    writeScript(ws_.path("first/probe"), "echo first");
    writeScript(ws_.path("second/probe"), "echo second");
    writeScript(ws_.path("noexec/probe"), "echo noexec", 0644);
    ws_.add(tempDir("dirnamed/probe"));
    writeScript(ws_.path("work/probe"), "echo work");
    writeScript(ws_.path("work/bin/probe"), "echo work-bin");
  }

  std::string dir(const char* name) const { return ws_.path(name); }

  Result<Child, OsError> spawnProbe(const std::string& program = "probe") {
    SpawnOptions options;
    options.program = program;
    options.workingDirectory = ws_.path("work");
    return Env::system().spawn(options);
  }

  TempWorkspace ws_;
};

TEST_F(SpawnLookupTest, ANameIsFoundInTheFirstAbsoluteDirectoryHoldingAnExecutableFile) {
  struct Case {
    const char* name;
    std::string searchPath;
    const char* ran;  // the probe that printed, or "not found" (spawn failed so)
  };
  const Case cases[] = {
      {"first of two", dir("first") + ":" + dir("second"), "first"},
      {"order decides", dir("second") + ":" + dir("first"), "second"},
      {"dot skipped", ".:" + dir("first"), "first"},
      {"empty entry skipped", ":" + dir("first"), "first"},
      {"trailing empty entry skipped", dir("dirnamed") + ":", "not found"},
      {"relative directory skipped", "bin:" + dir("first"), "first"},
      {"not executable skipped", dir("noexec") + ":" + dir("second"), "second"},
      {"a directory of that name skipped", dir("dirnamed") + ":" + dir("first"), "first"},
      {"only relative entries", ".:bin::work/bin", "not found"},
      {"empty search path", "", "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable path("PATH", c.searchPath);
    Result<Child, OsError> child = spawnProbe();
    std::string outcome = child.ok()                 ? outputOf(child.value())
                          : child.error().notFound() ? "not found\n"
                                                     : "error " + child.error().text + "\n";
    EXPECT_EQ(outcome, std::string(c.ran) + "\n");
  }
}

TEST_F(SpawnLookupTest, APathWithASlashIsUsedAsGiven) {
  ScopedVariable path("PATH", "");
  Result<Child, OsError> child = spawnProbe(dir("second") + "/probe");
  ASSERT_TRUE(child.ok()) << child.error().text;
  EXPECT_EQ(outputOf(child.value()), "second\n");
}

TEST(WriteSignalsTest, IgnoredHereAndDefaultInChildren) {
  // A child that writes past its file-size limit must be stopped by the
  // signal as usual, although this process ignores it.
  ignoreWriteSignals();
  TempWorkspace ws;
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "ulimit -f 0; echo x > '" + ws.path("out") + "'"};
  Result<Child, OsError> child = Env::system().spawn(options);
  ASSERT_TRUE(child.ok());
  (void)outputOf(child.value());
  EXPECT_EQ(child->pollExited(), 128 + SIGXFSZ);
}

}  // namespace
}  // namespace pelo::platform
