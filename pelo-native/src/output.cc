#include "output.h"

#include "platform/stdio.h"

namespace pelo::native {

void writeLine(OutputLock& lock, const JsonValue& value) {
  std::string line;
  writeJson(value, line);
  line += '\n';
  std::lock_guard<OutputLock> guard(lock);
  (void)platform::writeStdout(line);  // nobody left to tell about a failed write
}

}  // namespace pelo::native
