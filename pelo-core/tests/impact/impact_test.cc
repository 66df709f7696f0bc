/*
 * Drives runImpact against a temporary workspace and checks the JSON it returns: the error for bad
 * input, the node limit, and what a commit that fails or loses a race leaves in the result. The
 * fixture builds one valid request; a test alters its copy, passes it to run, and reads the result
 * beside the progress events kept from that run. The two commit tests need a successful run first,
 * because they check how the second run treats the state left at revision 1. Faults and races come
 * from a FaultEnv wrapped around the system environment.
 */
#include "impact/impact.h"

#include <gtest/gtest.h>

#include "impact/impact_fixtures.h"
#include "impact/store/commit.h"
#include "impact/store/formats.h"
#include "support/fault_env.h"
#include "support/one_step_open.h"
#include "support/temp_workspace.h"

namespace pelo::impact {
namespace {

using pelo::testing::EnvCall;
using pelo::testing::FaultEnv;
using pelo::testing::tempFile;
using pelo::testing::TempWorkspace;

// A missing member and an empty array both give an empty list, so a check for emptiness does not
// tell them apart.
std::vector<std::string> strings(const JsonValue* array) {
  std::vector<std::string> out;
  if (array == nullptr) return out;
  for (const JsonValue& v : array->asArray())
    out.push_back(v.asString());
  return out;
}

// Joins code and message with one space. When there is no error the whole result comes back
// instead, so a failed comparison shows what the run did return.
std::string errorOf(const JsonValue& result) {
  const JsonValue* error = result.get("error");
  if (error == nullptr) return "no error: " + toJson(result);
  return error->get("code")->asString() + " " + error->get("message")->asString();
}

class RunImpactTest : public ::testing::Test {
 protected:
  RunImpactTest()
      : ws_{tempFile("src/util.ts", "u"),
            tempFile("src/a.ts", "a"),
            tempFile("a.test.ts", "t"),
            tempFile("b.test.ts", "b"),
            tempFile("edges.json", R"([["src/a.ts","./util"]])"),
            tempFile("bad.json", "[[\"a\" \"b\"]]")} {}

  ImpactRequest request() const {
    ImpactRequest r;
    r.root = ws_.root();
    r.projectId = "web";
    r.stateDir = ws_.base() + "/state";
    r.edges = std::vector<Edge>{{"src/a.ts", "./util", std::nullopt, false},
                                {"a.test.ts", "./src/a", std::nullopt, false}};
    r.testsMap = std::vector<TestsEntry>{{"src/util.ts", {"b.test.ts"}}};
    r.files = {"src/util.ts"};
    return r;
  }

  // The context is new for each call and lastEvents_ is overwritten, so the events must be looked
  // at before the next run.
  JsonValue run(const ImpactRequest& r, platform::Env& env) {
    testing::TestContext t;
    JsonValue result = runImpact(r, t.context, env);
    lastEvents_ = t.sink.events();
    return result;
  }
  JsonValue run(const ImpactRequest& r) { return run(r, platform::Env::system()); }

