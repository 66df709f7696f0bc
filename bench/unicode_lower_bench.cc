// grep's lower-casing (toLowerFull) on one thread over 4 MiB texts of four
// kinds: ASCII source code, the same with a non-ASCII line every 40 lines,
// Greek prose with capital sigmas, and source code with CJK comments. The
// input copy that grep hands over is part of each iteration.
// Run: build/<dir>/bench/unicode_lower_bench
#include <benchmark/benchmark.h>

#include <string>

#include "base/unicode_lower.h"

namespace {

constexpr size_t TEXT_BYTES = 4u << 20;

std::string repeatTo(const std::string& piece) {
  std::string text;
  while (text.size() < TEXT_BYTES) {
    text += piece;
  }
  return text;
}

const std::string ASCII_LINE = "export function Foo(Bar) { return Bar.Baz + 'QUUX'; }\n";

void lowerBench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string lowered = pelo::toLowerFull(text);
    benchmark::DoNotOptimize(lowered.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Ascii(benchmark::State& state) {
  static const std::string text = repeatTo(ASCII_LINE);
  lowerBench(state, text);
}
BENCHMARK(BM_Ascii);

void BM_SparseNonAscii(benchmark::State& state) {
  static const std::string text = [] {
    std::string piece;
    for (int i = 0; i < 40; ++i) {
      piece += ASCII_LINE;
    }
    return repeatTo(piece + "// © ACME — Ünïcode ÀÉÎ\n");
  }();
  lowerBench(state, text);
}
BENCHMARK(BM_SparseNonAscii);

void BM_Greek(benchmark::State& state) {
  static const std::string text =
      repeatTo("Η γρήγορη καφέ ΑΛΕΠΟΥ πηδάει ΠΑΝΩ από τον ΤΕΜΠΕΛΗ σκύλο. ΟΔΟΣ Σ\n");
  lowerBench(state, text);
}
BENCHMARK(BM_Greek);

void BM_CjkComments(benchmark::State& state) {
  static const std::string text = repeatTo("// 漢字のコメント、テスト。\nconst X = 1;\n");
  lowerBench(state, text);
}
BENCHMARK(BM_CjkComments);

}  // namespace

BENCHMARK_MAIN();
