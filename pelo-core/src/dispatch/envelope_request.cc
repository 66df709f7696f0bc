#include "dispatch/envelope_request.h"

#include <cassert>
#include <utility>
#include <variant>

#include "dispatch/dispatch.h"
#include "protocol/envelope.h"
#include "protocol/response.h"

namespace pelo::dispatch {

protocol::StreamedResult runStreamedEnvelopeRequest(std::string_view request,
                                                    protocol::OperationContext& context,
                                                    platform::Env& env,
                                                    EnvelopeAccepted accepted) {
  protocol::EnvelopeRequest envelope = protocol::readEnvelopeRequest(request);
  protocol::PreparedEnvelope prepared = protocol::prepareEnvelopeRequest(envelope);
  if (JsonValue* failure = std::get_if<JsonValue>(&prepared)) {
    return protocol::completeResult(std::move(*failure));
  }
  accepted(envelope.header);
  // The time covers decoding and running the operation, nothing of the
  // reading and validation before it.
  uint64_t start = env.monotonicNanos();
  protocol::StreamedResult streamed =
      dispatchStreamedRequest(std::get<std::string>(prepared), context, env);
  uint64_t elapsed = env.monotonicNanos() - start;
  // A streamed result is a success, which wrapResult places whole as the
  // envelope's "payload": the array keeps its path below that member.
  assert(streamed.stream == nullptr || streamed.result.memberIsTrue("ok"));
  streamed.result = protocol::wrapResult(envelope.header, std::move(streamed.result), elapsed);
  if (streamed.stream != nullptr) streamed.arrayPath.insert(streamed.arrayPath.begin(), "payload");
  return streamed;
}

JsonValue runEnvelopeRequest(std::string_view request, protocol::OperationContext& context,
                             platform::Env& env, EnvelopeAccepted accepted) {
  return protocol::materialize(runStreamedEnvelopeRequest(request, context, env, accepted));
}

}  // namespace pelo::dispatch
