#include "protocol/envelope.h"

#include "protocol/response.h"

namespace pelo::protocol {

namespace {

constexpr size_t MAX_ID_BYTES = 256;

bool isIdentifier(const JsonValue* v) {
  return v != nullptr && v->isString() && !v->asString().empty() &&
         v->asString().size() <= MAX_ID_BYTES;
}

JsonValue envelopeFailure(const JsonValue& request, const char* code, std::string message) {
  EnvelopeError error{code, std::move(message)};
  return makeEnvelopeResponse(request, "infra-failure", false, JsonValue(), &error);
}

}  // namespace

Result<Envelope> decodeEnvelope(std::string_view body) { return decodeRecord<Envelope>(body); }

Result<void> checkProtocol(const std::optional<uint32_t>& protocol) {
  if (protocol.has_value() && *protocol != PROTOCOL_VERSION) {
    return fail(Error{"request protocol " + std::to_string(*protocol) + ", native 1"});
  }
  return {};
}

PreparedEnvelope prepareEnvelopeRequest(JsonValue& request) {
  uint64_t v = request.get("v")->asUnsigned();
  if (v != ENVELOPE_VERSION) {
    return envelopeFailure(request, "version-mismatch",
                           "request v" + std::to_string(v) + ", native speaks 2");
  }
  if (!isIdentifier(request.get("requestId"))) {
    return envelopeFailure(request, "bad-request", "requestId must be a non-empty string (<=256)");
  }
  if (!isIdentifier(request.get("candidateId"))) {
    return envelopeFailure(request, "bad-request",
                           "candidateId must be a non-empty string (<=256)");
  }
  const JsonValue* op = request.get("op");
  if (op == nullptr) op = request.get("action");
  if (op == nullptr || !op->isString()) {
    return envelopeFailure(request, "bad-request", "missing op/action");
  }
  const JsonValue* payload = request.get("payload");
  if (payload != nullptr && !payload->isObject()) {
    return envelopeFailure(request, "bad-request", "payload must be an object");
  }
  JsonObject prepared;
  if (payload != nullptr) prepared = std::move(request.asObject().find("payload")->asObject());
  for (const char* offered : {"projectId", "snapshotId"}) {
    const JsonValue* value = request.get(offered);
    if (value != nullptr && !value->isNull() && prepared.find(offered) == nullptr) {
      prepared.set(offered, *value);
    }
  }
  prepared.set("op", op->asString());
  return toJson(JsonValue(std::move(prepared)));
}

}  // namespace pelo::protocol
