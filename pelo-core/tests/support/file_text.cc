/*
 * Reads through the system Env, so faults injected into a FaultEnv do not affect it, and turns any
 * read error into ABSENT_TEXT.
 */
#include "support/file_text.h"

#include "platform/env.h"
#include "workspace/file_bytes.h"

namespace pelo::testing {

std::string fileText(const std::string& path) {
  Result<std::string, platform::OsError> bytes =
      workspace::readRegularFile(platform::Env::system(), path);
  return bytes.ok() ? std::move(bytes).value() : std::string(ABSENT_TEXT);
}

}  // namespace pelo::testing
