#include "support/target_command.h"

namespace pelo::testing {

#ifdef PELO_EMULATOR
bool underEmulation() { return true; }
std::vector<std::string> targetCommand(const std::string& program) {
  return {PELO_EMULATOR, program};
}
#else
bool underEmulation() { return false; }
std::vector<std::string> targetCommand(const std::string& program) { return {program}; }
#endif

}  // namespace pelo::testing
