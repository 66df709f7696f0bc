/*
 * Builds the command that starts a program of the build, with the emulator in front when
 * PELO_EMULATOR is defined at compile time, and splits it into program and arguments for a spawn.
 */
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

platform::SpawnOptions targetSpawnOptions(const std::string& program,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> command = targetCommand(program);
  platform::SpawnOptions options;
  options.program = command.front();
  // Under an emulator this leaves the program's path as the first argument, ahead of args; without
  // one the range is empty.
  options.args.assign(command.begin() + 1, command.end());
  options.args.insert(options.args.end(), args.begin(), args.end());
  return options;
}

}  // namespace pelo::testing
