/*
 * Checks propagateImpact in two ways: against hand-written scenarios with known outcomes, and
 * against a second, simpler implementation on thousands of random graphs. A Scenario goes through
 * propagate, which builds the graph, turns paths into ids, runs the propagation and turns the ids
 * back into an Outcome of strings. Model computes the same Outcome straight from the Scenario
 * without the graph code, so the two can be compared with ==. A change to the propagation rules
 * has to be made in Model as well, or the random test reports a disagreement.
 */
#include "impact/propagation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "impact/test_paths.h"

namespace pelo::impact {
namespace {

using Paths = std::vector<std::string>;

// Nodes come from the edges' importers, both sides of the test map, and files. An import's target
// does not become a node by being imported, which is why many cases list it in files.
struct Scenario {
  std::vector<Edge> edges;
  std::vector<TestsEntry> testsMap;
  Paths files;                     // further nodes
  Paths changed;                   // ChangedPaths; those that are not nodes are remembered paths
  std::set<std::string> existing;  // paths with a digest now
  bool certain = true;
};

// Equality compares the lists element by element, so order counts as well as content. Model fills
// its lists from sorted sets, hence the propagation must deliver its paths in the same string
// order.
struct Outcome {
  Paths scopedOwners;
  uint64_t fanOut = 0;
  Paths affectedTests;
  Paths provenUnaffected;
  bool operator==(const Outcome&) const = default;
};

// Lets a failed comparison print readable paths, both through EXPECT_EQ and in the random test's
// failure message.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  auto list = [&](const char* name, const Paths& p) {
    os << name << "[";
    for (const std::string& s : p)
      os << s << " ";
    os << "] ";
  };
  list("owners", o.scopedOwners);
  os << "fanOut " << o.fanOut << " ";
  list("affected", o.affectedTests);
  list("proven", o.provenUnaffected);
  return os;
}

// Keeps the order of the ids, so that the comparison also covers the order in which the
// propagation returned them.
Paths texts(const PathTable& paths, const std::vector<uint32_t>& ids) {
  Paths out;
  for (uint32_t id : ids)
    out.emplace_back(paths.text(id));
  return out;
}

// Runs the operation's graph building and propagation over a scenario.
std::optional<Outcome> propagate(const Scenario& s, const protocol::CancelFlag& cancel) {
  GraphBuilder b;
  for (const Edge& e : s.edges)
    b.addEdge(e);
  for (const TestsEntry& t : s.testsMap)
    b.addTestsEntry(t);
  for (const std::string& f : s.files)
    b.addPath(f);
  // Interning after the build adds paths to the table without making them nodes of the graph. That
  // is how a changed path outside the graph becomes a remembered path.
  DependencyGraph g = std::move(b).build();
  std::vector<uint32_t> changed;
  for (const std::string& c : s.changed)
    changed.push_back(g.paths.intern(c));
  for (const std::string& e : s.existing)
    (void)g.paths.intern(e);
  // The table must have its final size here: existing paths were interned just above, so every
  // lookup below finds an id inside the vector.
  std::vector<bool> exists(g.paths.size(), false);
  for (const std::string& e : s.existing)
    exists[g.paths.find(e)] = true;
  std::optional<PropagationResult> r = propagateImpact(g, changed, exists, s.certain, cancel);
  // An empty result means that the propagation was cancelled; it is kept apart from an outcome
  // with empty lists.
  if (!r) return std::nullopt;
  return Outcome{texts(g.paths, r->scopedOwners), r->affectedNodes,
                 texts(g.paths, r->affectedTests), texts(g.paths, r->provenUnaffected)};
}

// With a flag that stays false the run has to finish, and value() throws if it does not.
Outcome propagate(const Scenario& s) {
  protocol::CancelFlag never{false};
  return propagate(s, never).value();
}

Edge imports(std::string from, std::string to) {
  return Edge{std::move(from), std::move(to), std::nullopt, false};
}

