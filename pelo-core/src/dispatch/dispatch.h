// The dispatcher: one protocol-1 body in, one result object out. The table of
// operations lives in dispatch.cc, the only file that knows every operation;
// the handshake lists the same table. Runs on the main thread.
#pragma once

#include <span>
#include <string_view>

#include "base/json.h"
#include "platform/env.h"
#include "protocol/context.h"
#include "protocol/streamed_result.h"

namespace pelo::dispatch {

struct Operation {
  std::string_view name;
  // Listed in the descriptor's "capabilities" (the handshake itself is not).
  bool listed;
  // Decodes the operation's record from the body and runs it.
  JsonValue (*run)(std::string_view body, protocol::OperationContext& context, platform::Env& env);
  // For an operation whose answer goes out element by element (strip, hash):
  // decodes and checks the request and returns the result with its stream,
  // not yet run. Null for the others, which `run` serves.
  protocol::StreamedResult (*start)(std::string_view body, protocol::OperationContext& context,
                                    platform::Env& env) = nullptr;
};

std::span<const Operation> operationTable();

// Never fails: every problem becomes an error result.
JsonValue dispatchRequest(std::string_view body, protocol::OperationContext& context,
                          platform::Env& env);
// The same, leaving a streamed operation's answer to be computed while it is
// written: what the request cycle uses. materialize() of it equals
// dispatchRequest's result.
protocol::StreamedResult dispatchStreamedRequest(std::string_view body,
                                                 protocol::OperationContext& context,
                                                 platform::Env& env);

}  // namespace pelo::dispatch
