// Helpers shared by the store tests: reading back what the store wrote,
// listing directories as sets, ages as modification times, and the bytes of
// a valid segment and checkpoint to build fixtures from. Test thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "impact/store/formats.h"
#include "impact/store/layout.h"
#include "platform/env.h"
#include "support/file_text.h"
#include "support/target_command.h"
#include "support/temp_workspace.h"
#include "workspace/file_bytes.h"

namespace pelo::impact::store {

inline platform::Env& realEnv() {
  return platform::Env::system();
}

inline int64_t nowMs() {
  return static_cast<int64_t>(nowUnixMs(realEnv()));
}

using testing::fileText;

inline bool fileExists(const std::string& path) {
  return realEnv().linkStatus(path).ok();
}

// Entry names of a directory, as a set (listings come in OS order).
inline std::set<std::string> dirNames(const std::string& dir) {
  std::set<std::string> names;
  Result<std::vector<platform::DirEntry>, platform::OsError> entries = realEnv().listDirectory(dir);
  if (!entries.ok()) return names;
  for (const platform::DirEntry& e : entries.value())
    names.insert(e.name);
  return names;
}

// Makes the file `ageMs` old by its modification time.
inline void setAgeMs(const std::string& path, int64_t ageMs) {
  (void)pelo::testing::setPathMtimeMs(path, nowMs() - ageMs);
}

inline std::string segmentBytes(const std::string& projectId, const StateEntries& entries) {
  Result<std::string> bytes = serializeSegment(projectId, entries);
  return bytes.ok() ? bytes.value() : std::string();
}

// A checkpoint as a commit would write it, naming `digest` as its segment.
inline std::string checkpointBytes(const std::string& projectId, const std::string& digest,
                                   uint64_t revision, std::vector<std::string> history = {}) {
  CheckpointFile c;
  c.graphRevision = revision;
  c.projectId = projectId;
  c.segmentSha256 = digest;
  c.segmentHistory = history.empty() ? std::vector<std::string>{digest} : std::move(history);
  Result<std::string> bytes = serializeCheckpoint(c);
  return bytes.ok() ? bytes.value() : std::string();
}

struct ProgramRun {
  int exitCode = -1;  // 128 + signal when killed
  std::string out;
};

// Starts a child with `options`, its standard output a pipe.
inline std::optional<platform::Child> startChild(const platform::SpawnOptions& options) {
  Result<platform::Child, platform::OsError> child = realEnv().spawn(options);
  if (!child.ok()) return std::nullopt;
  return std::move(child).value();
}

// Starts `program` with `args`, its standard output a pipe.
inline std::optional<platform::Child> startProgram(const std::string& program,
                                                   std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  return startChild(options);
}

// Starts the store's test driver with `args`, as this build runs its own
// programs: through the emulator in a cross build.
inline std::optional<platform::Child> startDriver(const std::vector<std::string>& args) {
  return startChild(testing::targetSpawnOptions(PELO_STORE_DRIVER, args));
}

// Reads the child's output to its end and waits for it to exit.
inline ProgramRun finishProgram(platform::Child& child) {
  ProgramRun run;
  char buffer[4096];
  for (;;) {
    Result<size_t, platform::OsError> n = child.output().read(buffer, sizeof buffer);
    if (!n.ok() || n.value() == 0) break;
    run.out.append(buffer, n.value());
  }
  for (;;) {
    if (std::optional<int> code = child.pollExited()) {
      run.exitCode = *code;
      return run;
    }
    realEnv().sleepForMs(1);
  }
}

// Runs `program` with `args` and waits for it, collecting its standard output.
inline ProgramRun runProgram(const std::string& program, std::vector<std::string> args) {
  std::optional<platform::Child> child = startProgram(program, std::move(args));
  if (!child) return ProgramRun{};
  return finishProgram(*child);
}

// Runs the store's test driver with `args` and waits for it.
inline ProgramRun runDriver(const std::vector<std::string>& args) {
  std::optional<platform::Child> child = startDriver(args);
  if (!child) return ProgramRun{};
  return finishProgram(*child);
}

// The driver's output split into lines.
inline std::vector<std::string> outputLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t lf = out.find('\n', start);
    if (lf == std::string::npos) lf = out.size();
    lines.push_back(out.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace pelo::impact::store
