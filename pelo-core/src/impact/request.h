// The impact request as the runner sends it (ImpactRequest with its Edge and
// TestsEntry records), the projectId rule, and loadRecordFile, which reads the
// graph or the test map from a file named by the request. Used by runImpact on
// the request thread; the functions here are pure apart from the file read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "protocol/decode.h"

namespace pelo::impact {

// The most distinct paths a node set may hold.
inline constexpr size_t MAX_NODES = 400000;

// One import of one file: `to` is the specifier exactly as written.
struct Edge {
  std::string from;
  std::string to;
  std::optional<std::string> kind;  // only "dynamic" means anything
  bool dynamic = false;

  static constexpr std::string_view RECORD_NAME = "Edge";
  static constexpr auto fields() {
    using protocol::defaulted;
    using protocol::required;
    return std::tuple{required("from", &Edge::from), required("to", &Edge::to),
                      defaulted("kind", &Edge::kind), defaulted("dynamic", &Edge::dynamic)};
  }
};

// The tests that cover one source file.
struct TestsEntry {
  std::string sourceFile;
  std::vector<std::string> tests;

  static constexpr std::string_view RECORD_NAME = "TestsEntry";
  static constexpr auto fields() {
    using protocol::defaulted;
    using protocol::required;
    return std::tuple{required("sourceFile", &TestsEntry::sourceFile),
                      defaulted("tests", &TestsEntry::tests)};
  }
};

struct ImpactRequest {
  std::string root;
  std::string projectId;
  std::string stateDir;  // used as given, never joined to root
  std::vector<std::string> changed;
  std::optional<std::vector<Edge>> edges;
  std::optional<std::string> edgesPath;  // read only when edges is absent
  std::optional<std::vector<TestsEntry>> testsMap;
  std::optional<std::string> testsMapPath;  // read only when testsMap is absent
  std::vector<std::string> files;
  bool persist = true;
  std::string snapshotId;
  std::string parserVersion;
  std::string policyVersion;
  bool gc = false;  // ignored unless persist

  static constexpr std::string_view RECORD_NAME = "ImpactRequest";
  static constexpr auto fields() {
    using protocol::defaulted;
    using protocol::required;
    using R = ImpactRequest;
    return std::tuple{required("root", &R::root),
                      required("projectId", &R::projectId),
                      required("stateDir", &R::stateDir),
                      defaulted("changed", &R::changed),
                      defaulted("edges", &R::edges),
                      defaulted("edgesPath", &R::edgesPath),
                      defaulted("testsMap", &R::testsMap),
                      defaulted("testsMapPath", &R::testsMapPath),
                      defaulted("files", &R::files),
                      defaulted("persist", &R::persist),
                      defaulted("snapshotId", &R::snapshotId),
                      defaulted("parserVersion", &R::parserVersion),
                      defaulted("policyVersion", &R::policyVersion),
                      defaulted("gc", &R::gc)};
  }
};

// One or more bytes, each an ASCII letter or digit, '.', '_' or '-': the
// projectId is embedded verbatim in state file names.
bool isValidProjectId(std::string_view projectId);

// Reads the file at `path` (used as given: absolute or relative to the
// working directory) as one JSON document holding a list of records R, either
// as an array or as the "items" member of an object, and hands every record
// to `sink` in order. The records are streamed, never held as a whole list:
// the record passed to `sink` is reused for the next one.
// Fails with "<path>: <detail>": the system's error text when the file
// cannot be read, "not a regular file" when it is none (a FIFO, a device or
// a directory, links followed; never read from); the reader's message with its line and column when the
// document is not JSON; the decoder's message without a position when the
// JSON is not a list of R. A syntax error anywhere in the document is
// reported before any decoding problem. `sink` may have been called for
// earlier records when the load fails. Instantiated for Edge and TestsEntry.
template <class R>
Result<void> loadRecordFile(platform::Env& env, const std::string& path,
                            const std::function<void(const R&)>& sink);

}  // namespace pelo::impact
