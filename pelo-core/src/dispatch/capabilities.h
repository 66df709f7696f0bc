// The capabilities descriptor that the handshake answers: the operation
// table's names, the protocol numbers, codes and statuses, and the request
// limit. Pure; any thread.
#pragma once

#include "base/json.h"

namespace pelo::dispatch {

inline constexpr const char* PELO_NAME = "pelo-native";
inline constexpr const char* PELO_VERSION = "0.1.0";

// The build target as architecture-os-environment, fixed when compiling.
const char* buildTarget();
// Never fails.
JsonValue buildCapabilities();

}  // namespace pelo::dispatch
