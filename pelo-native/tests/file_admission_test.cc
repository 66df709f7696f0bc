// Every operation that reads workspace files admits them through the same
// checks; these tests run the executable on one fixture of every kind of
// path and hold each operation to its own words for the same outcome, then
// change the tree while the operations run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/sha256.h"
#include "discover/git_fixtures.h"
#include "impact_project.h"
#include "support/run_pelo.h"
#include "support/temp_workspace.h"

namespace pelo::native {
namespace {

using pelo::discover::testing::writeFakeGit;
using testing::PeloOptions;
using testing::PeloRun;
using testing::runPelo;
using testing::tempDir;
using testing::tempFile;
using testing::tempLink;
using testing::TempWorkspace;

JsonValue runOne(const JsonValue& request, const PeloOptions& options = {}) {
  PeloRun run = runPelo(toJson(request) + "\n", options);
  EXPECT_EQ(run.err, "");
  std::vector<std::string> lines = run.lines();
  if (lines.empty()) {
    ADD_FAILURE() << "no response; exit " << run.exitStatus;
    return JsonValue();
  }
  Result<JsonValue> response = parseJson(lines.back());
  if (!response.ok()) {
    ADD_FAILURE() << "not JSON: " << lines.back();
    return JsonValue();
  }
  EXPECT_EQ(run.exitStatus, response->memberIsTrue("ok") ? 0 : 2);
  return std::move(response).value();
}

JsonArray array(const std::vector<std::string>& items) {
  return JsonArray(items.begin(), items.end());
}

// One row per kind of path; one column per operation. hash has a cap of 100
// bytes, discover a maxHashBytes of 100, impact no cap.
TEST(FileAdmissionTest, OneOutcomeTableWordedByEachOperation) {
  struct Row {
    const char* path;
    const char* hash;      // "ok" or the reason
    const char* impact;    // "digest", "absent" or "unreadable"
    const char* discover;  // "hashed", "listed" (without a digest) or "dropped"
  };
  const Row rows[] = {
      {"a.ts", "ok", "digest", "hashed"},
      {"inner.ts", "ok", "digest", "hashed"},
      {"escape.ts", "symlink-escape", "unreadable", "dropped"},
      {"escape-dir.ts", "not-file", "unreadable", "dropped"},
      {"dir.ts", "not-file", "absent", "dropped"},
      {"dangling.ts", "missing", "absent", "dropped"},
      {"pipe.ts", "not-file", "absent", "dropped"},
      {"big.ts", "too-large", "digest", "listed"},
      {"missing.ts", "missing", "absent", "dropped"},
      {"../up.ts", "invalid-path", "unreadable", "dropped"},
  };
  Project p({tempFile("a.ts", "alpha"), tempLink("inner.ts", "a.ts"),
             tempFile("../outside.ts", "secret"), tempLink("escape.ts", "../outside.ts"),
             tempDir("../outside-dir"), tempLink("escape-dir.ts", "../outside-dir"),
             tempDir("dir.ts"), tempLink("dangling.ts", "nowhere.ts"),
             tempFile("big.ts", std::string(200, 'b')), tempFile("../up.ts", "up")});
  TempWorkspace& ws = p.ws();
  ASSERT_EQ(::mkfifo(ws.path("pipe.ts").c_str(), 0644), 0);
  std::vector<std::string> paths;
  for (const Row& row : rows) paths.push_back(row.path);

  JsonObject hash;
  hash.set("op", "hash");
  hash.set("root", ws.root());
  hash.set("files", array(paths));
  hash.set("maxBytes", 100);
  JsonValue hashed = runOne(hash);

  p.request().set("files", array(paths));
  JsonValue impact = p.run();
  std::map<std::string, std::string> impactDigests;
  Result<JsonValue> segment = parseJson(fileText(p.segment()));
  ASSERT_TRUE(segment.ok());
  for (const auto& [key, value] : segment->get("entries")->asObject()) {
    impactDigests[key.substr(std::string("web:").size())] = value.asString();
  }

  // git lists every row, so that each reaches the stat phase.
  std::string bin = ws.base() + "/bin";
  std::string listing;
  for (const std::string& path : paths) listing += path + "\\0";
  writeFakeGit(bin, "case \"$*\" in *--others*) ;; *) printf '" + listing + "' ;; esac");
  JsonObject discover;
  discover.set("op", "discover");
  discover.set("root", ws.root());
  discover.set("extensions", JsonArray{".ts"});
  discover.set("maxHashBytes", 100);
  PeloOptions withFakeGit;
  withFakeGit.env = {"PATH=" + bin + ":/usr/bin:/bin"};
  JsonValue discovered = runOne(discover, withFakeGit);
  ASSERT_EQ(discovered.get("source")->asString(), "git") << toJson(discovered);
  std::map<std::string, const JsonValue*> discoveredByPath;
  for (const JsonValue& file : discovered.get("files")->asArray()) {
    discoveredByPath[file.get("path")->asString()] = &file;
  }

  const std::string alphaDigest = sha256Hex("alpha");
  const std::vector<JsonValue>& hashEntries = hashed.get("files")->asArray();
  ASSERT_EQ(hashEntries.size(), std::size(rows));
  Paths reasons = strings(impact.get("reasons"));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.path);
    const JsonValue& entry = hashEntries[i];
    const JsonValue* reason = entry.get("reason");
    EXPECT_EQ(reason != nullptr ? reason->asString() : std::string("ok"), row.hash);

    bool unreadable = std::find(reasons.begin(), reasons.end(),
                                std::string("unreadable-path:") + row.path) != reasons.end();
    std::string impactWord = impactDigests.contains(row.path) ? "digest"
                             : unreadable                     ? "unreadable"
                                                              : "absent";
    EXPECT_EQ(impactWord, row.impact);

