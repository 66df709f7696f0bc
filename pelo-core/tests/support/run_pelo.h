// Runs the built pelo-native executable as a child process with chosen
// standard input, arguments and environment, and collects what it wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelo::testing {

struct PeloRun {
  int exitStatus = -1;  // the exit code, or 128 + signal number
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  std::vector<std::string> lines() const;  // standard output split at LF
};

struct PeloOptions {
  std::vector<std::string> args;
  // Replaces or adds environment variables for the child ("NAME=value").
  std::vector<std::string> env;
  std::string workingDirectory;
  // Keep standard input open after writing it until the child exits (the
  // child then sees no end of input).
  bool keepStdinOpen = false;
  // Close standard input without writing anything, and open none at all.
  bool noStdin = false;
  // Lines to write after the first stdin bytes once the first output line
  // has been seen (for cancel lines sent while an operation runs).
  std::optional<std::string> afterFirstLine;
  // Standard output is a pipe whose reader has already gone.
  bool outputReaderClosed = false;
  // Shell commands run just before the executable, by a shell that then
  // becomes it (`exec`): limits set there (`ulimit -f 0`) apply to it, and
  // `$$` is its process id, so names that carry the id can be prepared.
  std::string shellPrelude;
  int timeoutSeconds = 60;
};

PeloRun runPelo(const std::string& stdinBytes, const PeloOptions& options = {});
// Path of the executable under test.
std::string peloExecutable();

}  // namespace pelo::testing
