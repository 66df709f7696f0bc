/*
 * Feeds JSON envelopes to runEnvelopeRequest and checks its two outputs: the response object, and
 * the header handed to the accepted callback. The callback leaves what it saw in a namespace-level
 * vector, so the loop has to empty that vector before each request. The cases share one cancel
 * flag, sink and context.
 */
#include "dispatch/envelope_request.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelo::dispatch {
namespace {

class NoProgress final : public protocol::ProgressSink {
 public:
  void emit(const JsonValue&) override {}
};

// The headers passed to the accepted callback, in order.
std::vector<std::string> acceptedHeaders;
void recordAccepted(const JsonValue& header) {
  acceptedHeaders.push_back(toJson(header));
}

// The callback hears of a request only once it has passed validation, so a
// failure of the process is answered in its envelope only from then on; the
// body dispatched is the prepared payload.
TEST(RunEnvelopeRequestTest, AcceptsValidatedRequestsAndDispatchesTheirPayload) {
  struct Case {
    const char* name;
    std::string request;
    std::string accepted;  // the header the callback saw; "" when not called
    std::string status, error;
  };
  // An expected header lists its members in key order and leaves out payload, whatever the
  // request's own order. The message ending in (<=256) needs the R"x( delimiter, since the )"
  // inside it would end a plain raw string.
  const Case cases[] = {
      {"v 3 is refused", R"({"v":3,"requestId":"r","candidateId":"c","op":"handshake"})", "",
       "infra-failure", R"({"code":"version-mismatch","message":"request v3, native speaks 2"})"},
      {"no candidateId is refused", R"({"v":2,"requestId":"r","op":"handshake"})", "",
       "infra-failure",
       R"x({"code":"bad-request","message":"candidateId must be a non-empty string (<=256)"})x"},
      {"an unknown operation is accepted, then fails",
       R"({"v":2,"requestId":"r","candidateId":"c","op":"nope","payload":{"x":1}})",
       R"({"candidateId":"c","op":"nope","requestId":"r","v":2})", "infra-failure",
       R"({"code":"unknown-op","message":"unsupported op: nope"})"},
      {"the payload is what is dispatched",
       R"({"v":2,"requestId":"r","candidateId":"c","action":"handshake",)"
       R"("payload":{"protocol":2}})",
       R"({"action":"handshake","candidateId":"c","requestId":"r","v":2})", "infra-failure",
       R"({"code":"version-mismatch","message":"request protocol 2, native 1"})"},
      {"a handshake succeeds",
       R"({"v":2,"requestId":"r","candidateId":"c","op":"handshake","projectId":"p"})",
       R"({"candidateId":"c","op":"handshake","projectId":"p","requestId":"r","v":2})", "ok",
       ""},
  };
  protocol::CancelFlag cancel{false};
  NoProgress progress;
  protocol::OperationContext context{cancel, progress};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acceptedHeaders.clear();
    JsonValue response =
        runEnvelopeRequest(c.request, context, platform::Env::system(), &recordAccepted);
    if (c.accepted.empty()) {
      EXPECT_TRUE(acceptedHeaders.empty());
    } else {
      // Comparing with a one-element vector also fails if the callback runs twice for one request.
      EXPECT_EQ(acceptedHeaders, std::vector<std::string>{c.accepted});
    }
    EXPECT_EQ(toJson(*response.get("status")), "\"" + c.status + "\"");
    // Every case sends requestId r, so a refused request must echo its id as well.
    EXPECT_EQ(toJson(*response.get("requestId")), "\"r\"");
    const JsonValue* error = response.get("error");
    // A missing error member reads as an empty string, which is what the successful case expects.
    EXPECT_EQ(error != nullptr ? toJson(*error) : "", c.error);
    if (c.status == "ok") {
      const JsonValue* payload = response.get("payload");
      // The elapsed time differs from run to run, so only its type is checked.
      EXPECT_TRUE(payload->get("elapsedMs")->isUnsigned());
      EXPECT_EQ(payload->get("protocol"), nullptr);
      EXPECT_TRUE(payload->memberIsTrue("ok"));
    }
  }
}

}  // namespace
}  // namespace pelo::dispatch