TEST(PropagateImpactTest, Scenarios) {
  struct Case {
    const char* name;
    Scenario s;
    Outcome expected;
  };
  const Edge chain[] = {imports("src/a.ts", "./util"), imports("src/a.test.ts", "./a")};
  const std::vector<Edge> chainEdges(std::begin(chain), std::end(chain));
  const std::set<std::string> chainFiles = {"src/util.ts", "src/a.ts", "src/a.test.ts"};
  // The fan-out counts changed paths, owners and their importers, but not tests reached only
  // through the test map. In the mapped-test case it is 2, for src/db.ts and src/old.ts, although
  // two tests are affected as well. In the dynamic-import case it is 5: src/y.ts changed,
  // src/lazy.ts and src/router.ts are owners, src/other.ts imports src/y.ts, and src/app.test.ts
  // imports the router.
  const Case cases[] = {
      {"a change climbs the import chain to the test",
       {chainEdges, {}, {"src/util.ts"}, {"src/util.ts"}, chainFiles},
       {{}, 3, {"src/a.test.ts"}, {}}},
      {"nothing changed: every existing mapped test is proven",
       {chainEdges,
        {{"src/a.ts", {"src/a.test.ts", "gone.test.ts"}}},
        {"src/util.ts"},
        {},
        chainFiles},
       {{}, 0, {}, {"src/a.test.ts"}}},
      {"a modified test nobody imports, a deleted test",
       {{}, {}, {"x.test.ts", "y.test.ts"}, {"x.test.ts", "y.test.ts"}, {"x.test.ts"}},
       {{}, 2, {"x.test.ts"}, {}}},
      {"a mapped test follows its source, also a deleted one",
       {{},
        {{"src/db.ts", {"e2e/db.spec.ts"}}, {"src/old.ts", {"e2e/old.spec.ts"}}},
        {},
        {"src/db.ts", "src/old.ts"},
        {"src/db.ts", "e2e/db.spec.ts", "e2e/old.spec.ts"}},
       {{}, 2, {"e2e/db.spec.ts", "e2e/old.spec.ts"}, {}}},
      {"two entries for one source: the tests of both are affected",
       {{},
        {{"src/db.ts", {"a.test.ts"}}, {"src/db.ts", {"b.test.ts"}}, {"src/x.ts", {"c.test.ts"}}},
        {},
        {"src/db.ts"},
        {"src/db.ts", "src/x.ts", "a.test.ts", "b.test.ts", "c.test.ts"}},
       {{}, 1, {"a.test.ts", "b.test.ts"}, {"c.test.ts"}}},
      {"a dynamic import makes its importer an owner once anything changed",
       {{imports("src/router.ts", "./pages/${name}.ts"), imports("src/app.test.ts", "./router"),
         Edge{"src/lazy.ts", "./x", "dynamic", false}, imports("src/other.ts", "./y")},
        {},
        {"src/y.ts"},
        {"src/y.ts"},
        {"src/router.ts", "src/app.test.ts", "src/y.ts"}},
       {{"src/lazy.ts", "src/router.ts"}, 5, {"src/app.test.ts"}, {}}},
      {"a dynamic import alone when nothing changed",
       {{imports("src/router.ts", "./pages/*.ts")}, {}, {}, {}, {"src/router.ts"}},
       {{}, 0, {}, {}}},
      {"a spawning test is an owner once anything changed",
       {{imports("src/w.test.ts", "node:worker_threads"), imports("src/v.test.ts", "./v")},
        {{"src/v.ts", {"src/w.test.ts"}}},
        {"src/v.ts", "src/z.ts"},
        {"src/z.ts"},
        {"src/w.test.ts", "src/v.test.ts", "src/v.ts", "src/z.ts"}},
       {{"src/w.test.ts"}, 2, {"src/w.test.ts"}, {}}},
      {"an import that starts resolving: the added file is a candidate",
       {{imports("src/b.ts", "./missing"), imports("src/b.test.ts", "./b"),
         imports("src/c.ts", "./lib"), imports("src/d.ts", "./other")},
        {},
        {},
        {"src/missing.ts", "src/lib/index.tsx"},
        {"src/b.ts", "src/b.test.ts", "src/c.ts", "src/missing.ts", "src/lib/index.tsx"}},
       {{"src/b.ts", "src/c.ts"}, 5, {"src/b.test.ts"}, {}}},
      {"an unresolved import whose candidates did not change",
       {{imports("src/b.ts", "./missing"), imports("src/c.ts", "../../above")},
        {},
        {"src/q.ts"},
        {"src/q.ts", "src/missing.tsxx", "above.ts"},
        {"src/b.ts", "src/q.ts"}},
       {{}, 3, {}, {}}},
      {"a reason empties the proof but not the affected tests",
       {chainEdges,
        {{"src/other.ts", {"o.test.ts"}}},
        {"src/util.ts"},
        {"src/util.ts"},
        {"src/util.ts", "src/a.ts", "src/a.test.ts", "o.test.ts", "src/other.ts"},
        false},
       {{}, 3, {"src/a.test.ts"}, {}}},
      {"an import cycle",
       {{imports("a.ts", "./b"), imports("b.ts", "./a"), imports("t.test.ts", "./a")},
        {{"c.ts", {"u.test.ts"}}},
        {"c.ts"},
        {"b.ts"},
        {"a.ts", "b.ts", "t.test.ts", "u.test.ts", "c.ts"}},
       {{}, 3, {"t.test.ts"}, {"u.test.ts"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(propagate(c.s), c.expected);
  }
}

TEST(PropagateImpactTest, CancelIsReadEvery4096Pops) {
  // A chain of n files, each imported by the next; a change to the first
  // reaches all n, one pop each.
  auto chainOf = [](int n) {
    Scenario s;
    for (int i = 1; i < n; ++i) {
      s.edges.push_back(imports("f" + std::to_string(i) + ".ts", "./f" + std::to_string(i - 1)));
    }
    s.files = {"f0.ts"};
    s.changed = {"f0.ts"};
    return s;
  };
  // The flag is set from the start, so the chain's length alone decides whether it is noticed:
  // 4095 pops finish before the first read, and the 4096th reaches it.
  protocol::CancelFlag cancelled{true};
  std::optional<Outcome> shortRun = propagate(chainOf(4095), cancelled);
  ASSERT_TRUE(shortRun.has_value());
  EXPECT_EQ(shortRun->fanOut, 4095u);
  EXPECT_FALSE(propagate(chainOf(4096), cancelled).has_value());
}

// ------------------------------------------------------------ the model

// An independent, deliberately naive reading of the propagation rules over
// strings: candidate lists are spelled out, the affected set is a fixpoint
// over all edges, and the test map is a map of sets.
class Model {
 public:
  // Only a reference to the scenario is kept, so the scenario must outlive the model. Changed
  // paths are left out of the nodes on purpose: one that appears nowhere else is a remembered
  // path, which an import cannot resolve to.
  explicit Model(const Scenario& s) : s_(s) {
    for (const Edge& e : s.edges)
      nodes_.insert(e.from);
    for (const TestsEntry& t : s.testsMap) {
      nodes_.insert(t.sourceFile);
      nodes_.insert(t.tests.begin(), t.tests.end());
    }
    nodes_.insert(s.files.begin(), s.files.end());
  }

  Outcome run() const {
    std::set<std::string> changed(s_.changed.begin(), s_.changed.end());
    std::set<std::string> owners;
    std::multimap<std::string, std::string> importersOf;  // target -> importer
    for (const Edge& e : s_.edges) {
      // Only a test that spawns becomes an owner; other files with the same import do not. The
      // edge then goes on to the bare-specifier branch like any other.
      bool spawn = e.to == "child_process" || e.to == "worker_threads" ||
                   e.to == "node:child_process" || e.to == "node:worker_threads";
      if (spawn && isTestPath(e.from) && !changed.empty()) owners.insert(e.from);
      // Such an edge is never resolved, even if its text would match a node. It can make its
      // importer an owner but adds no import link.
      bool uncertain = e.dynamic || e.kind == "dynamic" || e.to.empty() ||
                       e.to.find("${") != std::string::npos || e.to.find('*') != std::string::npos;
      if (uncertain) {
        if (!changed.empty()) owners.insert(e.from);
        continue;
      }
      std::optional<std::vector<std::string>> candidates = candidatesOf(e.from, e.to);
      // A bare specifier is compared with the nodes as it stands, with no extensions tried:
      // "src/a.ts" can match a node, while "react" matches only a node of exactly that name.
      if (!candidates) {  // bare
        if (nodes_.count(e.to)) importersOf.emplace(e.to, e.from);
        continue;
      }
      bool resolved = false;
      // The first candidate that is a node wins and the rest are ignored. For "./util" in src/a.ts
      // the list starts src/util, src/util.js, src/util.mjs, src/util.cjs, src/util.ts, so the
      // fifth one matches when src/util.ts is the only node among them.
      for (const std::string& c : *candidates) {
        if (nodes_.count(c)) {
          importersOf.emplace(c, e.from);
          resolved = true;
          break;
        }
      }
      if (resolved) continue;
      // Reached only when no candidate is a node, so a match here is a changed path outside the
      // graph, such as a newly added file that the import would now find.
      for (const std::string& c : *candidates) {
        if (changed.count(c)) owners.insert(e.from);
      }
    }
    std::set<std::string> affected = changed;
    affected.insert(owners.begin(), owners.end());
    // Repeats full passes until one adds nothing. The set only grows and is bounded by the paths
    // in the scenario, so import cycles end too.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [target, importer] : importersOf) {
        if (affected.count(target) && affected.insert(importer).second) grew = true;
      }
    }
    std::set<std::string> mapped;
    std::map<std::string, std::set<std::string>> bySource;
    for (const TestsEntry& t : s_.testsMap) {
      mapped.insert(t.tests.begin(), t.tests.end());
      // Inserting into a set merges repeated entries for one source, so the tests of all its
      // entries count.
      bySource[t.sourceFile].insert(t.tests.begin(), t.tests.end());
    }
    std::set<std::string> tests;
    for (const std::string& n : affected) {
      // An affected path is itself a test if the map lists it or its name says so. Deleted tests
      // are dropped here and in the loop below, since they cannot be run.
      if (s_.existing.count(n) && (mapped.count(n) || isTestPath(n))) tests.insert(n);
      auto it = bySource.find(n);
      if (it == bySource.end()) continue;
      for (const std::string& t : it->second) {
        if (s_.existing.count(t)) tests.insert(t);
      }
    }
    Outcome o;
    o.scopedOwners.assign(owners.begin(), owners.end());
    o.fanOut = affected.size();
    o.affectedTests.assign(tests.begin(), tests.end());
    // Doubt removes the proof but leaves the affected tests alone. Only tests named in the map can
    // be proven; one known by its name alone is not listed.
    if (s_.certain) {
      for (const std::string& t : mapped) {
        if (s_.existing.count(t) && !tests.count(t)) o.provenUnaffected.push_back(t);
      }
    }
    return o;
  }

 private:
  // Nothing for a bare specifier; an empty list when it climbs above the root.
  static std::optional<std::vector<std::string>> candidatesOf(const std::string& from,
                                                              const std::string& to) {
    std::string joined;
    // Empty specifiers were already sorted out as uncertain by the caller, so there is a first
    // character to look at.
    if (to[0] == '.') {
      size_t slash = from.rfind('/');
      // An importer at the root gives a joined path with a leading slash, whose empty segment is
      // skipped below.
      joined = (slash == std::string::npos ? "" : from.substr(0, slash)) + "/" + to;
    } else if (to[0] == '/') {
      joined = to.substr(1);
    } else {
      return std::nullopt;
    }
    std::vector<std::string> kept;
    std::string segment;
    std::istringstream in(joined + "/");
    while (std::getline(in, segment, '/')) {
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        // For "../../above" in src/c.ts the first ".." removes src and the second finds nothing
        // left. The empty list differs from nullopt: the edge is not bare, yet it can neither
        // resolve nor make an owner.
        if (kept.empty()) return std::vector<std::string>{};
        kept.pop_back();
      } else {
        kept.push_back(segment);
      }
    }
    std::string p;
    for (const std::string& k : kept)
      p += (p.empty() ? "" : "/") + k;
    // Order is precedence: the exact path, then 11 extensions, then 11 index files, 23 candidates
    // in all. So src/lib.svelte is preferred to src/lib/index.js.
    std::vector<std::string> out = {p};
    const char* exts[] = {".js",  ".mjs", ".cjs",  ".ts",  ".tsx",   ".jsx",
                          ".mts", ".cts", ".json", ".vue", ".svelte"};
    for (const char* e : exts)
      out.push_back(p + e);
    for (const char* e : exts)
      out.push_back(p + "/index" + e);
    return out;
  }

  const Scenario& s_;
  std::set<std::string> nodes_;
};

