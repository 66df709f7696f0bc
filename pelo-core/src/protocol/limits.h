// Limits of the request host that layers below the operation table rely on:
// the request cycle reads no more than this, the state store sizes its
// checkpoints by it, and the handshake publishes it. Constants only.
#pragma once

#include <cstdint>

namespace pelo::protocol {

// The largest request accepted, in bytes as read from standard input,
// including the terminating LF when one was read.
inline constexpr uint64_t MAX_REQUEST_BYTES = 67'108'864;

}  // namespace pelo::protocol
