// The impact operation through the executable on state directories that
// others can write to: links planted at the names the store writes, store
// directories that are links, devices and named pipes in place of the store's
// files and of the input files, and a file-size limit. Every run must end in
// one JSON response, and nothing outside the state directory may be written
// or deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <system_error>

#include "base/json.h"
#include "impact_project.h"
#include "platform/env.h"
#include "support/run_pelo.h"
#include "support/temp_workspace.h"

namespace pelo::native {
namespace {

using testing::PeloOptions;
using testing::TempEntry;
using testing::tempFifo;
using testing::tempFile;
using testing::tempLink;

constexpr int64_t LONG_AGO_MS = 1'000'000'000'000;  // September 2001

// A project of one source file and its test, with its graph in the request.
class SmallProject : public Project {
 public:
  SmallProject() : Project({tempFile("src/a.ts", "a\n"), tempFile("src/a.test.ts", "t\n")}) {
    request().set("edges", JsonArray{edge("src/a.test.ts", "./a")});
    request().set("testsMap", JsonArray{entry("src/a.ts", {"src/a.test.ts"})});
  }
  std::string cache() const { return stateDir() + "/cache"; }
  // Runs the cold first run, which must commit.
  void commitFirst() {
    JsonValue r = run();
    ASSERT_TRUE(r.memberIsTrue("ok")) << toJson(r);
    ASSERT_EQ(r.get("commit")->asString(), "committed");
  }
  // Puts `entry` (its path relative to the root, as fixtures take it) in
  // place of whatever is at the absolute path `at`.
  void replace(const std::string& at, TempEntry entry) {
    if (platform::Env::system().linkStatus(at).ok()) ws().remove(relative(at));
    entry.path = relative(at);
    ws().add(entry);
  }
};

// Quoted for the shell: the temporary directories carry no quote.
std::string q(const std::string& text) {
  return "'" + text + "'";
}

std::optional<platform::FileKind> kindOf(const std::string& path) {
  Result<platform::FileStatus, platform::OsError> st = platform::Env::system().linkStatus(path);
  if (!st.ok()) return std::nullopt;
  return st->kind;
}

// Every entry below `dir` with its bytes ("<dir>" for directories), to show
// that nothing there was written, created or deleted.
std::map<std::string, std::string> contentsBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string path = it->path().string();
    out[path.substr(dir.size() + 1)] = it->is_directory(ec) ? "<dir>" : fileText(path);
  }
  if (ec) out["<error>"] = ec.message();
  return out;
}

