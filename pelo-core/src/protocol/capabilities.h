// The capabilities descriptor that the handshake answers. Pure; any thread.
#pragma once

#include "base/json.h"

namespace pelo::protocol {

inline constexpr uint64_t MAX_REQUEST_BYTES = 67'108'864;
inline constexpr const char* PELO_NAME = "pelo-native";
inline constexpr const char* PELO_VERSION = "0.1.0";

// The build target as architecture-os-environment, fixed when compiling.
const char* buildTarget();
// Never fails.
JsonValue buildCapabilities();

}  // namespace pelo::protocol
