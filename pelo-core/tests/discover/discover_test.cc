/*
 * Covers the discovery request and reply around the file search: decoding a request with its
 * defaults and error texts, the time budget, rounding of times, and the JSON of results and
 * errors. Replies are compared as complete JSON strings, so a change in key order, number format
 * or wording fails here. No test lists or hashes real files; the one full run stops at a root that
 * does not exist.
 */
#include "discover/discover.h"

#include <gtest/gtest.h>

namespace pelo::discover {
namespace {

// Stands in for a computed digest: the result builder has to copy it into the JSON unchanged.
constexpr const char* HELLO_SHA256 =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST(DiscoverRequestTest, DecodesFieldsAndDefaults) {
  // "op" is accepted in the object but is no field of the record, which has eight without it.
  Result<DiscoverRequest> full = protocol::decodeRecord<DiscoverRequest>(
      R"({"op":"discover","root":"r","extensions":[".ts",".TSX"],"excludedDirs":["dist"],)"
      R"("deadlineMs":0,"hash":false,"maxHashBytes":7,"threads":64,"noGit":true})");
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->root, "r");
  EXPECT_EQ(full->extensions, (std::vector<std::string>{".ts", ".TSX"}));
  EXPECT_EQ(full->excludedDirs, (std::vector<std::string>{"dist"}));
  EXPECT_EQ(full->deadlineMs, 0u);
  EXPECT_FALSE(full->hash);
  EXPECT_EQ(full->maxHashBytes, 7u);
  EXPECT_EQ(full->threads, 64u);
  EXPECT_TRUE(full->noGit);

