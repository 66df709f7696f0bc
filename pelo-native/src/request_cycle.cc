#include "request_cycle.h"

#include <variant>

#include "base/json_cursor.h"
#include "cancel_watcher.h"
#include "dispatch/capabilities.h"
#include "dispatch/dispatch.h"
#include "dispatch/envelope_request.h"
#include "last_resort.h"
#include "output.h"
#include "platform/env.h"
#include "protocol/limits.h"
#include "protocol/response.h"
#include "stdin_reader.h"

namespace pelo::native {

using protocol::ErrorCode;
using protocol::MAX_REQUEST_BYTES;

RequestShape inspectRequest(std::string_view bytes) {
  RequestShape shape;
  JsonCursor cursor(bytes);
  if (cursor.peekNonWs() != '{') {
    shape.completeJson = cursor.skipValue() && cursor.finish();
    return shape;
  }
  bool hasV = false;
  bool vIsVersion = false;
  bool ok = cursor.forEachMember([&](std::string_view key) {
    if (key != "v") return cursor.skipValue();
    // A later "v" replaces an earlier one, as in any parsed object.
    hasV = true;
    int c = cursor.peekNonWs();
    if (c >= '0' && c <= '9') {
      JsonNumber n;
      if (!cursor.parseNumber(false, n)) return false;
      vIsVersion = n.kind == JsonNumber::Kind::Unsigned;
      return true;
    }
    vIsVersion = false;
    return cursor.skipValue();
  });
  if (!ok || !cursor.finish()) return shape;
  shape.completeJson = true;
  shape.hasV = hasV;
  shape.vIsVersion = vIsVersion;
  return shape;
}

int exitStatusFor(const JsonValue& response) { return response.memberIsTrue("ok") ? 0 : 2; }

namespace {

JsonValue tooLarge() {
  return protocol::makeErrorResult(ErrorCode::PayloadTooLarge,
                                   "request exceeds " + std::to_string(MAX_REQUEST_BYTES) +
                                       " bytes");
}

struct ReadRequest {
  ByteBuffer bytes;
  RequestShape shape;
};

// Reads the request under the standard-input lock. An error result when the
// request cannot be read or is too large.
std::variant<ReadRequest, JsonValue> readRequest(StdinReader& reader) {
  constexpr size_t READ_CAP = MAX_REQUEST_BYTES + 1;
  std::lock_guard<std::mutex> guard(reader.lock());
  ReadRequest request;
  Result<void, platform::OsError> first = reader.readFirstLine(READ_CAP, request.bytes);
  if (!first.ok()) {
    return protocol::makeErrorResult(ErrorCode::Io, "stdin: " + first.error().text);
  }
  request.shape = inspectRequest(request.bytes.view());
  if (!request.shape.completeJson) {
    if (request.bytes.size() > MAX_REQUEST_BYTES) return tooLarge();
    // Not one JSON value yet: the request may span several lines when the
    // writer closes the stream after it.
    Result<void, platform::OsError> rest = reader.readRest(READ_CAP, request.bytes);
    if (!rest.ok()) {
      return protocol::makeErrorResult(ErrorCode::Io, "stdin: " + rest.error().text);
    }
    request.shape = inspectRequest(request.bytes.view());
  }
  if (request.bytes.size() > MAX_REQUEST_BYTES) return tooLarge();
  return request;
}

}  // namespace

int runRequestCycle(bool handshake) {
  // All three live until the process exits: the detached watcher holds
  // references to them, and the process leaves through exitNow without
  // destroying them.
  static protocol::CancelFlag cancelFlag{false};
  static OutputLock outputLock;
  static StdinReader reader;

  installLastResort(outputLock);
  if (handshake) {
    JsonValue descriptor = dispatch::buildCapabilities();
    writeLine(outputLock, descriptor);
    return 0;
  }

  std::variant<ReadRequest, JsonValue> read = readRequest(reader);
  if (JsonValue* error = std::get_if<JsonValue>(&read)) {
    markResponseStarted();
    writeLine(outputLock, *error);
    return exitStatusFor(*error);
  }
  std::string_view request = std::get<ReadRequest>(read).bytes.view();
  const RequestShape& shape = std::get<ReadRequest>(read).shape;
  if (shape.hasV) startCancelWatcher(reader, cancelFlag);

  platform::Env& env = platform::Env::system();
  StdoutProgressSink progress(outputLock);
  protocol::OperationContext context{cancelFlag, progress};
  // A streamed answer (strip) is computed while it is written; hash's entries
  // are rendered by its workers and only copied out. The status is
  // known before the first byte: request-level failures come back without a
  // stream, and a streamed result is a success ("ok" true, status "ok" in the
  // protocol-2 envelope). Strip does not look at the cancel flag, so a cancel
  // line changes nothing, before or after the line has begun: once "ok":true
  // is out, an answer that turned into "cancelled" could no longer be one
  // JSON value, and runners rely on getting strip's whole answer.
  protocol::StreamedResult response =
      shape.vIsVersion
          ? dispatch::runStreamedEnvelopeRequest(request, context, env, &prepareEnvelopeLastResort)
          : dispatch::dispatchStreamedRequest(request, context, env);
  writeResponse(outputLock, response);
  return exitStatusFor(response.result);
}

}  // namespace pelo::native