TEST(HostileStateTest, LinksAtTemporaryNamesAreNeverWrittenThrough) {
  // Temporary names carry the process id and the thread number, which can
  // be guessed; the executable replaces the shell that plants the link, so
  // $$ is the id it writes under, and its committing thread is the first to
  // ask for a write token.
  struct Case {
    const char* name;
    bool segment;  // at the temporary segment, else at the temporary checkpoint
    const char* link;
    bool dangling;  // the link names a file that does not exist
  };
  const Case cases[] = {
      {"symbolic link at the temporary checkpoint", false, "ln -s", false},
      {"hard link at the temporary checkpoint", false, "ln", false},
      {"symbolic link to nothing at the temporary checkpoint", false, "ln -s", true},
      {"symbolic link at the temporary segment", true, "ln -s", false},
      {"hard link at the temporary segment", true, "ln", false},
      {"symbolic link to nothing at the temporary segment", true, "ln -s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallProject p;
    p.commitFirst();
    std::string victim = p.ws().base() + "/outside/victim";
    if (!c.dangling) p.ws().add(tempFile("../outside/victim", "precious"));
    std::string stem = p.cache() + "/checkpoint-web";
    if (c.segment) {
      // Without its segment, the next commit publishes it anew.
      std::string segment = p.segment();
      p.ws().remove(p.relative(segment));
      stem = segment.substr(0, segment.size() - std::string_view(".json").size());
    }
    PeloOptions options;
    options.shellPrelude =
        std::string(c.link) + " " + q(victim) + " " + q(stem) + ".$$.ThreadId1.tmp";
    JsonValue r = p.run(options);
    EXPECT_TRUE(r.memberIsTrue("ok")) << toJson(r);
    if (!r.memberIsTrue("ok")) continue;
    EXPECT_EQ(r.get("commit")->asString(), "committed");
    if (c.dangling) {
      EXPECT_FALSE(kindOf(victim).has_value());
    } else {
      EXPECT_EQ(fileText(victim), "precious");
    }
    EXPECT_EQ(kindOf(p.checkpoint()), platform::FileKind::Regular);
    EXPECT_EQ(kindOf(p.segment()), platform::FileKind::Regular);
    JsonValue warm = p.run();
    EXPECT_FALSE(warm.get("cold")->asBool()) << toJson(warm);
  }
}

TEST(HostileStateTest, LinkedStoreDirectoriesAreNeitherWrittenNorCollected) {
  // A directory outside holding old files named like the store's own, and a
  // link to it in place of one of the store's directories. A commit refuses
  // to write through a linked cache or segments directory; collection looks
  // into none of them.
  struct Case {
    const char* linked;  // under the state directory
    const char* commit;
  };
  const Case cases[] = {
      {"cache/segments", "error"},
      {"cache/leases", "committed"},
      {"cache", "error"},
  };
  const std::string digest(64, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    SmallProject p;
    p.commitFirst();
    for (const std::string& name :
         {digest + ".json", digest + ".7.ThreadId1.tmp", std::string("lease"),
          "segments/" + digest + ".json", std::string("leases/lease"),
          std::string("checkpoint-web.json")}) {
      p.ws().add(tempFile("../victims/" + name, "victim " + name, LONG_AGO_MS));
    }
    std::string victims = p.ws().base() + "/victims";
    std::map<std::string, std::string> before = contentsBelow(victims);
    p.replace(p.stateDir() + "/" + c.linked, tempLink("", victims));
    p.request().set("gc", true);
    JsonValue r = p.run();
    EXPECT_TRUE(r.memberIsTrue("ok")) << toJson(r);
    if (!r.memberIsTrue("ok")) continue;
    EXPECT_EQ(r.get("commit")->asString(), c.commit);
    Paths reasons = strings(r.get("reasons"));
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "state-write-failed"),
              std::string(c.commit) == "error" ? 1 : 0);
    EXPECT_EQ(contentsBelow(victims), before);
    EXPECT_EQ(kindOf(p.stateDir() + "/" + c.linked), platform::FileKind::Symlink);
  }
}

// What takes the place of a file: each must be refused without reading it,
// and without waiting (a pipe without a writer, a device without an end).
struct Hostile {
  const char* name;
  std::function<TempEntry()> make;
};
const Hostile HOSTILES[] = {
    {"a link to /dev/zero", [] { return tempLink("", "/dev/zero"); }},
    {"a named pipe", [] { return tempFifo(""); }},
};

TEST(HostileStateTest, StoreFilesThatAreNotRegularFiles) {
  struct Case {
    const char* role;
    // Puts the hostile entry in place after the committed first run.
    std::function<void(SmallProject&, const Hostile&)> plant;
    std::function<void(SmallProject&, const JsonValue&)> check;
  };
  const Case cases[] = {
      {"checkpoint: a cold start without a reason, then replaced",
       [](SmallProject& p, const Hostile& h) { p.replace(p.checkpoint(), h.make()); },
       [](SmallProject& p, const JsonValue& r) {
         EXPECT_EQ(strings(r.get("reasons")), Paths{"cold-state"});
         EXPECT_EQ(r.get("commit")->asString(), "committed");
         EXPECT_EQ(r.get("state")->get("graphRevision")->asUnsigned(), 1u);
         EXPECT_EQ(kindOf(p.checkpoint()), platform::FileKind::Regular);
       }},
      {"lock: never broken",
       [](SmallProject& p, const Hostile& h) {
         p.replace(p.cache() + "/checkpoint-web.lock", h.make());
       },
       [](SmallProject& p, const JsonValue& r) {
         EXPECT_EQ(r.get("commit")->asString(), "locked");
         EXPECT_NE(kindOf(p.cache() + "/checkpoint-web.lock"), platform::FileKind::Regular);
         EXPECT_TRUE(kindOf(p.cache() + "/checkpoint-web.lock").has_value());
       }},
      {"young lease: left alone",
       [](SmallProject& p, const Hostile& h) {
         p.replace(p.cache() + "/leases/run-1", h.make());
         p.request().set("gc", true);
       },
       [](SmallProject& p, const JsonValue& r) {
         EXPECT_EQ(r.get("commit")->asString(), "committed");
         EXPECT_TRUE(kindOf(p.cache() + "/leases/run-1").has_value());
       }},
      {"segment: missing, then published again",
       [](SmallProject& p, const Hostile& h) { p.replace(p.segment(), h.make()); },
       [](SmallProject& p, const JsonValue& r) {
         EXPECT_EQ(strings(r.get("reasons")), (Paths{"cold-reason:segment-missing", "cold-state"}));
         EXPECT_EQ(r.get("commit")->asString(), "committed");
         EXPECT_EQ(kindOf(p.segment()), platform::FileKind::Regular);
         JsonValue warm = p.run();
         EXPECT_TRUE(strings(warm.get("reasons")).empty()) << toJson(warm);
       }},
  };
  for (const Hostile& h : HOSTILES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.role) + ", " + h.name);
      SmallProject p;
      p.commitFirst();
      c.plant(p, h);
      JsonValue r = p.run();
      EXPECT_TRUE(r.memberIsTrue("ok")) << toJson(r);
      if (r.memberIsTrue("ok")) c.check(p, r);
    }
  }
}

