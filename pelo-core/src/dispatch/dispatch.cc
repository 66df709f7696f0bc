/*
 * Routes a request body to the operation its envelope names. The body is decoded twice: first as
 * an envelope, for the protocol number and the operation's name, then by the chosen table entry as
 * that operation's own record. Each entry's small lambda ties a request type and an entry point to
 * one of the decode templates, which turn a decoding error into a result before the operation is
 * reached. The streamed and the plain dispatcher share one route, and the table is constant, so
 * calls share no changing state here.
 */
#include "dispatch/dispatch.h"

#include <array>

#include "discover/discover.h"
#include "dispatch/capabilities.h"
#include "impact/impact.h"
#include "protocol/decode.h"
#include "protocol/envelope.h"
#include "protocol/response.h"
#include "scan/grep.h"
#include "scan/hash.h"
#include "scan/strip.h"

namespace pelo::dispatch {

using protocol::decodeRecord;
using protocol::ErrorCode;
using protocol::makeErrorResult;
using protocol::OperationContext;

namespace {

// Only the envelope checks made before this call apply to a handshake; the rest of its body is
// ignored.
JsonValue runHandshake(std::string_view, OperationContext&, platform::Env&) {
  return buildCapabilities();
}

// Decodes Request from the body; a decoding failure is the error result
// "invalid <name> request: <message>".
template <class Request>
Result<Request, JsonValue> decodeNamed(std::string_view name, std::string_view body) {
  Result<Request> request = decodeRecord<Request>(body);
  if (!request.ok()) {
    // The decoder's error becomes a finished JSON result here, so the three templates below can
    // hand it on without knowing what went wrong.
    return fail(makeErrorResult(ErrorCode::BadRequest, "invalid " + std::string(name) +
                                                           " request: " + request.error().message));
  }
  return std::move(request).value();
}

// Entry is a template argument, not a captured value, so the lambdas in the table stay captureless
// and convert to the plain function pointers that Operation holds.
template <class Request, JsonValue (*Entry)(const Request&, platform::Env&)>
JsonValue decodeAndRun(std::string_view name, std::string_view body, platform::Env& env) {
  Result<Request, JsonValue> request = decodeNamed<Request>(name, body);
  if (!request.ok()) return request.error();
  return Entry(request.value(), env);
}

// The same for an operation whose answer is written while it is computed.
template <class Request, protocol::StreamedResult (*Start)(Request, platform::Env&)>
protocol::StreamedResult decodeAndStart(std::string_view name, std::string_view body,
                                        platform::Env& env) {
  Result<Request, JsonValue> request = decodeNamed<Request>(name, body);
  if (!request.ok()) return protocol::completeResult(request.error());
  // The request is moved in by value because the stream runs after this function has returned,
  // when the local `request` no longer exists.
  return Start(std::move(request).value(), env);
}

// The same for an operation that can be cancelled and report progress.
template <class Request, JsonValue (*Entry)(const Request&, OperationContext&, platform::Env&)>
JsonValue decodeAndRunWithContext(std::string_view name, std::string_view body,
                                  OperationContext& context, platform::Env& env) {
  Result<Request, JsonValue> request = decodeNamed<Request>(name, body);
  if (!request.ok()) return request.error();
  return Entry(request.value(), context, env);
}

// The operations, in the order the descriptor lists them.
constexpr std::array OPERATIONS = {
    Operation{"handshake", false, &runHandshake},
    Operation{"discover", true,
              [](std::string_view body, OperationContext&, platform::Env& env) {
                // The name is given twice in each entry: the table's copy selects the operation,
                // this one only words the decoding error. A rename has to change both.
                return decodeAndRun<discover::DiscoverRequest, &discover::runDiscover>("discover",
                                                                                       body, env);
              }},
    Operation{"hash", true,
              [](std::string_view body, OperationContext&, platform::Env& env) {
                return decodeAndRun<scan::HashRequest, &scan::runHash>("hash", body, env);
              },
              [](std::string_view body, OperationContext&, platform::Env& env) {
                // With this second function set, the dispatcher calls it in place of the first,
                // even for dispatchRequest, which takes the same route and then materializes the
                // stream.
                return decodeAndStart<scan::HashRequest, &scan::startHash>("hash", body, env);
              }},
    Operation{"grep", true,
              [](std::string_view body, OperationContext&, platform::Env& env) {
                return decodeAndRun<scan::GrepRequest, &scan::runGrep>("grep", body, env);
              }},
    Operation{"strip", true,
              [](std::string_view body, OperationContext&, platform::Env& env) {
                return decodeAndRun<scan::StripRequest, &scan::runStrip>("strip", body, env);
              },
              [](std::string_view body, OperationContext&, platform::Env& env) {
                return decodeAndStart<scan::StripRequest, &scan::startStrip>("strip", body, env);
              }},
    Operation{"impact", true,
              [](std::string_view body, OperationContext& context, platform::Env& env) {
                // The only entry that passes the context on to its operation; the others ignore
                // it.
                return decodeAndRunWithContext<impact::ImpactRequest, &impact::runImpact>(
                    "impact", body, context, env);
              }},
};

}  // namespace

std::span<const Operation> operationTable() {
  // The array has static storage, so the span stays valid for the whole run.
  return OPERATIONS;
}

protocol::StreamedResult dispatchStreamedRequest(std::string_view body, OperationContext& context,
                                                 platform::Env& env) {
  Result<protocol::Envelope> envelope = protocol::decodeEnvelope(body);
  if (!envelope.ok()) {
    return protocol::completeResult(makeErrorResult(
        ErrorCode::BadRequest, "invalid request envelope: " + envelope.error().message));
  }
  // Checked before the name is looked up: a request with both a wrong protocol and an unknown
  // operation is answered with ProtocolMismatch, not UnknownOp.
  Result<void> checked = protocol::checkProtocol(envelope->protocol);
  if (!checked.ok()) {
    return protocol::completeResult(
        makeErrorResult(ErrorCode::ProtocolMismatch, checked.error().message));
  }
  for (const Operation& op : OPERATIONS) {
    // Names must match exactly, including case: "Grep" finds no entry and ends as "unsupported op:
    // Grep".
    if (op.name != envelope->op) continue;
    if (op.start != nullptr) return op.start(body, context, env);
    return protocol::completeResult(op.run(body, context, env));
  }
  return protocol::completeResult(
      makeErrorResult(ErrorCode::UnknownOp, "unsupported op: " + envelope->op));
}

JsonValue dispatchRequest(std::string_view body, OperationContext& context, platform::Env& env) {
  return protocol::materialize(dispatchStreamedRequest(body, context, env));
}

}  // namespace pelo::dispatch
