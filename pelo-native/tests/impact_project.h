// Project: a workspace, its state directory beside it, and the impact
// request the runner would send for it, run through the executable. Shared by
// the impact tests of the executable; test thread only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "platform/env.h"
#include "support/file_text.h"
#include "support/result_lines.h"
#include "support/run_pelo.h"
#include "support/temp_workspace.h"

namespace pelo::native {

using testing::fileText;

using Paths = std::vector<std::string>;

inline Paths strings(const JsonValue* array) {
  Paths out;
  if (array == nullptr || !array->isArray()) return {"<not an array>"};
  for (const JsonValue& v : array->asArray())
    out.push_back(v.asString());
  return out;
}

inline JsonValue edge(const std::string& from, const std::string& to) {
  return JsonArray{from, to};
}
inline JsonValue entry(const std::string& source, const Paths& tests) {
  JsonArray list(tests.begin(), tests.end());
  return JsonArray{source, std::move(list)};
}

// Runs an impact request as protocol 2 (request "r1", candidate "c1") and
// sends a cancel line once the first output line (the progress line) is seen.
inline testing::PeloRun runCancelledImpact(JsonObject payload, int timeoutSeconds = 60) {
  JsonObject envelope = testing::protocol2Request("impact", std::move(payload));
  testing::PeloOptions options;
  options.keepStdinOpen = true;
  options.afterFirstLine = "{\"type\":\"cancel\"}\n";
  options.timeoutSeconds = timeoutSeconds;
  return testing::runPelo(toJson(JsonValue(std::move(envelope))) + "\n", options);
}

// A workspace, its state directory beside it, and the request the runner
// would send for it. Each step edits files or the request, then runs.
class Project {
 public:
  explicit Project(const std::vector<testing::TempEntry>& files) : ws_(files) {
    request_.set("op", "impact");
    request_.set("root", ws_.root());
    request_.set("projectId", "web");
    request_.set("stateDir", stateDir());
  }

  testing::TempWorkspace& ws() { return ws_; }
  JsonObject& request() { return request_; }
  std::string stateDir() const { return ws_.base() + "/state"; }
  std::string checkpoint() const { return stateDir() + "/cache/checkpoint-web.json"; }
  std::string segment() const {
    Result<JsonValue> c = parseJson(fileText(checkpoint()));
    return stateDir() + "/cache/segments/" + c->get("segmentSha256")->asString() + ".json";
  }
  // A path the fixture can take: relative to the root, "../" for the state
  // directory beside it.
  std::string relative(const std::string& absolute) const {
    if (absolute.rfind(ws_.root() + "/", 0) == 0) return absolute.substr(ws_.root().size() + 1);
    return "../" + absolute.substr(ws_.base().size() + 1);
  }
  void write(const std::string& path, const std::string& content) {
    ws_.add(testing::tempFile(path, content));
  }
  void writeAbsolute(const std::string& path, const std::string& content) {
    write(relative(path), content);
  }

  // Runs the request; the response line, parsed, after checking the exit
  // status and that nothing but one progress line came before it.
  JsonValue run(const testing::PeloOptions& options = {}) {
    testing::PeloRun r = testing::runPelo(toJson(JsonValue(request_)) + "\n", options);
    std::vector<std::string> lines = r.lines();
    if (lines.empty()) {
      ADD_FAILURE() << "no output; stderr: " << r.err;
      return JsonValue();
    }
    Result<JsonValue> response = parseJson(lines.back());
    if (!response.ok()) {
      ADD_FAILURE() << "not JSON: " << lines.back();
      return JsonValue();
    }
    EXPECT_EQ(r.exitStatus, response->memberIsTrue("ok") ? 0 : 2);
    EXPECT_LE(lines.size(), 2u);
    if (lines.size() == 2) {
      EXPECT_EQ(lines[0].rfind(R"({"phase":"hash","total":)", 0), 0u);
    }
    return std::move(response).value();
  }

 private:
  testing::TempWorkspace ws_;
  JsonObject request_;
};

}  // namespace pelo::native
