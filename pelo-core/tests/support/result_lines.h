// The lines tests exchange with the executable, written out once: the
// protocol-1 error line that every request-level failure becomes, and the
// protocol-2 request around an operation's body.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace pelo::testing {

// {"error":{"code":<code>,"message":<message>},"ok":false,"protocol":1}, as
// one compact line without its LF.
std::string errorLine(std::string_view code, std::string_view message);

// {"candidateId":<candidateId>,"op":<op>,"payload":<payload>,
// "requestId":<requestId>,"v":2}: the request in the envelope of protocol 2.
JsonObject protocol2Request(std::string_view op, JsonObject payload,
                            std::string_view requestId = "r1", std::string_view candidateId = "c1");

}  // namespace pelo::testing
