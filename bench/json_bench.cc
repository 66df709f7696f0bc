// Reading a large request: the whole-request check the request cycle runs,
// the envelope decode, and the typed decode of its import edges, over a
// request just under 64 MiB, the largest the request cycle accepts.
// Run: build/release/bench/json_bench
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "base/json_cursor.h"
#include "platform/memory.h"
#include "protocol/decode.h"
#include "protocol/envelope.h"

namespace {

// A record for the typed decoder: fields() pairs each JSON key with the member that receives it.
// The keys must match the ones largeRequest() writes, or BM_DecodeEdges no longer decodes the
// edges it is meant to time.
struct BenchEdge {
  std::string from;
  std::string to;
  std::optional<std::string> kind;
  bool dynamic = false;
  static constexpr std::string_view RECORD_NAME = "Edge";
  static constexpr auto fields() {
    using pelo::protocol::defaulted;
    using pelo::protocol::required;
    return std::tuple{required("from", &BenchEdge::from), required("to", &BenchEdge::to),
                      defaulted("kind", &BenchEdge::kind), defaulted("dynamic", &BenchEdge::dynamic)};
  }
};

struct BenchRequest {
  std::string root;
  std::vector<BenchEdge> edges;
  static constexpr std::string_view RECORD_NAME = "BenchRequest";
  static constexpr auto fields() {
    using pelo::protocol::defaulted;
    using pelo::protocol::required;
    return std::tuple{required("root", &BenchRequest::root),
                      defaulted("edges", &BenchRequest::edges)};
  }
};

// The text is built once, on the first call, and shared by all four benchmarks. Each of them
// fetches it before its timing loop, so building it is not part of the figures.
const std::string& largeRequest() {
  static const std::string text = [] {
    constexpr size_t MAX_REQUEST_BYTES = 64 << 20;  // the limit the request cycle applies
    std::string s = "{\"op\":\"impact\",\"root\":\"/work/repo\",\"projectId\":\"bench\",\"edges\":[";
    for (int i = 0;; ++i) {
      std::string n = std::to_string(i);
      // The remainders repeat directories and targets while the file name stays unique: i = 200
      // gives module-6, file-200 and helper-400.
      std::string edge = "{\"from\":\"packages/module-" + std::to_string(i % 97) +
                         "/src/components/deeply/nested/file-" + n +
                         ".tsx\",\"to\":\"../shared/utils/helper-" + std::to_string(i * 7 % 1000) +
                         "\",\"kind\":\"static\",\"dynamic\":false}";
      // The 4 spare bytes are the comma before this edge and the closing "]}\n", so the finished
      // text never exceeds the limit.
      if (s.size() + edge.size() + 4 > MAX_REQUEST_BYTES) break;
      if (i > 0) s += ',';
      s += edge;
    }
    s += "]}\n";
    return s;
  }();
  return text;
}

// Walks the text without building values. A text the reader rejects would end the walk early and
// make the figure meaningless, so largeRequest() must stay valid JSON.
void BM_ValidateRequest(benchmark::State& state) {
  const std::string& text = largeRequest();
  for (auto _ : state) {
    pelo::JsonCursor cursor(text);
    bool ok = cursor.skipValue() && cursor.finish();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodeEnvelope(benchmark::State& state) {
  const std::string& text = largeRequest();
  for (auto _ : state) {
    auto r = pelo::protocol::decodeEnvelope(text);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The decoded record is destroyed at the end of each iteration, so freeing its strings is timed
// too.
void BM_DecodeEdges(benchmark::State& state) {
  const std::string& text = largeRequest();
  for (auto _ : state) {
    auto r = pelo::protocol::decodeRecord<BenchRequest>(text);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Builds the whole generic value tree, as a comparison for the typed decode of the same bytes.
void BM_ParseJsonValue(benchmark::State& state) {
  const std::string& text = largeRequest();
  for (auto _ : state) {
    auto r = pelo::parseJson(text);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ValidateRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEnvelope)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEdges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseJsonValue)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the allocator is tuned before the library starts
// and before any request text is built.
int main(int argc, char** argv) {
  // As in the executable: freed memory stays in the process.
  pelo::platform::tuneAllocatorForOneRequest();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
