#include "dispatch/envelope_request.h"

#include <variant>

#include "dispatch/dispatch.h"
#include "protocol/envelope.h"
#include "protocol/response.h"

namespace pelo::dispatch {

JsonValue runEnvelopeRequest(std::string_view request, protocol::OperationContext& context,
                             platform::Env& env, EnvelopeAccepted accepted) {
  protocol::EnvelopeRequest envelope = protocol::readEnvelopeRequest(request);
  protocol::PreparedEnvelope prepared = protocol::prepareEnvelopeRequest(envelope);
  if (JsonValue* failure = std::get_if<JsonValue>(&prepared)) return std::move(*failure);
  accepted(envelope.header);
  // The time covers decoding and running the operation, nothing of the
  // reading and validation before it.
  uint64_t start = env.monotonicNanos();
  JsonValue result = dispatchRequest(std::get<std::string>(prepared), context, env);
  uint64_t elapsed = env.monotonicNanos() - start;
  return protocol::wrapResult(envelope.header, std::move(result), elapsed);
}

}  // namespace pelo::dispatch
