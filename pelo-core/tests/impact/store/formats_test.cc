/*
 * Pins the exact bytes of the segment and checkpoint files and the reading of a revision from a
 * checkpoint. The serializers are compared with whole literal strings, so a change in key order,
 * escaping or spacing shows up as a failure. Both return a result that fails on text that is not
 * UTF-8. The revision reader has no failure result: it answers 0 for whatever it cannot use.
 */
#include "impact/store/formats.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "impact/store/store_test_util.h"
#include "support/temp_workspace.h"

namespace pelo::impact::store {
namespace {

using pelo::testing::tempFile;
using pelo::testing::TempWorkspace;

const std::string DIGEST_A(64, 'a');

// Each key is the project id, a colon and the path. The digest takes 64 bytes and the rest 98,
// with no line break at the end.
TEST(SegmentFormatTest, OneFileSegmentIsOneLineOf162Bytes) {
  Result<std::string> bytes = serializeSegment("web", {{"src/a.ts", DIGEST_A}});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), "{\"entries\":{\"web:src/a.ts\":\"" + DIGEST_A +
                               "\"},\"producer\":\"pelo-core-impact\",\"producerVersion\":"
                               "\"0.1.0\",\"schema\":2}");
  EXPECT_EQ(bytes->size(), 162u);
}

TEST(SegmentFormatTest, EntriesInByteOrderWithEscapes) {
  // Sorting goes by byte value, so "B" (0x42) precedes "b" (0x62). Quotes, backslashes and control
  // characters are escaped, in short form where JSON has one, while the two bytes of the accented
  // letter are written as they are.
  StateEntries entries{
      {"b", "2"},
      {"B", "1"},
      {"\xc3\xa9", "3"},  // above ASCII: last
      {"q\"\\", "tab\there"},
      {"ctl", std::string("\x01\x1f\b\f\n\r", 6)},
  };
  Result<std::string> bytes = serializeSegment("p", entries);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(),
            "{\"entries\":{\"p:B\":\"1\",\"p:b\":\"2\",\"p:ctl\":\"\\u0001\\u001f\\b\\f\\n\\r\","
            "\"p:q\\\"\\\\\":\"tab\\there\",\"p:\xc3\xa9\":\"3\"},\"producer\":"
            "\"pelo-core-impact\",\"producerVersion\":\"0.1.0\",\"schema\":2}");
}

TEST(SegmentFormatTest, EmptyEntriesAndIdenticalInputsGiveIdenticalBytes) {
  Result<std::string> empty = serializeSegment("web", StateEntries{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(),
            "{\"entries\":{},\"producer\":\"pelo-core-impact\",\"producerVersion\":\"0.1.0\","
            "\"schema\":2}");
  StateEntries entries{{"a", "1"}, {"b", "2"}};
  // A checkpoint names its segment file by hash, so equal state must give equal bytes or it would
  // get a second file.
  EXPECT_EQ(sha256Hex(segmentBytes("web", entries)), sha256Hex(segmentBytes("web", entries)));
  // The project id is part of every key, so equal entries of another project hash differently.
  EXPECT_NE(sha256Hex(segmentBytes("web", entries)), sha256Hex(segmentBytes("web2", entries)));
}

TEST(SegmentFormatTest, TextsThatAreNotUtf8AreRefused) {
  EXPECT_FALSE(serializeSegment("web", {{"bad\xff", "x"}}).ok());
  // C0 80 is an overlong encoding of the zero character, which UTF-8 forbids even though the bytes
  // have the shape of a sequence.
  EXPECT_FALSE(serializeSegment("web", {{"ok", "bad\xc0\x80"}}).ok());
  // The id is checked even when there are no entries, and so no key that would contain it.
  EXPECT_FALSE(serializeSegment("w\xff", StateEntries{}).ok());
}

TEST(CheckpointFormatTest, KeysInByteOrder) {
  CheckpointFile c;
  c.graphRevision = 7;
  c.parserVersion = "p1";
  c.policyVersion = "";
  c.projectId = "web";
  // This one value appears in two places in the output: as segmentSha256 and inside the segment
  // path. The history is written in the order given, and an empty policy version is still written.
  c.segmentSha256 = DIGEST_A;
  c.segmentHistory = {DIGEST_A, "b", "c"};
  c.snapshotId = "snap\n";
  Result<std::string> bytes = serializeCheckpoint(c);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(),
            "{\"graphRevision\":7,\"parserVersion\":\"p1\",\"policyVersion\":\"\",\"producer\":"
            "\"pelo-core-impact\",\"producerVersion\":\"0.1.0\",\"projectId\":\"web\",\"schema\":"
            "2,\"segment\":\"segments/" +
                DIGEST_A + ".json\",\"segmentHistory\":[\"" + DIGEST_A +
                "\",\"b\",\"c\"],\"segmentSha256\":\"" + DIGEST_A +
                "\",\"snapshotId\":\"snap\\n\"}");
  c.snapshotId = "\xff";
  EXPECT_FALSE(serializeCheckpoint(c).ok());
}

TEST(ReadGraphRevisionTest, CheckpointFixtures) {
  struct Case {
    const char* name;
    std::optional<std::string> checkpoint;  // nullopt: no file
    uint64_t revision;
  };
  // The largest 64-bit value is read exactly, and one more gives 0 instead of wrapping or
  // rounding. 2.0 is refused as well, so the number must be written as an integer, not just have a
  // whole value.
  const Case cases[] = {
      {"no checkpoint", std::nullopt, 0},
      {"plain", R"({"graphRevision":41})", 41},
      {"with whitespace around", " {\"graphRevision\" : 5 }\n", 5},
      {"largest 64-bit value", R"({"graphRevision":18446744073709551615})", 18446744073709551615u},
      {"beyond 64 bits", R"({"graphRevision":18446744073709551616})", 0},
      {"negative", R"({"graphRevision":-1})", 0},
      {"fraction", R"({"graphRevision":2.5})", 0},
      {"integral float", R"({"graphRevision":2.0})", 0},
      {"string", R"({"graphRevision":"3"})", 0},
      {"missing", R"({"schema":2})", 0},
      {"not an object", "[1]", 0},
      {"not JSON", "{\"graphRevision\":3", 0},
      {"trailing garbage", "{\"graphRevision\":3}x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    // The workspace root itself serves as the state directory, so the checkpoint lies directly
    // under cache.
    if (c.checkpoint) ws.add(tempFile("cache/checkpoint-web.json", *c.checkpoint));
    EXPECT_EQ(readGraphRevision(realEnv(), ws.root(), "web"), c.revision);
  }
}

}  // namespace
}  // namespace pelo::impact::store
