// Phase times of one impact run: decodes the request in the given file, runs
// the operation in this process with a phase observer, and prints one JSON
// line with the milliseconds each phase took, wall clock ("phasesMs") and
// processor time of the whole process ("phasesCpuMs": on a busy machine it
// shows what a phase costs without the wait for a core; for the hashing
// phase it adds up all workers), and a few result members.
//
//   impact_bench REQUEST.json
//
// bench/impact-bench.sh runs it over the generated workspace.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/json.h"
#include "impact/impact.h"
#include "impact/request.h"
#include "platform/env.h"
#include "protocol/context.h"
#include "protocol/decode.h"
#include "workspace/file_bytes.h"

namespace {

class NullSink final : public pelo::protocol::ProgressSink {
 public:
  void emit(const pelo::JsonValue&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: impact_bench REQUEST.json\n");
    return 2;
  }
  pelo::platform::Env& env = pelo::platform::Env::system();
  uint64_t start = env.monotonicNanos();
  auto body = pelo::workspace::readRegularFile(env, argv[1]);
  if (!body.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], body.error().text.c_str());
    return 2;
  }
  auto request = pelo::protocol::decodeRecord<pelo::impact::ImpactRequest>(body.value());
  if (!request.ok()) {
    std::fprintf(stderr, "%s\n", request.error().message.c_str());
    return 2;
  }
  pelo::JsonObject phases;
  pelo::JsonObject cpuPhases;
  auto cpuMs = [] { return static_cast<uint64_t>(std::clock()) * 1000 / CLOCKS_PER_SEC; };
  uint64_t last = env.monotonicNanos();
  uint64_t cpuStart = cpuMs();
  uint64_t cpuLast = cpuStart;
  phases.set("decode", (last - start) / 1'000'000);
  pelo::impact::PhaseObserver observer = [&](std::string_view phase) {
    uint64_t now = env.monotonicNanos();
    uint64_t cpu = cpuMs();
    phases.set(std::string(phase), (now - last) / 1'000'000);
    cpuPhases.set(std::string(phase), cpu - cpuLast);
    last = now;
    cpuLast = cpu;
  };
  pelo::protocol::CancelFlag cancel{false};
  NullSink sink;
  pelo::protocol::OperationContext context{cancel, sink};
  pelo::JsonValue result = pelo::impact::runImpact(request.value(), context, env, &observer);
  phases.set("total", (env.monotonicNanos() - start) / 1'000'000);
  cpuPhases.set("total", cpuMs() - cpuStart);
  if (!result.memberIsTrue("ok")) {
    std::fprintf(stderr, "%s\n", pelo::toJson(result).c_str());
    return 1;
  }
  pelo::JsonObject line;
  line.set("phasesMs", std::move(phases));
  line.set("phasesCpuMs", std::move(cpuPhases));
  line.set("cold", *result.get("cold"));
  line.set("commit", *result.get("commit"));
  line.set("metrics", *result.get("metrics"));
  line.set("reasons", result.get("reasons")->asArray().size());
  line.set("provenUnaffected", result.get("provenUnaffected")->asArray().size());
  std::printf("%s\n", pelo::toJson(line).c_str());
  return 0;
}