    auto found = discoveredByPath.find(row.path);
    std::string discoverWord = found == discoveredByPath.end()         ? "dropped"
                               : found->second->get("sha256")->isNull() ? "listed"
                                                                        : "hashed";
    EXPECT_EQ(discoverWord, row.discover);
    // Whoever reads a file reads the same bytes.
    if (std::string(row.hash) == "ok") {
      EXPECT_EQ(entry.get("sha256")->asString(), alphaDigest);
      EXPECT_EQ(impactDigests[row.path], alphaDigest);
      EXPECT_EQ(found->second->get("sha256")->asString(), alphaDigest);
    }
  }
}

// A directory swapped, again and again, for a link to outside while the
// stat phase hashes its files: no digest of an outside file may come back,
// and an outside that never ends (links to /dev/zero) must not hold the
// answer past its deadline.
TEST(FileAdmissionTest, DiscoverNeverHashesWhatASwappedDirectoryLeadsTo) {
  struct Case {
    const char* name;
    bool toDevZero;
  };
  for (const Case& c : {Case{"outside files", false}, Case{"links to /dev/zero", true}}) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws({tempDir("d"), tempDir("../out")});
    constexpr int FILES = 20'000;
    for (int i = 0; i < FILES; ++i) {
      std::string name = "/x" + std::to_string(i) + ".ts";
      ASSERT_TRUE(pelo::testing::writeFile(ws.path("d") + name, "inside\n"));
      std::string outside = ws.base() + "/out" + name;
      if (c.toDevZero) {
        ASSERT_EQ(::symlink("/dev/zero", outside.c_str()), 0);
      } else {
        ASSERT_TRUE(pelo::testing::writeFile(outside, "SECRET\n"));
      }
    }
    std::string bin = ws.base() + "/bin";
    std::string listing = ws.base() + "/listing";
    {
      std::string names;
      for (int i = 0; i < FILES; ++i) names += "d/x" + std::to_string(i) + ".ts" + '\0';
      ASSERT_TRUE(pelo::testing::writeFile(listing, names));
    }
    // The fake git leaves a mark once it has listed, so the swapping starts
    // when the stat phase does, however slowly the process starts (under
    // emulation start-up alone can outlast any fixed delay).
    std::string listed = ws.base() + "/listed";
    writeFakeGit(bin, "case \"$*\" in *--others*) ;; *) cat '" + listing + "'; : > '" + listed +
                          "' ;; esac");
    JsonObject request;
    request.set("op", "discover");
    request.set("root", ws.root());
    request.set("extensions", JsonArray{".ts"});
    request.set("threads", 1);
    request.set("deadlineMs", 10'000);
    // git lists every file whatever the directory is at the moment, so that
    // all of them reach the stat phase while the swapping goes on.
    PeloOptions options;
    options.env = {"PATH=" + bin + ":/usr/bin:/bin"};
    const std::string inside = sha256Hex("inside\n");
    // A run may find the directory swapped at every check it makes and
    // drop every file, which proves nothing; a few runs make one that hashes
    // likely, and no run may ever hash an outside file.
    size_t hashedInAnyRun = 0;
    bool timedOut = false;
    for (int attempt = 0; attempt < 4 && hashedInAnyRun == 0 && !timedOut; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      ::unlink(listed.c_str());
      std::atomic<bool> done{false};
      std::thread swapper([&] {
        const std::string d = ws.path("d"), real = ws.path("d.real");
        struct stat st;
        while (!done.load() && ::stat(listed.c_str(), &st) != 0) ::usleep(1'000);
        // The first files are checked while the directory is still real, so
        // the directory's path is known to be inside before the swapping starts.
        ::usleep(20'000);
        while (!done.load()) {
          if (::rename(d.c_str(), real.c_str()) != 0) continue;
          (void)::symlink("../out", d.c_str());
          ::usleep(200);
          (void)::unlink(d.c_str());
          (void)::rename(real.c_str(), d.c_str());
          ::usleep(200);
        }
      });
      JsonValue response = runOne(request, options);
      done = true;
      swapper.join();
      if (response.memberIsTrue("ok")) {
        size_t foreign = 0;
        for (const JsonValue& file : response.get("files")->asArray()) {
          if (file.get("sha256")->isNull()) continue;
          ++hashedInAnyRun;
          if (file.get("sha256")->asString() != inside) ++foreign;
        }
        EXPECT_EQ(foreign, 0u) << "digests of files outside the root";
      } else {
        ASSERT_NE(response.get("error"), nullptr) << toJson(response);
        EXPECT_EQ(response.get("error")->get("code")->asString(), "timeout");
        timedOut = true;
      }
    }
    if (!timedOut) {
      EXPECT_GT(hashedInAnyRun, 0u);
    }
  }
}

// A cancel takes effect inside a file, not only between files: a huge
// sparse node would otherwise keep the run hashing for a minute.
TEST(FileAdmissionTest, CancelEndsTheDigestOfAHugeNode) {
  Project p({tempFile("huge.ts")});
  ASSERT_EQ(::truncate(p.ws().path("huge.ts").c_str(), off_t{20} << 30), 0);
  JsonObject payload = p.request();
  payload.set("files", JsonArray{"huge.ts"});
  // Hashing 20 GiB takes far longer than the 30 s the run is given.
  PeloRun run = runCancelledImpact(std::move(payload), 30);
  std::vector<std::string> lines = run.lines();
  ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
  EXPECT_EQ(lines[0], R"({"phase":"hash","total":1,"type":"progress"})");
  EXPECT_NE(lines[1].find(R"("status":"cancelled")"), std::string::npos) << lines[1];
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(fileText(p.checkpoint()), "<absent>");
}

}  // namespace
}  // namespace pelo::native
