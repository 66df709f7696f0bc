// One protocol-2 request from its bytes to its response: the envelope read
// and validated, the payload prepared, the dispatcher timed, its result
// wrapped. The request cycle calls it for a request whose "v" is a
// non-negative integer. Runs on the main thread.
#pragma once

#include <string_view>

#include "base/json.h"
#include "platform/env.h"
#include "protocol/context.h"

namespace pelo::dispatch {

// Called with the envelope's header members once the request has passed
// validation, just before its payload is dispatched: from then on a failure
// of the process is answered in the request's own envelope.
using EnvelopeAccepted = void (*)(const JsonValue& header);

// `request` must be one complete JSON object with a member "v" holding a
// non-negative integer. Returns the protocol-2 response: the validation
// failure, or the dispatcher's result wrapped with the time it took
// (Env::monotonicNanos just before and just after the dispatcher). Never
// fails otherwise.
JsonValue runEnvelopeRequest(std::string_view request, protocol::OperationContext& context,
                             platform::Env& env, EnvelopeAccepted accepted);

}  // namespace pelo::dispatch
