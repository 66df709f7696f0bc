// The two request forms: the protocol-1 Envelope record ("op" and an optional
// "protocol"), and the protocol-2 envelope, validated and turned into a
// protocol-1 body. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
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

// Either the prepared payload bytes to dispatch, or the finished protocol-2
// error response.
using PreparedEnvelope = std::variant<std::string, JsonValue>;
// Validates a parsed protocol-2 request (an object whose "v" is a
// non-negative integer) and prepares its payload. The payload is moved out of
// `request`; the identifiers that responses echo stay.
PreparedEnvelope prepareEnvelopeRequest(JsonValue& request);

}  // namespace pelo::protocol