  // A record may also arrive as an array of values in field order. Here it stops after the two
  // required fields, so the remaining six take their defaults.
  Result<DiscoverRequest> least = protocol::decodeRecord<DiscoverRequest>(R"(["r",[".ts"]])");
  ASSERT_TRUE(least.ok()) << least.error().message;
  EXPECT_TRUE(least->excludedDirs.empty());
  EXPECT_EQ(least->deadlineMs, 30000u);
  EXPECT_TRUE(least->hash);
  EXPECT_EQ(least->maxHashBytes, 8388608u);
  // The thread count has no default number; it stays unset, so that "not given" can be told from a
  // given count.
  EXPECT_FALSE(least->threads.has_value());
  EXPECT_FALSE(least->noGit);
}

TEST(DiscoverRequestTest, DecodingMessages) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The column is that of the character where decoding stopped. The missing field is noticed at
  // the closing brace, column 28; in the last case the eight fields are complete and the ninth
  // value, at column 32, is the surplus.
  const Case cases[] = {
      {R"({"op":"discover","root":"r"})", "missing field `extensions` at line 1 column 28"},
      {R"({"root":"r","extensions":[],"deadlineMs":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {R"({"root":"r","extensions":[],"threads":"4"})",
       "invalid type: string \"4\", expected usize at line 1 column 41"},
      {R"({"root":"r","extensions":".ts"})",
       "invalid type: string \".ts\", expected a sequence at line 1 column 30"},
      {R"(["r"])",
       "invalid length 1, expected struct DiscoverRequest with 8 elements at line 1 "
       "column 5"},
      {R"(["r",[],[],1,true,1,null,false,0])", "trailing characters at line 1 column 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<DiscoverRequest> r = protocol::decodeRecord<DiscoverRequest>(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(DeadlineTest, ZeroCountsAsOneAndHugeBudgetsDoNotWrap) {
  platform::Env& env = platform::Env::system();
  // The budget is raised to 1 ms, which the 2 ms sleep then outlasts.
  Deadline zero(env, 0);
  EXPECT_EQ(zero.budgetMs(), 1u);
  env.sleepForMs(2);
  EXPECT_TRUE(zero.exhausted());
  // Converted to nanoseconds, the largest budget would wrap to a small one
  // and run out at once.
  Deadline huge(env, UINT64_MAX);
  env.sleepForMs(2);
  EXPECT_FALSE(huge.exhausted());
}

TEST(RoundedMsTest, OneDecimal) {
  struct Case {
    uint64_t nanos;
    double ms;
  };
  // Values go to the nearest tenth: 1'260'000 ns is 1.26 ms and gives 1.3, while 49'999 ns lies
  // just under half a tenth and gives 0.0.
  const Case cases[] = {
      {0, 0.0},      {12'000'000, 12.0},      {1'260'000, 1.3},        {1'240'000, 1.2},
      {49'999, 0.0}, {3'000'000'000, 3000.0}, {7'777'777'777, 7777.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_DOUBLE_EQ(roundedMs(c.nanos), c.ms);
  }
}

TEST(BuildDiscoverResultTest, FilesAndStatsInWireForm) {
  // The paths are deliberately unsorted, since the builder keeps the given order. Only the second
  // file has a digest, so hashedBytes is 5, not 8, and the first counts as skipped.
  std::vector<DiscoveredFile> files(2);
  files[0].path = "old.ts";
  files[0].mtimeMs = -1;
  files[0].sizeBytes = 3;
  files[1].path = "a.ts";
  files[1].mtimeMs = 5;
  files[1].sizeBytes = 5;
  files[1].sha256 = HELLO_SHA256;
  DiscoverTimes times{1'260'000, 12'000'000};
  const std::string entries =
      std::string(R"({"files":[{"mtimeMs":-1,"path":"old.ts","sha256":null,"size":3},)"
                  R"({"mtimeMs":5,"path":"a.ts","sha256":")") +
      HELLO_SHA256 + R"(","size":5}],)";
  EXPECT_EQ(toJson(buildDiscoverResult(files, "git", true, 4, times)),
            entries + R"("ok":true,"protocol":1,"source":"git","stats":{"enumerateMs":1.3,)"
                      R"("fileCount":2,"hashSkipped":1,"hashedBytes":5,"threads":4,)"
                      R"("totalMs":12.0}})");
  // Without hashing a missing digest is not a skipped one.
  EXPECT_EQ(toJson(buildDiscoverResult({files[0]}, "walk", false, 1, times)),
            R"({"files":[{"mtimeMs":-1,"path":"old.ts","sha256":null,"size":3}],"ok":true,)"
            R"("protocol":1,"source":"walk","stats":{"enumerateMs":1.3,"fileCount":1,)"
            R"("hashSkipped":0,"hashedBytes":0,"threads":1,"totalMs":12.0}})");
}

TEST(MakeDeadlineErrorTest, CarriesThePhase) {
  // The phase is expected twice, in the message and as a field of its own.
  EXPECT_EQ(toJson(makeDeadlineError(250, DiscoverPhase::Walk)),
            R"({"error":{"code":"timeout","message":"discovery deadline 250ms exceeded in walk",)"
            R"("phase":"walk"},"ok":false,"protocol":1})");
  EXPECT_EQ(toJson(makeDeadlineError(1, DiscoverPhase::StatHash)),
            R"({"error":{"code":"timeout","message":"discovery deadline 1ms exceeded in )"
            R"(stat-hash","phase":"stat-hash"},"ok":false,"protocol":1})");
}

TEST(RunDiscoverTest, AnUnresolvableRootNamesTheSystemError) {
  DiscoverRequest request;
  // The failure comes back as an ordinary reply with "ok":false, its message made of the root as
  // given and the system's error text.
  request.root = "/nonexistent-pelo-root/x";
  request.extensions = {".ts"};
  EXPECT_EQ(toJson(runDiscover(request, platform::Env::system())),
            R"({"error":{"code":"root-unavailable","message":"/nonexistent-pelo-root/x: No such )"
            R"(file or directory"},"ok":false,"protocol":1})");
}

}  // namespace
}  // namespace pelo::discover