TEST(HostileStateTest, ExpiredLeaseThatIsALinkGoesAndItsTargetStays) {
  SmallProject p;
  p.commitFirst();
  p.ws().add(tempFile("../outside/lease", "{\"segmentSha256\":\"x\"}"));
  TempEntry lease = tempLink("", p.ws().base() + "/outside/lease");
  lease.mtimeMs = LONG_AGO_MS;
  p.replace(p.cache() + "/leases/run-1", lease);
  p.request().set("gc", true);
  JsonValue r = p.run();
  ASSERT_TRUE(r.memberIsTrue("ok")) << toJson(r);
  EXPECT_FALSE(kindOf(p.cache() + "/leases/run-1").has_value());
  EXPECT_EQ(fileText(p.ws().base() + "/outside/lease"), "{\"segmentSha256\":\"x\"}");
}

TEST(HostileStateTest, InputFilesThatAreNotRegularFiles) {
  struct Input {
    const char* pathMember;
    const char* inlineMember;
  };
  const Input inputs[] = {{"edgesPath", "edges"}, {"testsMapPath", "testsMap"}};
  struct Case {
    const char* name;
    std::function<std::string(SmallProject&)> path;
  };
  const Case cases[] = {
      {"/dev/zero itself", [](SmallProject&) { return std::string("/dev/zero"); }},
      {"a link to /dev/zero (links are followed)",
       [](SmallProject& p) {
         p.ws().add(tempLink("../input", "/dev/zero"));
         return p.ws().base() + "/input";
       }},
      {"a named pipe",
       [](SmallProject& p) {
         p.ws().add(tempFifo("../input"));
         return p.ws().base() + "/input";
       }},
      {"a directory", [](SmallProject& p) { return p.ws().base(); }},
  };
  for (const Input& in : inputs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(in.pathMember) + ": " + c.name);
      SmallProject p;
      std::string path = c.path(p);
      (void)p.request().erase(in.inlineMember);
      p.request().set(in.pathMember, path);
      JsonValue r = p.run();
      const JsonValue* error = r.get("error");
      EXPECT_TRUE(error != nullptr) << toJson(r);
      if (error == nullptr) continue;
      EXPECT_EQ(error->get("code")->asString(), "graph");
      EXPECT_EQ(error->get("message")->asString(), path + ": not a regular file");
    }
  }
}

TEST(HostileStateTest, FileSizeLimitIsAWriteFailureNotAKillingSignal) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer writes a file of its own before main, which the limit
  // forbids: the process dies before it is ours.
  GTEST_SKIP() << "the sanitizer's start-up cannot run under a file-size limit";
#endif
  SmallProject p;
  PeloOptions options;
  options.shellPrelude = "ulimit -f 0";
  JsonValue r = p.run(options);
  ASSERT_TRUE(r.memberIsTrue("ok")) << toJson(r);
  EXPECT_EQ(r.get("commit")->asString(), "error");
  EXPECT_EQ(strings(r.get("reasons")), (Paths{"cold-state", "state-write-failed"}));
  // Without the limit the same state directory takes the commit.
  r = p.run();
  EXPECT_EQ(r.get("commit")->asString(), "committed");
}

}  // namespace
}  // namespace pelo::native
