// The impact operation through the executable: sequences of runs on real
// temporary workspaces and state directories, with edits between the runs.
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "base/sha256.h"
#include "impact_project.h"
#include "support/run_pelo.h"
#include "support/temp_workspace.h"

namespace pelo::native {
namespace {

using testing::PeloOptions;
using testing::PeloRun;
using testing::runPelo;
using testing::TempEntry;
using testing::tempFile;
using testing::tempLink;

// Drives the built executable through sequences of impact runs and compares the whole answer after
// each edit. A Project owns a temporary workspace, its state directory and one mutable request; a
// run commits its state there, so the changes a step expects are relative to the last committed
// run. The scenario tests pass tables of edits and expectations to runSteps, which hands the
// responses to expectAnswer. The store and cancel tests start from commitThenEdit, then show that
// a skipped, locked or cancelled run leaves the checkpoint as it was and the edit still to be
// reported.
JsonValue dynamicEdge(const std::string& from, const std::string& to) {
  JsonObject e;
  e.set("from", from);
  e.set("to", to);
  e.set("kind", "dynamic");
  return e;
}

// What one run should answer. Lists are compared whole.
struct Expect {
  // The defaults describe a warm, committed run that reports nothing, so a row names just the
  // fields that differ. Designated initializers must follow the declaration order, so reordering
  // fields can break the rows.
  bool cold = false;
  Paths reasons = {};
  Paths modified = {};
  Paths added = {};
  Paths deleted = {};
  Paths renamed = {};  // as "from>to"
  Paths affected = {};
  Paths proven = {};
  Paths owners = {};
  std::string commit = "committed";
};

// An empty list in Expect is a claim too: an unexpected path fails the comparison, and so does a
// different order.
void expectAnswer(const JsonValue& r, const Expect& e) {
  // Stops on a failed response, since the lines below dereference members that an error answer
  // need not have. ASSERT leaves this helper, not the calling test; runSteps checks for that.
  ASSERT_TRUE(r.memberIsTrue("ok")) << toJson(r);
  EXPECT_EQ(r.get("cold")->asBool(), e.cold);
  EXPECT_EQ(strings(r.get("reasons")), e.reasons);
  // One reason, such as cold-state, must set both this flag and the plan's fullRequired; without
  // reasons both must be false.
  EXPECT_EQ(r.get("uncertain")->asBool(), !e.reasons.empty());
  const JsonValue* changes = r.get("changes");
  EXPECT_EQ(strings(changes->get("modified")), e.modified);
  EXPECT_EQ(strings(changes->get("new")), e.added);
  EXPECT_EQ(strings(changes->get("deleted")), e.deleted);
  Paths renamed;
  for (const JsonValue& m : changes->get("renamed")->asArray()) {
    renamed.push_back(m.get("from")->asString() + ">" + m.get("to")->asString());
  }
  EXPECT_EQ(renamed, e.renamed);
  const JsonValue* plan = r.get("plan");
  EXPECT_EQ(strings(plan->get("affectedTests")), e.affected);
  EXPECT_EQ(strings(plan->get("scopedOwners")), e.owners);
  EXPECT_EQ(plan->get("fullRequired")->asBool(), !e.reasons.empty());
  EXPECT_EQ(strings(r.get("provenUnaffected")), e.proven);
  EXPECT_EQ(r.get("commit")->asString(), e.commit);
  EXPECT_EQ(r.get("persisted")->asBool(), e.commit == "committed");
}

struct Step {
  const char* name;
  // May be null: the step then runs again with files and request untouched.
  std::function<void(Project&)> edit;
  Expect expect;
};

// The steps share one Project and depend on their order, because the state committed by one is the
// baseline of the next. Changing the content written in one step can change what a later step
// should report.
void runSteps(Project& p, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.edit) step.edit(p);
    expectAnswer(p.run(), step.expect);
    // A fatal failure means the answer could not be read, so the baseline of the later steps is
    // unknown. Plain EXPECT failures let the sequence go on.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A static import chain with a test map that names src/db.ts twice.
std::vector<TempEntry> chainFiles() {
  return {tempFile("src/util.ts", "export const u = 1;\n"),
          tempFile("src/math.ts", "import {u} from './util';\n"),
          tempFile("src/api.ts", "import './math';\n"),
          tempFile("src/db.ts", "export const db = 1;\n"),
          tempFile("src/dup1.ts", "same\n"),
          tempFile("src/dup2.ts", "same\n"),
          tempFile("test/api.test.ts", "api\n"),
          tempFile("test/math.test.ts", "math\n"),
          tempFile("test/db.test.ts", "db\n"),
          tempFile("test/e2e.test.ts", "e2e\n"),
          tempFile("package.json", "{}\n")};
}

void setUpChain(Project& p) {
  // Specifiers are relative to the importing file and carry no extension: "./util" in src/math.ts
  // has to resolve to src/util.ts.
  p.request().set("edges", JsonArray{edge("src/math.ts", "./util"), edge("src/api.ts", "./math"),
                                     edge("test/api.test.ts", "../src/api"),
                                     edge("test/math.test.ts", "../src/math")});
  p.request().set("testsMap", JsonArray{entry("src/db.ts", {"test/db.test.ts"}),
                                        entry("src/db.ts", {"test/e2e.test.ts"}),
                                        entry("src/api.ts", {"test/api.test.ts"}),
                                        entry("src/math.ts", {"test/math.test.ts"})});
  // The dup files and package.json are named by no edge and no map entry. Listing them makes the
  // runs watch them, but a change to them is still reported as unindexed-change.
  p.request().set("files", JsonArray{"src/util.ts", "src/dup1.ts", "src/dup2.ts", "package.json"});
}

void setTestsMapSource(Project& p, const std::string& source) {
  // Replaces the whole map, so the entries for src/api.ts and src/math.ts are repeated. Both
  // entries of the moved source change together, which keeps its two tests attached to the new
  // path.
  p.request().set("testsMap",
                  JsonArray{entry(source, {"test/db.test.ts"}), entry(source, {"test/e2e.test.ts"}),
                            entry("src/api.ts", {"test/api.test.ts"}),
                            entry("src/math.ts", {"test/math.test.ts"})});
}

// Sorted, because lists are compared in order. The later test/new.test.ts is not here: no edge or
// map entry names it, so it is not expected among the proven tests.
const Paths ALL_TESTS = {"test/api.test.ts", "test/db.test.ts", "test/e2e.test.ts",
                         "test/math.test.ts"};

TEST(ImpactScenarioTest, StaticChain) {
  Project p(chainFiles());
  setUpChain(p);
  // A row with reasons expects no proven test at all. The edit to src/util.ts shows the plain
  // case: it reaches src/math.ts, then src/api.ts, so their two tests are affected, while the two
  // tests of src/db.ts are proven unaffected.
  runSteps(p,
           {
               {"cold first run", nullptr, {.cold = true, .reasons = {"cold-state"}}},
               {"warm, nothing changed", nullptr, {.proven = ALL_TESTS}},
               {"an edit deep in the import chain",
                [](Project& p) { p.write("src/util.ts", "export const u = 2;\n"); },
                {.modified = {"src/util.ts"},
                 .affected = {"test/api.test.ts", "test/math.test.ts"},
                 .proven = {"test/db.test.ts", "test/e2e.test.ts"}}},
               // Both entries of src/db.ts count: neither of its tests may be
               // proven unaffected by a change to it.
               {"a source named by two test-map entries",
                [](Project& p) { p.write("src/db.ts", "export const db = 2;\n"); },
                {.modified = {"src/db.ts"},
                 .affected = {"test/db.test.ts", "test/e2e.test.ts"},
                 .proven = {"test/api.test.ts", "test/math.test.ts"}}},
               {"an edited test nobody imports",
                [](Project& p) { p.write("test/e2e.test.ts", "e2e 2\n"); },
                {.modified = {"test/e2e.test.ts"},
                 .affected = {"test/e2e.test.ts"},
                 .proven = {"test/api.test.ts", "test/db.test.ts", "test/math.test.ts"}}},
               {"a configuration file",
                [](Project& p) { p.write("package.json", "{\"v\":2}\n"); },
                {.reasons = {"config-change:package.json", "unindexed-change:package.json"},
                 .modified = {"package.json"}}},
               {"a move recognised by content",
                [](Project& p) {
                  p.ws().remove("src/db.ts");
                  // Must be byte for byte what the earlier step wrote to src/db.ts ("db = 2"): the
                  // match with the committed content makes this a rename.
                  p.write("src/store.ts", "export const db = 2;\n");
                  setTestsMapSource(p, "src/store.ts");
                },
                // The old path is named by nothing any more.
                {.reasons = {"unindexed-change:src/db.ts"},
                 .renamed = {"src/db.ts>src/store.ts"},
                 .affected = {"test/db.test.ts", "test/e2e.test.ts"}}},
               {"a move with a change is a deletion and a new file",
                [](Project& p) {
                  p.ws().remove("src/store.ts");
                  // The deleted src/store.ts held "db = 2", so "db = 3" matches nothing and no
                  // pair is formed.
                  p.write("src/db.ts", "export const db = 3;\n");
                  setTestsMapSource(p, "src/db.ts");
                },
                {.reasons = {"unindexed-change:src/store.ts"},
                 .added = {"src/db.ts"},
                 .deleted = {"src/store.ts"},
                 .affected = {"test/db.test.ts", "test/e2e.test.ts"}}},
               {"deletions with equal content",
                [](Project& p) {
                  p.ws().remove("src/dup1.ts");
                  p.ws().remove("src/dup2.ts");
                  // One new file carries the bytes of two deleted ones. A rename takes a single
                  // source, so src/dup1.ts is paired and src/dup2.ts stays a deletion.
                  p.write("src/dup3.ts", "same\n");
                  p.request().set("files", JsonArray{"src/util.ts", "src/dup3.ts", "package.json"});
                },
                {.reasons = {"unindexed-change:src/dup1.ts", "unindexed-change:src/dup2.ts",
                             "unindexed-change:src/dup3.ts"},
                 .deleted = {"src/dup2.ts"},
                 .renamed = {"src/dup1.ts>src/dup3.ts"}}},
               {"a change the graph does not know, and a new test",
                [](Project& p) {
                  p.write("src/new.ts", "new\n");
                  p.write("test/new.test.ts", "new test\n");
                  // The list stays in the request for the next step, which expects no change:
                  // being named here does not make a path changed if its content equals the stored
                  // one. The new test is affected by its own appearance, while src/new.ts leads to
                  // no test and gives a reason.
                  p.request().set("changed", JsonArray{"src/new.ts", "test/new.test.ts"});
                },
                {.reasons = {"unindexed-change:src/new.ts"},
                 .added = {"src/new.ts", "test/new.test.ts"},
                 .affected = {"test/new.test.ts"}}},
               {"settled again", nullptr, {.proven = ALL_TESTS}},
               {"unreadable paths",
                [](Project& p) {
                  p.ws().add(tempFile("../outside.ts", "outside\n"));
                  // Counted from src/, the target is the file just written beside the root, so the
                  // link is not dangling but leads out.
                  p.ws().add(tempLink("src/escape.ts", "../../outside.ts"));
                  // Replaces the earlier list. src/new.ts and test/new.test.ts leave the request
                  // but stay on disk, and no deletion is expected for them.
                  p.request().set("changed", JsonArray{"src/escape.ts", "../x.ts"});
                },
                {.reasons = {"unreadable-path:../x.ts", "unreadable-path:src/escape.ts"}}},
           });
}

TEST(ImpactScenarioTest, ImportsTheStaticGraphCannotBound) {
  Project p({tempFile("src/router.ts", "r\n"), tempFile("src/pages/home.ts", "h\n"),
             tempFile("src/lazy.ts", "l\n"), tempFile("src/b.ts", "b\n"),
             tempFile("src/c.ts", "c\n"), tempFile("test/router.test.ts", "rt\n"),
             tempFile("test/lazy.test.ts", "lt\n"), tempFile("test/worker.test.ts", "wt\n"),
             tempFile("test/b.test.ts", "bt\n"), tempFile("test/c.test.ts", "ct\n")});
  // The template specifier, the dynamic edge and the import of node:worker_threads do not tell
  // which files may be loaded. "./missing" differs: its place is known, but no file is there yet.
  p.request().set(
      "edges", JsonArray{edge("src/router.ts", "./pages/${name}"),
                         dynamicEdge("src/lazy.ts", "./pages/home"), edge("src/b.ts", "./missing"),
                         edge("test/router.test.ts", "../src/router"),
                         edge("test/lazy.test.ts", "../src/lazy"),
                         edge("test/worker.test.ts", "node:worker_threads"),
                         edge("test/b.test.ts", "../src/b")});
  p.request().set("testsMap", JsonArray{entry("src/c.ts", {"test/c.test.ts"})});
  p.request().set("files", JsonArray{"src/pages/home.ts", "src/c.ts"});
  // Expected as owners once something changed, not in the quiet run. While "./missing" is
  // unresolved and untouched, test/b.test.ts is neither affected nor proven.
  const Paths uncertain = {"src/lazy.ts", "src/router.ts", "test/worker.test.ts"};
  const Paths theirTests = {"test/lazy.test.ts", "test/router.test.ts", "test/worker.test.ts"};
  runSteps(
      p,
      {
          {"cold first run", nullptr, {.cold = true, .reasons = {"cold-state"}}},
          {"nothing changed: no owner", nullptr, {.proven = {"test/c.test.ts"}}},
          {"any change makes the dynamic, template and spawning importers owners",
           [](Project& p) { p.write("src/c.ts", "c2\n"); },
           {.modified = {"src/c.ts"},
            .affected = {"test/c.test.ts", "test/lazy.test.ts", "test/router.test.ts",
                         "test/worker.test.ts"},
            .owners = uncertain}},
          {"an unresolved import that starts resolving",
           [](Project& p) {
             p.write("src/missing.ts", "m\n");
             p.request().set("files", JsonArray{"src/pages/home.ts", "src/c.ts", "src/missing.ts"});
           },
           {.added = {"src/missing.ts"},
            .affected = {"test/b.test.ts", "test/lazy.test.ts", "test/router.test.ts",
                         "test/worker.test.ts"},
            .proven = {"test/c.test.ts"},
            .owners = uncertain}},
          // Deleted and no longer a node: the import is unresolved again, and
          // its candidate src/missing.ts changed.
          {"a candidate of an unresolved import changed",
           [](Project& p) {
             p.ws().remove("src/missing.ts");
             p.request().set("files", JsonArray{"src/pages/home.ts", "src/c.ts"});
           },
           {.reasons = {"unindexed-change:src/missing.ts"},
            .deleted = {"src/missing.ts"},
            .affected = {"test/b.test.ts", "test/lazy.test.ts", "test/router.test.ts",
                         "test/worker.test.ts"},
            .owners = {"src/b.ts", "src/lazy.ts", "src/router.ts", "test/worker.test.ts"}}},
      });
}

// A small project.
std::vector<TempEntry> smallFiles() {
  return {tempFile("src/a.ts", "a\n"), tempFile("src/a.test.ts", "t\n")};
}

TEST(ImpactScenarioTest, EachColdReason) {
  struct Case {
    const char* reason;
    std::function<void(Project&)> spoil;
  };
  const Case cases[] = {
      {"checkpoint-corrupt", [](Project& p) { p.writeAbsolute(p.checkpoint(), "{\"schema\":"); }},
      {"schema-incompatible",
       [](Project& p) { p.writeAbsolute(p.checkpoint(), R"({"schema":3,"graphRevision":9})"); }},
      {"version-changed", [](Project& p) { p.request().set("parserVersion", "2"); }},
      {"segment-missing", [](Project& p) { p.ws().remove(p.relative(p.segment())); }},
      {"segment-digest-mismatch",
       [](Project& p) { p.writeAbsolute(p.segment(), fileText(p.segment()) + " "); }},
      {"segment-corrupt",
       [](Project& p) {
         // Named by its own digest, so only its content is wrong.
         std::string bytes = "{\"entries\":";
         std::string digest = sha256Hex(bytes);
         p.writeAbsolute(p.stateDir() + "/cache/segments/" + digest + ".json", bytes);
         // The checkpoint names its segment by digest, so it has to be repointed, or the run would
         // read the old, intact segment.
         Result<JsonValue> c = parseJson(fileText(p.checkpoint()));
         c->asObject().set("segmentSha256", digest);
         p.writeAbsolute(p.checkpoint(), toJson(c.value()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Project p(smallFiles());
    // Set before the first run, so the version-changed case can switch to "2" against a state made
    // with "1".
    p.request().set("parserVersion", "1");
    p.request().set("edges", JsonArray{edge("src/a.test.ts", "./a")});
    p.request().set("testsMap", JsonArray{entry("src/a.ts", {"src/a.test.ts"})});
    expectAnswer(p.run(), {.cold = true, .reasons = {"cold-state"}});
    // Shows that the state is usable before it is damaged; otherwise the cold answer below could
    // have another cause.
    expectAnswer(p.run(), {.proven = {"src/a.test.ts"}});
    c.spoil(p);
    JsonValue spoiled = p.run();
    // A damaged state gives the specific reason as well as cold-state; a first run without any
    // state gives cold-state alone.
    expectAnswer(spoiled,
                 {.cold = true, .reasons = {std::string("cold-reason:") + c.reason, "cold-state"}});
    // The commit repairs the state: the next run is warm again.
    expectAnswer(p.run(), {.proven = {"src/a.test.ts"}});
  }
}

// Commits the small project's state, then edits a file no run has seen yet.
void commitThenEdit(Project& p) {
  p.request().set("edges", JsonArray{edge("src/a.test.ts", "./a")});
  p.request().set("testsMap", JsonArray{entry("src/a.ts", {"src/a.test.ts"})});
  expectAnswer(p.run(), {.cold = true, .reasons = {"cold-state"}});
  // The caller's run has to find this edit: the checkpoint is at graph revision 1 and knows the
  // old content.
  p.write("src/a.ts", "a2\n");
}

const Expect EDIT_SEEN = {.modified = {"src/a.ts"}, .affected = {"src/a.test.ts"}};

TEST(ImpactStoreTest, PersistFalseWithGcTouchesNothing) {
  Project p(smallFiles());
  commitThenEdit(p);
  // Unreferenced and old enough to be collected.
  std::string orphan = p.stateDir() + "/cache/segments/" + std::string(64, '0') + ".json";
  p.writeAbsolute(orphan, "{}");
  p.ws().setMtimeMs(p.relative(orphan), 1000);
  std::string checkpoint = fileText(p.checkpoint());

  p.request().set("persist", false);
  // With gc requested too, the surviving orphan shows that persist false also holds back
  // collection. The second run keeps gc and removes the orphan, so it really was collectable.
  p.request().set("gc", true);
  JsonValue skipped = p.run();
  expectAnswer(skipped,
               {.modified = {"src/a.ts"}, .affected = {"src/a.test.ts"}, .commit = "skipped"});
  EXPECT_EQ(skipped.get("state")->get("graphRevision")->asUnsigned(), 1u);
  EXPECT_EQ(fileText(p.checkpoint()), checkpoint);
  EXPECT_EQ(fileText(orphan), "{}");

  p.request().set("persist", true);
  JsonValue committed = p.run();
  expectAnswer(committed, EDIT_SEEN);
  EXPECT_EQ(committed.get("state")->get("graphRevision")->asUnsigned(), 2u);
  EXPECT_EQ(fileText(orphan), "<absent>");
}

TEST(ImpactStoreTest, LockHeldByAnotherProcess) {
  Project p(smallFiles());
  commitThenEdit(p);
  std::string checkpoint = fileText(p.checkpoint());
  // The name carries the projectId "web", like the checkpoint beside it.
  std::string lock = p.stateDir() + "/cache/checkpoint-web.lock";
  p.writeAbsolute(lock, R"({"at":1,"host":"other","pid":1,"token":null})");
  JsonValue locked = p.run();
  expectAnswer(locked,
               {.modified = {"src/a.ts"}, .affected = {"src/a.test.ts"}, .commit = "locked"});
  EXPECT_EQ(locked.get("state")->get("graphRevision")->asUnsigned(), 1u);
  EXPECT_EQ(fileText(p.checkpoint()), checkpoint);

  // Nothing was stored: once the lock is gone the edit is still news.
  p.ws().remove(p.relative(lock));
  expectAnswer(p.run(), EDIT_SEEN);
}

TEST(ImpactCancelTest, CancelLineWhileHashingCommitsNothing) {
  Project p(smallFiles());
  commitThenEdit(p);
  std::string checkpoint = fileText(p.checkpoint());
  // Many paths that do not exist keep the hashing workers busy long enough
  // for the cancel line to arrive, without writing files for them.
  JsonArray files;
  // The names are distinct, so they count in full: 300000 plus src/a.ts and src/a.test.ts gives
  // the total of 300002 in the progress line.
  for (int i = 0; i < 300000; ++i)
    files.emplace_back("absent/" + std::to_string(i) + ".ts");
  // A copy, so the project's own request stays small for the final run.
  JsonObject payload = p.request();
  payload.set("files", std::move(files));
  // Asks for the commit and the collection, so an unchanged checkpoint is due to the cancel and
  // not to the request.
  payload.set("persist", true);
  payload.set("gc", true);
  PeloRun run = runCancelledImpact(std::move(payload));
  std::vector<std::string> lines = run.lines();
  ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
  EXPECT_EQ(lines[0], R"({"phase":"hash","total":300002,"type":"progress"})");
  EXPECT_EQ(lines[1],
            R"({"candidateId":"c1","ok":false,"payload":null,"projectId":null,"requestId":"r1",)"
            R"("snapshotId":null,"status":"cancelled","type":"result","v":2})");
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(fileText(p.checkpoint()), checkpoint);
  expectAnswer(p.run(), EDIT_SEEN);
}

}  // namespace
}  // namespace pelo::native
