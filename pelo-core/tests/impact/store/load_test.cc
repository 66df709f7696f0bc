/*
 * Runs loadProjectState on state directories written to disk and checks the entries, cold reason
 * and base revision it returns. A fixture is usually a checkpoint that names a segment by the
 * SHA-256 of its bytes, plus that segment. The load has to accept the checkpoint, find the segment
 * and confirm its digest before it takes the entries of the requested project. When a check fails
 * the result has a reason and no entries, but the revision is still reported if the checkpoint
 * could supply one. FaultEnv mostly serves to count calls here, and once to change the checkpoint
 * in the middle of a load.
 */
#include "impact/store/load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/sha256.h"
#include "impact/store/store_test_util.h"
#include "support/fault_env.h"
#include "support/temp_workspace.h"

namespace pelo::impact::store {
namespace {

using pelo::testing::EnvCall;
using pelo::testing::FaultEnv;
using pelo::testing::TempEntry;
using pelo::testing::tempFifo;
using pelo::testing::tempFile;
using pelo::testing::tempLink;
using pelo::testing::TempWorkspace;

const std::string DIGEST_A(64, 'a');
// These constants build on each other and are initialised from top to bottom, so their order
// matters: the digest must be taken from the finished segment bytes.
const std::string SEGMENT = segmentBytes("web", {{"src/a.ts", DIGEST_A}, {"src/b.ts", "b"}});
const std::string SEGMENT_SHA = sha256Hex(SEGMENT);

// A checkpoint of project web naming `sha`, with `extra` members spliced in
// (a later duplicate key wins, so extra can also override).
std::string checkpoint(const std::string& extra = "", const std::string& sha = SEGMENT_SHA) {
  // `extra` goes last and must begin with a comma. With ",\"schema\":3" the text holds schema 2
  // and then schema 3, and 3 counts. `sha` is not escaped, so a JSON escape in it reaches the
  // parser as an escape.
  return "{\"graphRevision\":3,\"schema\":2,\"segmentSha256\":\"" + sha + "\"" + extra + "}";
}

// A segment file named by its own digest.
TempEntry segmentFile(const std::string& bytes) {
  // The name matches the content by construction, so rows that need a mismatch write their segment
  // file by hand.
  return tempFile("cache/segments/" + sha256Hex(bytes) + ".json", bytes);
}

void expectNothingWritten(FaultEnv& env) {
  // Loading must leave the disk alone. The list has the calls that change something by path and
  // those that work relative to a directory handle; a new call of this sort is only covered once
  // it is added here.
  for (EnvCall call :
       {EnvCall::CreateExclusive, EnvCall::Rename, EnvCall::HardLink, EnvCall::RemoveFile,
        EnvCall::CreateDirectories, EnvCall::CreateDirectoryAt, EnvCall::CreateExclusiveAt,
        EnvCall::RenameAt, EnvCall::RemoveFileAt, EnvCall::TouchAt}) {
    EXPECT_EQ(env.callCount(call), 0) << pelo::testing::envCallName(call);
  }
}

TEST(LoadProjectStateTest, OnDiskFixtures) {
  // The name webx starts with web, so this segment shows that a key must match the project name
  // together with its colon.
  const std::string otherSegment = segmentBytes("webx", {{"a", "1"}});
  // Two of these five members survive for project web: "web:" with an empty remainder as key, and
  // "web:s". The number is dropped, "web" has no colon, and "we:x" has another prefix.
  const std::string oddSegment =
      R"({"entries":{"web:":"empty key","web:n":5,"web:s":"ok","web":"no colon","we:x":"y"}})";
  const std::string entriesNotObject = R"({"entries":["web:a"]})";
  const std::string notJson = "{\"entries\":";
  // As in any parsed document, the last of repeated keys counts, the last
  // "entries" among them.
  const std::string repeatedKeys =
      R"({"entries":{"web:z":"1"},"x":[{"entries":{}}],)"
      R"("entries":{"web:a":"1","web:a":2,"web:b":"x","web:b":"y","web:c":3,"web:c":"\u00e9"}})";
  // The entries are complete and well formed before the error, a trailing comma in "x". Entries
  // already collected must be thrown away, so the parser has to reach the end before anything is
  // returned.
  const std::string brokenAfterEntries = R"({"entries":{"web:a":"1"},"x":[1,]})";
  struct Case {
    const char* name;
    std::vector<TempEntry> files;
    // No reason does not by itself mean a warm load: a missing checkpoint also gives none, with no
    // entries and revision 0.
    std::optional<ColdReason> reason;
    StateEntries entries;
    // Expected even for cold results, since a checkpoint whose state cannot be used may still
    // supply its revision.
    uint64_t revision;
    // The versions the caller asks for, not those in the checkpoint. A checkpoint without a
    // version counts as having an empty one, so these defaults match it.
    std::string parserVersion = "";
    std::string policyVersion = "";
  };
  // The keys come back without the "web:" in front.
  const StateEntries warm{{"src/a.ts", DIGEST_A}, {"src/b.ts", "b"}};
  // A checkpoint that is a link or a pipe counts as absent: no reason, revision 0. A segment of
  // that kind gives SegmentMissing with revision 3, since the checkpoint was readable. Rows with
  // an upper-case or empty digest place a file under exactly that name, so it is found and only
  // the comparison with the computed digest refuses it. In the repeated keys row z is lost with
  // the first "entries", a is dropped because its last value is a number, and b and c take their
  // last values.
  const Case cases[] = {
      {"empty state directory", {}, std::nullopt, {}, 0},
      {"warm",
       {tempFile("cache/checkpoint-web.json", checkpoint()), segmentFile(SEGMENT)},
       std::nullopt,
       warm,
       3},
      {"checkpoint followed by whitespace",
       {tempFile("cache/checkpoint-web.json", checkpoint() + "\n  \n"), segmentFile(SEGMENT)},
       std::nullopt,
       warm,
       3},
      {"truncated checkpoint",
       {tempFile("cache/checkpoint-web.json", checkpoint().substr(0, 40)), segmentFile(SEGMENT)},
       ColdReason::CheckpointCorrupt,
       {},
       0},
      {"checkpoint with bytes that are not UTF-8",
       {tempFile("cache/checkpoint-web.json", checkpoint(",\"snapshotId\":\"\xff\"")),
        segmentFile(SEGMENT)},
       ColdReason::CheckpointCorrupt,
       {},
       0},
      {"checkpoint followed by a second value",
       {tempFile("cache/checkpoint-web.json", checkpoint() + "{}"), segmentFile(SEGMENT)},
       ColdReason::CheckpointCorrupt,
       {},
       0},
      {"checkpoint is an array",
       {tempFile("cache/checkpoint-web.json", "[2]")},
       ColdReason::SchemaIncompatible,
       {},
       0},
      {"schema absent",
       {tempFile("cache/checkpoint-web.json",
                 "{\"graphRevision\":4,\"segmentSha256\":\"" + SEGMENT_SHA + "\"}"),
        segmentFile(SEGMENT)},
       ColdReason::SchemaIncompatible,
       {},
       4},
      {"schema 2.0",
       {tempFile("cache/checkpoint-web.json", checkpoint(",\"schema\":2.0")), segmentFile(SEGMENT)},
       ColdReason::SchemaIncompatible,
       {},
       3},
      {"schema \"2\"",
       {tempFile("cache/checkpoint-web.json", checkpoint(",\"schema\":\"2\"")),
        segmentFile(SEGMENT)},
       ColdReason::SchemaIncompatible,
       {},
       3},
      {"schema -2",
       {tempFile("cache/checkpoint-web.json", checkpoint(",\"schema\":-2")), segmentFile(SEGMENT)},
       ColdReason::SchemaIncompatible,
       {},
       3},
      {"schema 3 still supplies its revision",
       {tempFile("cache/checkpoint-web.json", checkpoint(",\"schema\":3,\"graphRevision\":9"))},
       ColdReason::SchemaIncompatible,
       {},
       9},
      {"parser version changed",
       {tempFile("cache/checkpoint-web.json", checkpoint(",\"parserVersion\":\"p1\"")),
        segmentFile(SEGMENT)},
       ColdReason::VersionChanged,
       {},
       3,
       "p2"},
      {"policy version changed",
       {tempFile("cache/checkpoint-web.json", checkpoint(",\"policyVersion\":\"q1\"")),
        segmentFile(SEGMENT)},
       ColdReason::VersionChanged,
       {},
       3,
       "",
       "q2"},
      {"versions equal",
       {tempFile("cache/checkpoint-web.json",
                 checkpoint(",\"parserVersion\":\"p\",\"policyVersion\":\"q\"")),
        segmentFile(SEGMENT)},
       std::nullopt,
       warm,
       3,
       "p",
       "q"},
      {"absent and non-string versions count as empty",
       {tempFile("cache/checkpoint-web.json", checkpoint(",\"policyVersion\":7")),
        segmentFile(SEGMENT)},
       std::nullopt,
       warm,
       3},
      {"absent versions against a request that has one",
       {tempFile("cache/checkpoint-web.json", checkpoint()), segmentFile(SEGMENT)},
       ColdReason::VersionChanged,
       {},
       3,
       "p"},
      {"segment missing",
       {tempFile("cache/checkpoint-web.json", checkpoint())},
       ColdReason::SegmentMissing,
       {},
       3},
      {"segmentSha256 absent",
       {tempFile("cache/checkpoint-web.json", "{\"graphRevision\":3,\"schema\":2}")},
       ColdReason::SegmentMissing,
       {},
       3},
      {"segment damaged",
       {tempFile("cache/checkpoint-web.json", checkpoint()),
        tempFile("cache/segments/" + SEGMENT_SHA + ".json", SEGMENT + " ")},
       ColdReason::SegmentDigestMismatch,
       {},
       3},
      {"upper-case digest never matches",
       {tempFile("cache/checkpoint-web.json", checkpoint("", "ABC" + SEGMENT_SHA.substr(3))),
        tempFile("cache/segments/ABC" + SEGMENT_SHA.substr(3) + ".json", SEGMENT)},
       ColdReason::SegmentDigestMismatch,
       {},
       3},
      {"empty digest never matches",
       {tempFile("cache/checkpoint-web.json", checkpoint("", "")),
        tempFile("cache/segments/.json", SEGMENT)},
       ColdReason::SegmentDigestMismatch,
       {},
       3},
      {"segment not JSON",
       {tempFile("cache/checkpoint-web.json", checkpoint("", sha256Hex(notJson))),
        segmentFile(notJson)},
       ColdReason::SegmentCorrupt,
       {},
       3},
      {"only another project's entries: warm checks pass, nothing loaded",
       {tempFile("cache/checkpoint-web.json", checkpoint("", sha256Hex(otherSegment))),
        segmentFile(otherSegment)},
       std::nullopt,
       {},
       3},
      {"prefix-only key, number value, foreign keys",
       {tempFile("cache/checkpoint-web.json", checkpoint("", sha256Hex(oddSegment))),
        segmentFile(oddSegment)},
       std::nullopt,
       {{"", "empty key"}, {"s", "ok"}},
       3},
      {"repeated keys and members",
       {tempFile("cache/checkpoint-web.json", checkpoint("", sha256Hex(repeatedKeys))),
        segmentFile(repeatedKeys)},
       std::nullopt,
       {{"b", "y"}, {"c", "\xc3\xa9"}},
       3},
      {"syntax error after the entries",
       {tempFile("cache/checkpoint-web.json", checkpoint("", sha256Hex(brokenAfterEntries))),
        segmentFile(brokenAfterEntries)},
       ColdReason::SegmentCorrupt,
       {},
       3},
      {"entries not an object",
       {tempFile("cache/checkpoint-web.json", checkpoint("", sha256Hex(entriesNotObject))),
        segmentFile(entriesNotObject)},
       std::nullopt,
       {},
       3},
      // The store reads only what it could have written itself: a link is
      // never followed, and a pipe or device is never read. Each link below
      // leads to a state that would load warm.
      {"checkpoint is a link to a checkpoint elsewhere",
       {tempFile("elsewhere/checkpoint.json", checkpoint()),
        tempLink("cache/checkpoint-web.json", "../elsewhere/checkpoint.json"),
        segmentFile(SEGMENT)},
       std::nullopt,
       {},
       0},
      {"checkpoint is a link to /dev/zero",
       {tempLink("cache/checkpoint-web.json", "/dev/zero"), segmentFile(SEGMENT)},
       std::nullopt,
       {},
       0},
      {"checkpoint is a named pipe",
       {tempFifo("cache/checkpoint-web.json"), segmentFile(SEGMENT)},
       std::nullopt,
       {},
       0},
      {"cache is a link to a state elsewhere",
       {tempFile("elsewhere/checkpoint-web.json", checkpoint()),
        tempFile("elsewhere/segments/" + SEGMENT_SHA + ".json", SEGMENT),
        tempLink("cache", "elsewhere")},
       std::nullopt,
       {},
       0},
      {"segment is a link to the segment elsewhere",
       {tempFile("cache/checkpoint-web.json", checkpoint()), tempFile("elsewhere.json", SEGMENT),
        tempLink("cache/segments/" + SEGMENT_SHA + ".json", "../../elsewhere.json")},
       ColdReason::SegmentMissing,
       {},
       3},
      {"segment is a link to /dev/zero",
       {tempFile("cache/checkpoint-web.json", checkpoint()),
        tempLink("cache/segments/" + SEGMENT_SHA + ".json", "/dev/zero")},
       ColdReason::SegmentMissing,
       {},
       3},
      {"segment is a named pipe",
       {tempFile("cache/checkpoint-web.json", checkpoint()),
        tempFifo("cache/segments/" + SEGMENT_SHA + ".json")},
       ColdReason::SegmentMissing,
       {},
       3},
      {"segments is a link to the segments elsewhere",
       {tempFile("cache/checkpoint-web.json", checkpoint()),
        tempFile("elsewhere/" + SEGMENT_SHA + ".json", SEGMENT),
        tempLink("cache/segments", "../elsewhere")},
       ColdReason::SegmentMissing,
       {},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws(c.files);
    // No fault is set; the wrapper is there to count the calls checked at the end.
    FaultEnv env(realEnv());
    // The workspace root is itself the state directory, which is why the fixture paths begin with
    // cache/.
    LoadedState state = loadProjectState(env, ws.root(), "web", c.parserVersion, c.policyVersion);
    EXPECT_EQ(state.coldReason, c.reason)
        << (state.coldReason ? coldReasonText(*state.coldReason) : "none");
    // Compared for cold rows as well, where the expected map is empty, so a failed load may not
    // leave a partial result.
    EXPECT_EQ(state.entries, c.entries);
    EXPECT_EQ(state.baseRevision, c.revision);
    // A warm load names the segment it verified, so a commit need not read it again.
    EXPECT_EQ(state.segmentDigest.empty(), state.entries.empty());
    if (!state.entries.empty()) {
      // Hashes the file on disk again, so the reported digest must belong to a segment that is
      // really there under that name.
      EXPECT_EQ(sha256Hex(fileText(segmentPath(ws.root(), state.segmentDigest))),
                state.segmentDigest);
    }
    expectNothingWritten(env);
  }
}

TEST(LoadProjectStateTest, MissingStateDirectoryIsNotCreated) {
  TempWorkspace ws;
  LoadedState state = loadProjectState(realEnv(), ws.path("state"), "web", "", "");
  // A state directory that does not exist is an ordinary first run: no reason, no entries,
  // revision 0.
  EXPECT_FALSE(state.coldReason.has_value());
  EXPECT_TRUE(state.entries.empty());
  EXPECT_EQ(state.baseRevision, 0u);
  EXPECT_FALSE(fileExists(ws.path("state")));
}

TEST(LoadProjectStateTest, DigestThatWouldLeaveTheSegmentsDirectoryIsNeverAPath) {
  // Each text names a file that exists if it were used as a path.
  struct Case {
    std::string digest;
    std::vector<TempEntry> files;
  };
  // The files are what a naive join would open: "../../elsewhere" plus .json leads from
  // cache/segments to elsewhere.json in the root. The first row needs no file because it leads to
  // the checkpoint itself. In the last one the zero byte would end the path early, leaving just x.
  const Case cases[] = {
      {"../checkpoint-web", {}},
      {"../../elsewhere", {tempFile("elsewhere.json", SEGMENT)}},
      {"sub/x", {tempFile("cache/segments/sub/x.json", SEGMENT)}},
      {"sub\\\\x", {tempFile("cache/segments/sub\\x.json", SEGMENT)}},
      {".", {tempFile("cache/segments/..json", SEGMENT)}},
      {"..", {tempFile("cache/segments/...json", SEGMENT)}},
      {"x\\u0000", {tempFile("cache/segments/x", SEGMENT)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    TempWorkspace ws(c.files);
    ws.add(tempFile("cache/checkpoint-web.json", checkpoint("", c.digest)));
    FaultEnv env(realEnv());
    LoadedState state = loadProjectState(env, ws.root(), "web", "", "");
    // Had one of these files been read, its bytes would not hash to the digest text and the reason
    // would be SegmentDigestMismatch. SegmentMissing means the name was refused beforehand.
    EXPECT_EQ(state.coldReason, ColdReason::SegmentMissing);
    EXPECT_EQ(state.baseRevision, 3u);
    // Only the checkpoint was opened: once for the checks, once for the revision.
    EXPECT_EQ(env.callCount(EnvCall::OpenReadAt), 2);
    // Both opens are for the checkpoint, so together with the total above no other file was opened
    // by this call.
    EXPECT_EQ(env.callCount(EnvCall::OpenReadAt, "checkpoint-web.json"), 2);
  }
}

TEST(LoadProjectStateTest, RevisionIsReadAfterTheChecks) {
  TempWorkspace ws({tempFile("cache/checkpoint-web.json", checkpoint()), segmentFile(SEGMENT)});
  FaultEnv env(realEnv());
  // Another process commits revision 4 while we read the segment.
  env.setHook([&](EnvCall call, const std::string& path) {
    // Opening the segment comes after the checkpoint has been checked and before the revision is
    // read, so the replacement falls exactly between the two reads of the checkpoint.
    if (call == EnvCall::OpenReadAt && path.find("/segments/") != std::string::npos) {
      // The new checkpoint names the same segment and differs only in its revision: the later
      // graphRevision 4 overrides 3.
      ws.add(tempFile("cache/checkpoint-web.json", checkpoint(",\"graphRevision\":4")));
    }
  });
  LoadedState state = loadProjectState(env, ws.root(), "web", "", "");
  EXPECT_FALSE(state.coldReason.has_value());
  // The load must still succeed with both entries, although the checkpoint changed underway.
  EXPECT_EQ(state.entries.size(), 2u);
  // A result of 3 would mean that the revision was kept from the first read.
  EXPECT_EQ(state.baseRevision, 4u);
}

TEST(LoadProjectStateTest, FilesBeyondTheirBoundAreNeverRead) {
  // Sparse files of one byte more than the bound: read, their zero bytes
  // would make the checkpoint corrupt and the segment mismatch its digest.
  struct Case {
    const char* name;
    const char* oversized;
    uint64_t bound;
    // An oversized checkpoint is treated like a missing one, without a reason and with revision 0.
    // An oversized segment gives SegmentMissing, and the checkpoint still supplies revision 3.
    std::optional<ColdReason> reason;
    uint64_t revision;
  };
  const Case cases[] = {
      {"checkpoint", "cache/checkpoint-web.json", MAX_CHECKPOINT_BYTES, std::nullopt, 0},
      {"segment", "cache/segments/x.json", MAX_SEGMENT_BYTES, ColdReason::SegmentMissing, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest "x" is no real digest but is acceptable as a file name, so the load gets as far
    // as opening x.json and meets the bound there.
    TempWorkspace ws({tempFile("cache/checkpoint-web.json", checkpoint("", "x")),
                      tempFile("cache/segments/x.json", "")});
    std::error_code ec;
    // Growing the file this way writes no data, so even a large bound costs little where the file
    // system supports sparse files.
    std::filesystem::resize_file(ws.path(c.oversized), c.bound + 1, ec);
    // Without the extra size the load would be judged on an ordinary file, so the row stops if
    // resizing fails.
    ASSERT_FALSE(ec) << ec.message();
    LoadedState state = loadProjectState(realEnv(), ws.root(), "web", "", "");
    EXPECT_EQ(state.coldReason, c.reason);
    EXPECT_EQ(state.baseRevision, c.revision);
  }
}

TEST(LoadProjectStateTest, ColdReasonTexts) {
  // The texts are spelled out instead of derived from the enum names, so a changed spelling shows
  // up here.
  EXPECT_EQ(coldReasonText(ColdReason::CheckpointCorrupt), "checkpoint-corrupt");
  EXPECT_EQ(coldReasonText(ColdReason::SchemaIncompatible), "schema-incompatible");
  EXPECT_EQ(coldReasonText(ColdReason::VersionChanged), "version-changed");
  EXPECT_EQ(coldReasonText(ColdReason::SegmentMissing), "segment-missing");
  EXPECT_EQ(coldReasonText(ColdReason::SegmentDigestMismatch), "segment-digest-mismatch");
  EXPECT_EQ(coldReasonText(ColdReason::SegmentCorrupt), "segment-corrupt");
}

}  // namespace
}  // namespace pelo::impact::store
