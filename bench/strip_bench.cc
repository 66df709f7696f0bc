// The comment-stripping lexer on one thread over real JavaScript and
// TypeScript: every fourth source file (.js .mjs .cjs .jsx .ts .mts .cts .tsx,
// in sorted path order) of the benchmark corpus up to 64 MiB, held in memory, so
// that the figure is the lexer's own speed per worker. The corpus directory is
// PELO_CORPUS, by default the large one of ../shared/bench/make-corpus.sh.
// Run: build/<dir>/bench/strip_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/env.h"
#include "scan/strip_lexer.h"
#include "workspace/file_bytes.h"

namespace {

constexpr size_t SAMPLE_BYTES = 64u << 20;

bool isSourceName(const std::string& name) {
  for (const char* ext : {".js", ".mjs", ".cjs", ".jsx", ".ts", ".mts", ".cts", ".tsx"}) {
    std::string_view e(ext);
    if (name.size() > e.size() && name.ends_with(e)) return true;
  }
  return false;
}

void collect(pelo::platform::Env& env, const std::string& dir, std::vector<std::string>& texts,
             size_t& total, size_t& seen) {
  auto listed = env.listDirectory(dir);
  if (!listed.ok()) return;
  std::vector<pelo::platform::DirEntry> entries = std::move(listed).value();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : entries) {
    if (total >= SAMPLE_BYTES) return;
    if (entry.name == ".git") continue;
    std::string path = pelo::joinPath(dir, entry.name);
    if (entry.kind == pelo::platform::FileKind::Directory) {
      collect(env, path, texts, total, seen);
    } else if (entry.kind == pelo::platform::FileKind::Regular && isSourceName(entry.name) &&
               seen++ % 4 == 0) {
      auto text = pelo::workspace::readRegularFile(env, path);
      if (!text.ok()) continue;
      total += text->size();
      texts.push_back(std::move(text).value());
    }
  }
}

const std::vector<std::string>& sample() {
  static const std::vector<std::string> texts = [] {
    pelo::platform::Env& env = pelo::platform::Env::system();
    std::optional<std::string> corpus = env.getEnv("PELO_CORPUS");
    std::string dir =
        corpus ? *corpus : std::string(std::getenv("HOME")) + "/.cache/pelo-corpus/large";
    std::vector<std::string> out;
    size_t total = 0, seen = 0;
    collect(env, dir, out, total, seen);
    std::fprintf(stderr, "strip_bench: %zu files, %zu bytes from %s\n", out.size(), total,
                 dir.c_str());
    return out;
  }();
  return texts;
}

void BM_StripLexer(benchmark::State& state) {
  const std::vector<std::string>& texts = sample();
  if (texts.empty()) {
    state.SkipWithError("no corpus: run ../shared/bench/make-corpus.sh or set PELO_CORPUS");
    return;
  }
  size_t bytes = 0;
  for (const std::string& t : texts)
    bytes += t.size();
  pelo::scan::StripLexer lexer;
  std::string out;
  for (auto _ : state) {
    for (const std::string& t : texts) {
      lexer.strip(t, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StripLexer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
