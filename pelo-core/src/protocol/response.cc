/*
 * Builds the response objects of both protocols and translates from the first to the second.
 * wrapResult picks the status by testing for cancelled, then ok, and treats the rest as failure;
 * makeEnvelopeResponse gives the final shape. Failure codes pass through toEnvelopeCode, so the
 * texts in errorCodeText must stay in step with the names compared there.
 */
#include "protocol/response.h"

namespace pelo::protocol {

const char* errorCodeText(ErrorCode code) {
  switch (code) {
    case ErrorCode::BadRequest:
      return "bad-request";
    case ErrorCode::UnknownOp:
      return "unknown-op";
    case ErrorCode::ProtocolMismatch:
      return "protocol-mismatch";
    case ErrorCode::PayloadTooLarge:
      return "payload-too-large";
    case ErrorCode::Io:
      return "io";
    case ErrorCode::RootUnavailable:
      return "root-unavailable";
    case ErrorCode::Graph:
      return "graph";
    case ErrorCode::Timeout:
      return "timeout";
  }
  // Without a default case a compiler can warn about an enumerator that has no text; only a value
  // outside the enumerators gets here.
  return "";
}

JsonValue makeErrorResult(ErrorCode code, std::string message) {
  JsonObject error;
  error.set("code", errorCodeText(code));
  error.set("message", std::move(message));
  JsonObject result;
  result.set("error", std::move(error));
  result.set("ok", false);
  result.set("protocol", PROTOCOL_VERSION);
  return result;
}

JsonValue makeCancelledResult() {
  JsonObject result;
  result.set("cancelled", true);
  result.set("ok", false);
  return result;
}

// The returned view refers to a literal or a published constant, not to the argument, so it may
// outlive code. "timeout" is a status but no published code, and so becomes "worker".
std::string_view toEnvelopeCode(std::string_view code) {
  if (code == "io" || code == "root-unavailable") return "startup";
  if (code == "protocol-mismatch") return "version-mismatch";
  for (const char* published : ENVELOPE_ERROR_CODES) {
    if (code == published) return published;
  }
  return "worker";
}

// A null error leaves the error member out, whereas payload and the identifiers stay present as
// null.
JsonValue makeEnvelopeResponse(const JsonValue& request, std::string_view status, bool ok,
                               JsonValue payload, const EnvelopeError* error) {
  auto echo = [&](std::string_view key) {
    const JsonValue* v = request.get(key);
    return v != nullptr ? *v : JsonValue();
  };
  JsonObject response;
  response.set("candidateId", echo("candidateId"));
  if (error != nullptr) {
    JsonObject e;
    e.set("code", error->code);
    e.set("message", error->message);
    response.set("error", std::move(e));
  }
  response.set("ok", ok);
  response.set("payload", std::move(payload));
  response.set("projectId", echo("projectId"));
  response.set("requestId", echo("requestId"));
  response.set("snapshotId", echo("snapshotId"));
  response.set("status", std::string(status));
  response.set("type", "result");
  response.set("v", ENVELOPE_VERSION);
  return response;
}

JsonValue wrapResult(const JsonValue& request, JsonValue result, uint64_t elapsedNanos) {
  // Tested first because a cancelled result also has ok false and would otherwise be reported as
  // infra-failure.
  if (result.memberIsTrue("cancelled")) {
    return makeEnvelopeResponse(request, "cancelled", false, JsonValue(), nullptr);
  }
  if (result.memberIsTrue("ok")) {
    // Edits the result in place before it is moved into the envelope.
    JsonObject& payload = result.asObject();
    payload.erase("protocol");
    // Integer division drops the fraction: 1,999,999 ns is reported as 1.
    payload.set("elapsedMs", elapsedNanos / 1'000'000);
    return makeEnvelopeResponse(request, "ok", true, std::move(result), nullptr);
  }
  // An error without a usable code or message still gets an answer, with "worker" and an empty
  // text.
  const JsonValue* error = result.get("error");
  const JsonValue* code = error != nullptr ? error->get("code") : nullptr;
  const JsonValue* message = error != nullptr ? error->get("message") : nullptr;
  EnvelopeError e;
  e.code = std::string(toEnvelopeCode(code != nullptr && code->isString() ? code->asString()
                                                                          : "worker"));
  e.message = message != nullptr && message->isString() ? message->asString() : "";
  return makeEnvelopeResponse(request, "infra-failure", false, JsonValue(), &e);
}

}  // namespace pelo::protocol
