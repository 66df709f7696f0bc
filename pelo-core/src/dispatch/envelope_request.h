// One protocol-2 request from its bytes to its response: the envelope read
// and validated, the payload prepared, the dispatcher timed, its result
// wrapped. The request cycle calls it for a request whose "v" is a
// non-negative integer. Runs on the main thread.
#pragma once

#include <string_view>

#include "base/json.h"
#include "platform/env.h"
#include "protocol/context.h"
#include "protocol/streamed_result.h"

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

// The same, leaving a streamed operation's answer (strip, hash) to be
// written element by element: what the request cycle uses. Then the envelope is
// final except for the streamed array inside its "payload", and its
// "elapsedMs" covers decoding, the request-level checks and the root, up to
// the moment the stream can begin: the payload's keys are sorted, so
// "elapsedMs" goes out before "files" and cannot wait for the last file.
protocol::StreamedResult runStreamedEnvelopeRequest(std::string_view request,
                                                    protocol::OperationContext& context,
                                                    platform::Env& env,
                                                    EnvelopeAccepted accepted);

}  // namespace pelo::dispatch
