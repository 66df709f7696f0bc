// Response shapes: protocol-1 error results (makeErrorResult), the protocol-2
// envelope (makeEnvelopeResponse, wrapResult) and the two closed code sets.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace pelo::protocol {

enum class ErrorCode : uint8_t {
  BadRequest,
  UnknownOp,
  ProtocolMismatch,
  PayloadTooLarge,
  Io,
  RootUnavailable,
  Graph,
  Timeout,
};
const char* errorCodeText(ErrorCode code);

// The protocol-2 codes, in the order the capabilities descriptor lists them.
inline constexpr std::array<const char*, 9> ENVELOPE_ERROR_CODES = {
    "startup", "bad-request", "unknown-op", "graph", "schedule",
    "worker", "evidence", "version-mismatch", "payload-too-large"};
// The protocol-2 statuses, in the descriptor's order.
inline constexpr std::array<const char*, 6> ENVELOPE_STATUSES = {
    "ok", "incomplete", "infra-failure", "test-failure", "cancelled", "timeout"};

inline constexpr uint32_t PROTOCOL_VERSION = 1;
inline constexpr uint64_t ENVELOPE_VERSION = 2;

// {"error":{"code","message"},"ok":false,"protocol":1}
JsonValue makeErrorResult(ErrorCode code, std::string message);
// {"cancelled":true,"ok":false}
JsonValue makeCancelledResult();

// The envelope code of a protocol-1 code: io and root-unavailable are
// "startup", protocol-mismatch is "version-mismatch", published envelope codes
// pass unchanged, anything else is "worker".
std::string_view toEnvelopeCode(std::string_view code);

struct EnvelopeError {
  std::string code;
  std::string message;
};
// The protocol-2 response; identifiers are echoed from `request` as they
// stood, or null when absent.
JsonValue makeEnvelopeResponse(const JsonValue& request, std::string_view status, bool ok,
                               JsonValue payload, const EnvelopeError* error);
// Wraps the dispatcher's result for a protocol-2 request.
JsonValue wrapResult(const JsonValue& request, JsonValue result, uint64_t elapsedNanos);

}  // namespace pelo::protocol