  TempWorkspace ws_;
  std::vector<std::string> lastEvents_;
};

// Where a case breaks two inputs at once, the expected message shows which of them is checked
// first.
TEST_F(RunImpactTest, ValidationInOrder) {
  struct Case {
    const char* name;
    std::function<void(ImpactRequest&)> change;
    std::string expected;  // the error, or "ok"
  };
  const std::string edges = ws_.path("edges.json");
  const std::string bad = ws_.path("bad.json");
  const std::string absent = ws_.path("absent.json");
  const Case cases[] = {
      {"projectId before the root",
       [](ImpactRequest& r) {
         r.projectId = "web/app";
         r.root = "/nonexistent/root";
       },
       "bad-request projectId must match [A-Za-z0-9._-]+"},
      {"empty projectId", [](ImpactRequest& r) { r.projectId = ""; },
       "bad-request projectId must match [A-Za-z0-9._-]+"},
      {"root", [](ImpactRequest& r) { r.root = "/nonexistent/root"; },
       "root-unavailable cannot resolve root: /nonexistent/root"},
      {"inline edges win over a file that does not exist",
       [&](ImpactRequest& r) { r.edgesPath = absent; }, "ok"},
      {"edges from a file",
       [&](ImpactRequest& r) {
         // Inline edges win over edgesPath, so they have to be cleared before the file is read at
         // all.
         r.edges.reset();
         r.edgesPath = edges;
       },
       "ok"},
      {"unreadable edges file",
       [&](ImpactRequest& r) {
         r.edges.reset();
         r.edgesPath = absent;
       },
       // The system's own words for a missing file.
       "graph " + absent + ": " + platform::Env::system().status(absent).error().text},
      {"edges file before the test-map file",
       [&](ImpactRequest& r) {
         r.edges.reset();
         // The comma missing from bad.json is noticed at the opening quote of "b": the brackets
         // and "a" fill columns 1 to 5, the space is 6, the quote 7.
         r.edgesPath = bad;
         r.testsMap.reset();
         r.testsMapPath = absent;
       },
       "graph " + bad + ": expected `,` or `]` at line 1 column 7"},
      {"test-map file that holds edges",
       [&](ImpactRequest& r) {
         // The file is valid JSON, but its pair has the string "./util" where a test-map entry
         // needs a list of tests.
         r.testsMap.reset();
         r.testsMapPath = edges;
       },
       "graph " + edges + ": invalid type: string \"./util\", expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImpactRequest r = request();
    // Without persistence no case can see state left by the one before it.
    r.persist = false;
    c.change(r);
    JsonValue result = run(r);
    if (c.expected == "ok") {
      EXPECT_TRUE(result.memberIsTrue("ok")) << toJson(result);
    } else {
      EXPECT_EQ(errorOf(result), c.expected);
      // A rejected request ends before hashing, so not even the progress event was sent.
      EXPECT_TRUE(lastEvents_.empty());
    }
  }
}

TEST_F(RunImpactTest, NodeLimitIsCheckedBeforeAnythingIsHashedOrWritten) {
  ImpactRequest r = request();
  r.edges.reset();
  r.testsMap.reset();
  r.files.clear();
  // These paths fill the limit exactly. None of them exists on disk, which is no error.
  for (size_t i = 0; i < MAX_NODES; ++i)
    r.files.push_back("n/" + std::to_string(i));
  r.changed = {"n/0", "n/1"};  // the same paths again: a set counts them once
  r.persist = false;
  JsonValue accepted = run(r);
  EXPECT_TRUE(accepted.memberIsTrue("ok")) << errorOf(accepted);
  EXPECT_EQ(lastEvents_,
            std::vector<std::string>{R"({"phase":"hash","total":400000,"type":"progress"})"});

  r.changed.push_back("n/extra");
  // The accepted run had persistence off and left no state directory. With it on, the directory's
  // absence below shows that the limit stopped the run before any write.
  r.persist = true;
  EXPECT_EQ(errorOf(run(r)), "payload-too-large too many nodes: 400001 > 400000");
  EXPECT_TRUE(lastEvents_.empty());
  EXPECT_FALSE(platform::Env::system().status(r.stateDir).ok());
}

TEST_F(RunImpactTest, FailedCommitIsReportedAsAReasonNotAnError) {
  ImpactRequest r = request();
  ASSERT_EQ(run(r).get("commit")->asString(), "committed");

  FaultEnv env(platform::Env::system());
  env.failAlways(EnvCall::CreateDirectories, "state");
  env.failAlways(EnvCall::CreateExclusiveAt, "state");
  JsonValue result = run(r, env);
  // The run still succeeds; the failed write becomes a reason, which makes the result uncertain
  // and the full plan required.
  EXPECT_TRUE(result.memberIsTrue("ok"));
  EXPECT_EQ(result.get("commit")->asString(), "error");
  EXPECT_FALSE(result.get("persisted")->asBool());
  EXPECT_EQ(strings(result.get("reasons")), std::vector<std::string>{"state-write-failed"});
  EXPECT_TRUE(result.get("uncertain")->asBool());
  EXPECT_TRUE(result.get("plan")->get("fullRequired")->asBool());
  // The analysis itself had no doubt, so its proof stands beside the reason.
  EXPECT_EQ(strings(result.get("provenUnaffected")), std::vector<std::string>{"b.test.ts"});
  // The failed commit did not advance the revision, so this is still the one the first run wrote.
  EXPECT_EQ(result.get("state")->get("graphRevision")->asUnsigned(), 1u);
  // Through the fake as on a real run: where the system has directory
  // handles, the nodes were opened below the root's handle (in one step where
  // the system has that too); elsewhere (Windows) component by component.
  if (!platform::Env::system().openDirectory(r.root).ok()) {
    EXPECT_GT(env.callCount(EnvCall::OpenRead), 0);
    return;
  }
  EXPECT_GT(env.callCount(EnvCall::OpenReadBeneath), 0);
  if (!pelo::testing::systemOpensBeneathInOneStep()) {
    GTEST_SKIP() << pelo::testing::NO_ONE_STEP_OPEN;
  }
  EXPECT_EQ(env.callCount(EnvCall::OpenRead), 0);
}

TEST_F(RunImpactTest, SupersededCommitReportsTheRevisionOnDisk) {
  ImpactRequest r = request();
  ASSERT_EQ(run(r).get("commit")->asString(), "committed");

  // Another process commits the project while this run is between its load
  // and its commit (here: just before it takes the commit lock).
  FaultEnv env(platform::Env::system());
  bool raced = false;
  // Acts once, at the first exclusive creation of a lock file. The rival commit uses env.base(),
  // so its own calls do not come back through this hook.
  env.setHook([&](EnvCall call, const std::string& path) {
    if (call != EnvCall::CreateExclusive || !path.ends_with(".lock") || raced) return;
    raced = true;
    store::CommitInput other;
    other.stateDir = r.stateDir;
    other.projectId = r.projectId;
    // Both commits start from revision 1. The rival gets in first and moves the state to 2, which
    // leaves the outer run's base out of date.
    other.baseRevision = 1;
    ASSERT_EQ(store::commitProjectState(env.base(), other, {{"x.ts", "d"}}).kind,
              store::CommitOutcome::Kind::Committed);
  });
  JsonValue result = run(r, env);
  ASSERT_TRUE(raced);
  EXPECT_EQ(result.get("commit")->asString(), "superseded");
  EXPECT_FALSE(result.get("persisted")->asBool());
  EXPECT_EQ(result.get("state")->get("graphRevision")->asUnsigned(), 2u);
  // Unlike a failed write, a lost race adds no reason and casts no doubt on the analysis.
  EXPECT_TRUE(strings(result.get("reasons")).empty());
  EXPECT_FALSE(result.get("uncertain")->asBool());
}

}  // namespace
}  // namespace pelo::impact
