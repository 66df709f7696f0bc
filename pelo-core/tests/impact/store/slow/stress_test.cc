// Several processes commit one project in a loop on one state directory
// while another loads it; nothing committed may be lost, no load may find a
// damaged state, and nothing may be left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "base/sha256.h"
#include "impact/store/load.h"
#include "impact/store/store_test_util.h"
#include "support/temp_workspace.h"

namespace pelo::impact::store {
namespace {

using pelo::testing::tempFile;
using pelo::testing::TempWorkspace;

// Every final segment file holds the bytes its name promises.
void expectSegmentsMatchTheirNames(const std::string& stateDir) {
  for (const std::string& name : dirNames(segmentsDir(stateDir))) {
    if (!name.ends_with(".json")) continue;
    EXPECT_EQ(sha256Hex(fileText(segmentsDir(stateDir) + "/" + name)) + ".json", name);
  }
}

TEST(StoreStressTest, ConcurrentCommittersAndALoader) {
  constexpr int WRITERS = 4;
  constexpr int LOOPS = 40;
  TempWorkspace ws;
  const std::string stateDir = ws.path("state");
  const std::string stopFile = ws.path("stop");

  std::optional<platform::Child> loader = startDriver({"load", stateDir, "web", stopFile});
  ASSERT_TRUE(loader.has_value());
  std::vector<platform::Child> writers;
  for (int w = 0; w < WRITERS; ++w) {
    // Every third loop all writers commit the same entries, so segments are
    // also found already published; half of them collect garbage as well.
    std::vector<std::string> args{"commit",  stateDir, "web",      std::to_string(LOOPS),
                                  "--files", "20",     "--shared", "3"};
    if (w % 2 == 0) args.push_back("--gc");
    std::optional<platform::Child> child = startDriver(args);
    ASSERT_TRUE(child.has_value());
    writers.push_back(std::move(*child));
  }

  std::vector<uint64_t> committedRevisions;
  int superseded = 0;
  int locked = 0;
  for (platform::Child& writer : writers) {
    ProgramRun run = finishProgram(writer);
    EXPECT_EQ(run.exitCode, 0);
    std::vector<std::string> lines = outputLines(run.out);
    EXPECT_EQ(lines.size(), static_cast<size_t>(LOOPS));
    for (const std::string& line : lines) {
      if (line.rfind("committed ", 0) == 0) {
        committedRevisions.push_back(std::stoull(line.substr(10)));
      } else if (line == "superseded") {
        ++superseded;
      } else if (line == "locked") {
        ++locked;
      } else {
        ADD_FAILURE() << "unexpected outcome: " << line;
      }
    }
  }
  ws.add(tempFile("stop"));
  ProgramRun loads = finishProgram(*loader);
  EXPECT_EQ(loads.exitCode, 0);
  std::vector<std::string> loadLines = outputLines(loads.out);
  ASSERT_FALSE(loadLines.empty());
  EXPECT_NE(loadLines[0].find(" bad 0"), std::string::npos) << loads.out;

  // Each revision was committed exactly once, and the last one is on disk.
  std::sort(committedRevisions.begin(), committedRevisions.end());
  std::vector<uint64_t> expected(committedRevisions.size());
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(committedRevisions, expected);
  LoadedState final = loadProjectState(realEnv(), stateDir, "web", "", "");
  EXPECT_FALSE(final.coldReason.has_value());
  EXPECT_EQ(final.entries.size(), 20u);
  EXPECT_EQ(final.baseRevision, committedRevisions.size());

  for (const std::string& name : dirNames(cacheDir(stateDir))) {
    EXPECT_FALSE(name.ends_with(".lock")) << name;
    EXPECT_EQ(name.find(".reclaim."), std::string::npos) << name;
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
  expectSegmentsMatchTheirNames(stateDir);
  RecordProperty("committed", static_cast<int>(committedRevisions.size()));
  RecordProperty("superseded", superseded);
  RecordProperty("locked", locked);
  RecordProperty("loads", loadLines[0]);
}

}  // namespace
}  // namespace pelo::impact::store