// Random graphs over a small universe of paths, so that resolution,
// unresolved candidates, cycles, repeated test-map sources and missing files
// all occur often.
Scenario randomScenario(std::mt19937& rng) {
  // Works on plain arrays, std::array and vectors alike; the list must not be empty, because its
  // size is the divisor.
  auto pick = [&](const auto& options) { return options[rng() % std::size(options)]; };
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  const char* dirs[] = {"", "src/", "src/lib/", "test/", "src/lib/deep/"};
  const char* names[] = {"a", "b", "c", "index", "util", "x.test", "y.spec"};
  const char* exts[] = {".ts", ".js", ".tsx", ".json", ""};
  std::vector<std::string> universe;
  // Draws may repeat, so there can be fewer than 24 distinct paths.
  for (int i = 0; i < 24; ++i) {
    universe.push_back(std::string(pick(dirs)) + pick(names) + pick(exts));
  }
  auto relativeSpecifier = [&](const std::string& from, const std::string& target) {
    // A specifier from `from` to `target`, spelled with "..", sometimes
    // without its extension, sometimes as its directory.
    size_t depth = static_cast<size_t>(std::count(from.begin(), from.end(), '/'));
    // Climbs to the root and goes down again: from src/lib/a.ts to test/b.js gives
    // "../../test/b.js".
    std::string up;
    for (size_t i = 0; i < depth; ++i)
      up += "../";
    std::string spec = (up.empty() ? "./" : up) + target;
    if (chance(40)) {
      size_t dot = spec.rfind('.');
      // The dot must come after the last slash; otherwise cutting "../test/a" would hit the dots
      // of "..".
      if (dot != std::string::npos && dot > spec.rfind('/')) spec.resize(dot);
    }
    // Replaces the last name with ".", so the specifier names the target's directory and can
    // resolve through an index file.
    if (chance(10)) spec = spec.substr(0, spec.rfind('/') + 1) + ".";
    // Overrides whatever was built above with a path taken from the root, its extension kept.
    if (chance(10)) spec = "/" + target;
    return spec;
  };
  Scenario s;
  int edgeCount = static_cast<int>(rng() % 30);
  for (int i = 0; i < edgeCount; ++i) {
    std::string from = pick(universe);
    // Four special kinds get one chance in 20 each; the other 16 in 20 are ordinary relative
    // imports.
    int kind = static_cast<int>(rng() % 20);
    if (kind == 0) {
      s.edges.push_back(Edge{from, "./pages/${p}", std::nullopt, false});
    } else if (kind == 1) {
      // The specifier may well match a node, which shows that the "dynamic" kind takes precedence
      // over resolving.
      s.edges.push_back(Edge{from, relativeSpecifier(from, pick(universe)), "dynamic", false});
    } else if (kind == 2) {
      s.edges.push_back(Edge{from, pick(std::array{"node:child_process", "worker_threads"}),
                             std::nullopt, false});
    } else if (kind == 3) {
      // One name that is no node, one that may be, and one that climbs above the root except from
      // src/lib/deep/, where three steps up land exactly on it.
      s.edges.push_back(
          Edge{from, pick(std::array{"react", "src/a.ts", "../../../up"}), std::nullopt, false});
    } else {
      s.edges.push_back(imports(from, relativeSpecifier(from, pick(universe))));
    }
  }
  int entryCount = static_cast<int>(rng() % 5);
  for (int i = 0; i < entryCount; ++i) {
    TestsEntry t{pick(universe), {}};
    for (int k = static_cast<int>(rng() % 3); k > 0; --k)
      t.tests.push_back(pick(universe));
    s.testsMap.push_back(t);
    // A second entry for the same source makes the merging of entries matter.
    if (chance(30)) s.testsMap.push_back(TestsEntry{t.sourceFile, {pick(universe)}});
  }
  // The draws are independent, so a changed path may be a node or not and may exist or be deleted,
  // in every combination.
  for (const std::string& p : universe) {
    if (chance(20)) s.files.push_back(p);
    if (chance(15)) s.changed.push_back(p);
    if (chance(70)) s.existing.insert(p);
  }
  // The universe may hold a path twice, so the changed list is sorted and cleared of repeats.
  std::sort(s.changed.begin(), s.changed.end());
  s.changed.erase(std::unique(s.changed.begin(), s.changed.end()), s.changed.end());
  s.certain = chance(70);
  return s;
}

TEST(PropagateImpactTest, AgreesWithANaiveModelOnRandomGraphs) {
  // The fixed seed repeats the same sequence of graphs in each run of a build, so a reported round
  // can be reproduced.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    Scenario s = randomScenario(rng);
    Outcome expected = Model(s).run();
    Outcome actual = propagate(s);
    if (actual != expected) {
      std::ostringstream graph;
      // The kind is printed only as a mark; the generator sets no other kind than "dynamic" and
      // leaves the dynamic flag false.
      for (const Edge& e : s.edges)
        graph << e.from << " -> " << e.to << (e.kind ? " (kind)" : "") << "\n";
      for (const TestsEntry& t : s.testsMap) {
        graph << "map " << t.sourceFile << ":";
        for (const std::string& x : t.tests)
          graph << " " << x;
        graph << "\n";
      }
      for (const std::string& c : s.changed)
        graph << "changed " << c << "\n";
      ADD_FAILURE() << "round " << round << "\n"
                    << graph.str() << "expected " << expected << "\nactual   " << actual;
      // One counterexample is enough; going on could bury it under thousands of further graphs.
      break;
    }
  }
}

}  // namespace
}  // namespace pelo::impact
