// The response lines tests expect, written out once: the protocol-1 error
// line that every request-level failure becomes.
#pragma once

#include <string>
#include <string_view>

namespace pelo::testing {

// {"error":{"code":<code>,"message":<message>},"ok":false,"protocol":1}, as
// one compact line without its LF.
std::string errorLine(std::string_view code, std::string_view message);

}  // namespace pelo::testing
