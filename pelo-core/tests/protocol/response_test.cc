/*
 * Checks how protocol-1 results turn into protocol-2 responses, by comparing the outcome with
 * literal tables. The code mapping is tried alone first, from an ErrorCode through errorCodeText
 * to toEnvelopeCode. wrapResult then joins the request header, the parsed result and the elapsed
 * time into one object. Its fixed members are checked one by one and erased, so a table row spells
 * out just what depends on the result.
 */
#include "protocol/response.h"

#include <gtest/gtest.h>

namespace pelo::protocol {
namespace {

// Every protocol-1 code a result can carry reaches a protocol-2 runner as one
// of the published envelope codes.
TEST(ToEnvelopeCodeTest, EveryErrorCodeHasItsEnvelopeCode) {
  struct Case {
    ErrorCode code;
    const char* text;
    const char* envelopeCode;
  };
  const Case cases[] = {
      {ErrorCode::BadRequest, "bad-request", "bad-request"},
      {ErrorCode::UnknownOp, "unknown-op", "unknown-op"},
      {ErrorCode::ProtocolMismatch, "protocol-mismatch", "version-mismatch"},
      {ErrorCode::PayloadTooLarge, "payload-too-large", "payload-too-large"},
      {ErrorCode::Io, "io", "startup"},
      {ErrorCode::RootUnavailable, "root-unavailable", "startup"},
      {ErrorCode::Graph, "graph", "graph"},
      {ErrorCode::Timeout, "timeout", "worker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(errorCodeText(c.code), c.text);
    EXPECT_EQ(toEnvelopeCode(errorCodeText(c.code)), c.envelopeCode);
  }
}

// Matching is exact: a capital letter, a trailing space or an empty text already makes a code
// unknown, and the unknown codes here become worker. Published codes map to themselves, so mapping
// one twice changes nothing.
TEST(ToEnvelopeCodeTest, PublishedCodesPassAndOthersAreWorker) {
  for (const char* published : ENVELOPE_ERROR_CODES) {
    SCOPED_TRACE(published);
    EXPECT_EQ(toEnvelopeCode(published), published);
  }
  for (const char* other : {"", "Startup", "bad-request ", "cancelled", "too-large"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(toEnvelopeCode(other), "worker");
  }
}

TEST(WrapResultTest, StatusPayloadAndErrorFollowTheResult) {
  JsonObject header;
  header.set("candidateId", "c");
  header.set("requestId", "r");
  // value() is taken without a check, so the text in each row has to be valid JSON.
  auto object = [](std::string_view text) { return parseJson(text).value(); };
  struct Case {
    const char* name;
    std::string result;
    uint64_t elapsedNanos;
    std::string response;  // without the echoed identifiers, "type" and "v"
  };
  // The text "true" in the last row is not the JSON value true, so that result is a failure. Its
  // code 7 is no string and falls back to worker, and its null message becomes empty. Elapsed time
  // is divided by 1,000,000 and truncated: 5,999,999 ns gives 5 ms.
  const Case cases[] = {
      {"cancelled wins over ok", R"({"cancelled":true,"ok":true})", 0,
       R"({"ok":false,"payload":null,"status":"cancelled"})"},
      {"success: protocol removed, whole milliseconds rounded down",
       R"({"files":[],"ok":true,"protocol":1})", 5'999'999,
       R"({"ok":true,"payload":{"elapsedMs":5,"files":[],"ok":true},"status":"ok"})"},
      {"success: an elapsedMs of the result is replaced", R"({"elapsedMs":"x","ok":true})",
       2'000'000'000, R"({"ok":true,"payload":{"elapsedMs":2000,"ok":true},"status":"ok"})"},
      {"failure: code mapped, message kept",
       R"({"error":{"code":"root-unavailable","message":"m"},"ok":false,"protocol":1})", 0,
       R"({"error":{"code":"startup","message":"m"},"ok":false,"payload":null,)"
       R"("status":"infra-failure"})"},
      {"failure without an error", R"({"ok":false})", 0,
       R"({"error":{"code":"worker","message":""},"ok":false,"payload":null,)"
       R"("status":"infra-failure"})"},
      {"failure with a malformed error", R"({"error":{"code":7,"message":null},"ok":"true"})", 0,
       R"({"error":{"code":"worker","message":""},"ok":false,"payload":null,)"
       R"("status":"infra-failure"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue response = wrapResult(header, object(c.result), c.elapsedNanos);
    EXPECT_EQ(toJson(*response.get("candidateId")), "\"c\"");
    EXPECT_EQ(toJson(*response.get("requestId")), "\"r\"");
    // The header names no project or snapshot; both members must still be present, as null.
    EXPECT_TRUE(response.get("projectId")->isNull());
    EXPECT_TRUE(response.get("snapshotId")->isNull());
    EXPECT_EQ(toJson(*response.get("type")), "\"result\"");
    EXPECT_EQ(toJson(*response.get("v")), "2");
    for (const char* echoed :
         {"candidateId", "requestId", "projectId", "snapshotId", "type", "v"}) {
      response.asObject().erase(echoed);
    }
    EXPECT_EQ(toJson(response), c.response);
  }
}

}  // namespace
}  // namespace pelo::protocol
