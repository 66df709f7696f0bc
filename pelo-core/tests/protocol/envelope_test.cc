/*
 * Checks how a protocol-2 envelope becomes the protocol-1 body an operation decodes. Each request
 * passes through readEnvelopeRequest and then prepareEnvelopeRequest, whose result holds either
 * the body as a string or a JSON value refusing the request. Bodies are compared as exact text,
 * which also pins their compact form and sorted keys. One test covers what the envelope adds to
 * the payload, the other which of several equal keys counts.
 */
#include "protocol/envelope.h"

#include <gtest/gtest.h>

namespace pelo::protocol {
namespace {

// The body a valid protocol-2 request is dispatched with.
std::string preparedBody(const std::string& request) {
  PreparedEnvelope prepared = prepareEnvelopeRequest(readEnvelopeRequest(request));
  // A refusal comes back as text that matches no expected body, so the failed comparison shows its
  // reason.
  const std::string* body = std::get_if<std::string>(&prepared);
  if (body == nullptr) return "refused: " + toJson(std::get<JsonValue>(prepared));
  return *body;
}

// The envelope offers its projectId and snapshotId to the payload: added
// when the envelope has them and they are not null, unless the payload has a
// member of that name itself.
TEST(PrepareEnvelopeRequestTest, OffersProjectIdAndSnapshotIdToThePayload) {
  // Left open after a comma: each case appends its own members and the closing brace.
  const std::string head = R"({"v":2,"requestId":"r","candidateId":"c","op":"hash",)";
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  // Null differs by side: in the envelope it offers nothing, in the payload it is a present member
  // and keeps the envelope's "e" out. For op the precedence is reversed compared with projectId:
  // the envelope's grep replaces the payload's hash.
  const Case cases[] = {
      {"absent from the envelope: nothing added", head + R"("payload":{"root":"w"}})",
       R"({"op":"hash","root":"w"})"},
      {"projectId added", head + R"("projectId":"p","payload":{"root":"w"}})",
       R"({"op":"hash","projectId":"p","root":"w"})"},
      {"snapshotId added", head + R"("snapshotId":"s","payload":{"root":"w"}})",
       R"({"op":"hash","root":"w","snapshotId":"s"})"},
      {"any JSON type, written compact with sorted keys",
       head + R"("projectId":{"b":1, "a":[1, 2.5]},"snapshotId":true,"payload":{}})",
       R"({"op":"hash","projectId":{"a":[1,2.5],"b":1},"snapshotId":true})"},
      {"null offers nothing", head + R"("projectId":null,"snapshotId":null,"payload":{}})",
       R"({"op":"hash"})"},
      {"the payload's own values win",
       head + R"("projectId":"e","snapshotId":"e","payload":{"projectId":"b","snapshotId":3}})",
       R"({"op":"hash","projectId":"b","snapshotId":3})"},
      {"a null in the payload is a member of its own",
       head + R"("projectId":"e","payload":{"projectId":null}})",
       R"({"op":"hash","projectId":null})"},
      {"no payload: offered to the empty object", head + R"("projectId":"p","snapshotId":7})",
       R"({"op":"hash","projectId":"p","snapshotId":7})"},
      {"the envelope's last duplicate counts",
       head + R"("projectId":"a","projectId":"b","payload":{}})",
       R"({"op":"hash","projectId":"b"})"},
      {"the payload's last duplicate counts",
       head + R"("projectId":"e","payload":{"projectId":"a","projectId":"b"}})",
       R"({"op":"hash","projectId":"b"})"},
      {"op replaces the payload's op, action stands in for op",
       R"({"v":2,"requestId":"r","candidateId":"c","action":"grep","projectId":"p",)"
       R"("payload":{"op":"hash","z":0}})",
       R"({"op":"grep","projectId":"p","z":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preparedBody(c.request), c.body);
  }
}

// The prepared protocol-1 body is what the operation decodes: of a key the
// request repeats, only the last counts, in the header as in the payload and
// at every depth of the payload.
TEST(PrepareEnvelopeRequestTest, TheLastOfRepeatedKeysCounts) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  // Carries no op, unlike the head above, because one case repeats op in the header.
  const std::string head = "{\"v\":2,\"requestId\":\"r\",\"candidateId\":\"c\",";
  // In the nested case b and the inner z both end as 2, while neither x nor y survives as op,
  // since the header's grep replaces the payload's.
  const Case cases[] = {
      {"payload member",
       head + "\"op\":\"hash\",\"payload\":{\"root\":\"a\",\"files\":[],\"root\":\"b\"}}",
       "{\"files\":[],\"op\":\"hash\",\"root\":\"b\"}"},
      {"nested member, and the payload's own op twice",
       head + "\"op\":\"grep\",\"payload\":{\"op\":\"x\",\"b\":1,\"a\":{\"z\":1,\"z\":2},\"b\":2,"
              "\"op\":\"y\"}}",
       "{\"a\":{\"z\":2},\"b\":2,\"op\":\"grep\"}"},
      {"header op", head + "\"op\":\"grep\",\"op\":\"hash\",\"payload\":{}}", "{\"op\":\"hash\"}"},
      {"offered projectId loses to the payload's",
       head + "\"op\":\"hash\",\"projectId\":\"p\",\"payload\":{\"projectId\":\"q\",\"projectId\":"
              "\"s\"}}",
       "{\"op\":\"hash\",\"projectId\":\"s\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedEnvelope prepared = prepareEnvelopeRequest(readEnvelopeRequest(c.request));
    // Checked first because std::get throws when the result holds a refusal instead.
    ASSERT_TRUE(std::holds_alternative<std::string>(prepared));
    EXPECT_EQ(std::get<std::string>(prepared), c.body);
  }
}

}  // namespace
}  // namespace pelo::protocol
