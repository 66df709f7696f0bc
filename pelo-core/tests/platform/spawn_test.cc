// Env::spawn's choice of program and of the child's environment, with small
// shell scripts as the programs. Changes this process's PATH and environment
// while a test runs, so the tests here stay on one thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/temp_workspace.h"

namespace pelo::platform {
namespace {

using pelo::testing::tempDir;
using pelo::testing::TempWorkspace;

// Sets (or, with nullopt, removes) one variable of this process for the
// lifetime of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value.has_value()) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), mode);
}

// Runs the child to its end: what it wrote to standard output.
std::string outputOf(Child& child) {
  std::string out;
  char buffer[4096];
  for (;;) {
    Result<size_t, OsError> n = child.output().read(buffer, sizeof buffer);
    if (!n.ok() || n.value() == 0) break;
    out.append(buffer, n.value());
  }
  while (!child.pollExited().has_value())
    Env::system().sleepForMs(1);
  return out;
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

TEST(SpawnEnvironmentTest, RemovedVariablesAreWithheldByExactName) {
  TempWorkspace ws;
  writeScript(ws.path("printenv"), "env");
  ScopedVariable a("PELO_SPAWN_A", "1");
  ScopedVariable ab("PELO_SPAWN_AB", "2");
  ScopedVariable b("PELO_SPAWN_B", "3");
  struct Case {
    const char* name;
    std::vector<std::string> removed;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"nothing removed", {}, {"PELO_SPAWN_A=1", "PELO_SPAWN_AB=2", "PELO_SPAWN_B=3"}, {}},
      {"one removed, a longer name kept",
       {"PELO_SPAWN_A"},
       {"PELO_SPAWN_AB=2", "PELO_SPAWN_B=3"},
       {"PELO_SPAWN_A="}},
      {"two removed, one of them unset",
       {"PELO_SPAWN_AB", "PELO_SPAWN_B", "PELO_SPAWN_UNSET"},
       {"PELO_SPAWN_A=1"},
       {"PELO_SPAWN_AB=", "PELO_SPAWN_B="}},
      {"a prefix removes nothing", {"PELO_SPAWN"}, {"PELO_SPAWN_A=1", "PELO_SPAWN_B=3"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.program = ws.path("printenv");
    options.removedVariables = c.removed;
    Result<Child, OsError> child = Env::system().spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text;
    std::string seen = "\n" + outputOf(child.value());
    for (const std::string& entry : c.present) {
      EXPECT_NE(seen.find("\n" + entry + "\n"), std::string::npos) << entry;
    }
    for (const std::string& entry : c.absent) {
      EXPECT_EQ(seen.find("\n" + entry), std::string::npos) << entry;
    }
    EXPECT_NE(seen.find("\nPATH="), std::string::npos) << "the rest is inherited";
  }
}

}  // namespace
}  // namespace pelo::platform
