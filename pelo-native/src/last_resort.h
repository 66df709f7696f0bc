// The answer of a process that can no longer work: an allocation that fails
// (a memory limit, an exhausted machine) or a runtime failure that would
// terminate it (a worker thread that cannot start). Instead of an abort with
// a message on standard error and no response, the runner gets exactly one
// JSON error line in the request's protocol and exit status 2, as for any
// other failed request.
#pragma once

#include <string>

#include "base/json.h"
#include "output.h"

namespace pelo::native {

// Installs the allocation-failure and termination handlers, with protocol-1
// answers until prepareEnvelopeLastResort names the request's own. Call once,
// first thing in the request cycle.
void installLastResort(OutputLock& lock);

// Answers a failure from here on in the protocol-2 envelope of the request
// whose header members these are. The lines are built now, while memory is
// still there. Main thread, before the operation starts.
void prepareEnvelopeLastResort(const JsonValue& header);

// Marks the start of the response line: from here on a failure cannot add a
// second response, and the process only leaves with status 2.
void markResponseStarted();

// Set while the calling thread holds the output lock (by writeLine).
void markHoldingOutput(bool holding);

// Set while a streamed response line is being written (writeResponse), after
// markResponseStarted: its workers may fail while the writer holds the output
// lock waiting for them, so the handler must not wait for that line to end.
void markStreamingOutput(bool streaming);

}  // namespace pelo::native
