// A process that runs out of memory still answers: one JSON error line in
// the request's protocol, exit status 2, nothing on standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "support/result_lines.h"
#include "support/run_pelo.h"
#include "support/temp_workspace.h"

namespace pelo::native {
namespace {

using testing::PeloOptions;
using testing::PeloRun;
using testing::runPelo;
using testing::tempFile;
using testing::TempWorkspace;

TEST(LastResortTest, AnAllocationFailureIsAnsweredInTheRequestsProtocol) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers reserve terabytes of address space for their shadow
  // memory before main: under an address-space limit they cannot start.
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizer's shadow memory";
#endif
  // A graph file of 4 GiB (sparse: nothing on disk) must be read whole, which
  // a 1 GiB address space cannot hold.
  TempWorkspace ws({tempFile("src/a.ts", "a"), tempFile("../edges.json")});
  ASSERT_EQ(::truncate((ws.base() + "/edges.json").c_str(), off_t{4} << 30), 0);
  JsonObject impact;
  impact.set("root", ws.root());
  impact.set("projectId", "web");
  impact.set("stateDir", ws.base() + "/state");
  impact.set("edgesPath", ws.base() + "/edges.json");

  JsonObject protocol1 = impact;
  protocol1.set("op", "impact");
  JsonObject protocol2 = testing::protocol2Request("impact", impact);
  struct Case {
    const char* name;
    JsonObject request;
    std::string expected;
  };
  const Case cases[] = {
      {"protocol 1", protocol1,
       R"({"error":{"code":"io","message":"out of memory"},"ok":false,"protocol":1})"},
      {"protocol 2", protocol2,
       R"({"candidateId":"c1","error":{"code":"startup","message":"out of memory"},"ok":false,)"
       R"("payload":null,"projectId":null,"requestId":"r1","snapshotId":null,)"
       R"("status":"infra-failure","type":"result","v":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeloOptions options;
    options.shellPrelude = "ulimit -v 1048576";
    PeloRun run = runPelo(toJson(JsonValue(c.request)) + "\n", options);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 2);
    std::vector<std::string> lines = run.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.expected);
    // Nothing but the progress line may precede it.
    EXPECT_LE(lines.size(), 2u) << run.out;
  }
}

}  // namespace
}  // namespace pelo::native
