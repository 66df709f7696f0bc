// The two request forms: the protocol-1 Envelope record ("op" and an optional
// "protocol"), and the protocol-2 envelope, validated and turned into a
// protocol-1 body. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/json.h"
#include "protocol/decode.h"

namespace pelo::protocol {

struct Envelope {
  std::string op;
  std::optional<uint32_t> protocol;

  static constexpr std::string_view RECORD_NAME = "Envelope";
  static constexpr auto fields() {
    return std::tuple{required("op", &Envelope::op), defaulted("protocol", &Envelope::protocol)};
  }
};

// Decodes the Envelope from a protocol-1 body; the error carries no prefix.
Result<Envelope> decodeEnvelope(std::string_view body);
// Fails with the protocol-mismatch message when a number other than 1 is stated.
Result<void> checkProtocol(const std::optional<uint32_t>& protocol);

// A protocol-2 request as the host reads it: the members it looks at, parsed,
// and the payload left as text (it can be most of a 64 MiB request, and is
// rewritten without ever being held as a JsonValue).
struct EnvelopeRequest {
  JsonValue header;  // object: v, requestId, candidateId, op, action, projectId, snapshotId
  std::optional<std::string_view> payload;  // the raw text of "payload", when present
};
// `text` must be one complete JSON object (the request cycle has checked it).
EnvelopeRequest readEnvelopeRequest(std::string_view text);

// Either the prepared payload bytes to dispatch, or the finished protocol-2
// error response.
using PreparedEnvelope = std::variant<std::string, JsonValue>;
// Validates a protocol-2 request (an object whose "v" is a non-negative
// integer) and prepares its payload: projectId and snapshotId offered, "op"
// set, written compact with sorted keys.
PreparedEnvelope prepareEnvelopeRequest(const EnvelopeRequest& request);

}  // namespace pelo::protocol
