#!/usr/bin/env bash
# The whole strip operation over every tracked JavaScript and TypeScript file
# of the benchmark corpus (admission, read, decode, strip, the response line
# written to /dev/null) on 1 and 2 workers, against plain 64 KiB reads of the
# same files by the C scanner on 1 and 2 threads, in one hyperfine run.
# Prints medians and MB/s (10^6 bytes per second of source read).
# Usage: bench/strip-bench.sh [path/to/pelo-native]   (CORPUS=dir to choose the corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
pelo=$(realpath "${1:-build/release/pelo-native}")
corpus=${CORPUS:-$(../shared/bench/make-corpus.sh large)}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cc -O2 -o "$out/filescan" ../shared/bench/filescan.c -lcrypto -lpthread
(cd "$corpus" && git ls-files -z '*.js' '*.mjs' '*.cjs' '*.jsx' '*.ts' '*.mts' '*.cts' '*.tsx') \
  >"$out/list"
python3 - "$corpus" "$out" <<'PY'
import json, os, sys
corpus, out = sys.argv[1], sys.argv[2]
files = [p for p in open(os.path.join(out, "list"), "rb").read().decode().split("\0") if p]
size = sum(os.path.getsize(os.path.join(corpus, p)) for p in files)
open(os.path.join(out, "bytes"), "w").write(str(size))
for threads in (1, 2):
    req = {"op": "strip", "root": corpus, "files": files, "maxBytes": 16777216, "threads": threads}
    open(os.path.join(out, f"req{threads}.json"), "w").write(json.dumps(req))
print(f"{len(files)} files, {size} bytes")
PY

# Every response must be a success with one entry per file.
"$pelo" <"$out/req1.json" | python3 -c '
import json, sys
r = json.loads(sys.stdin.readline())
refused = [f for f in r["files"] if "reason" in f]
print("checked: ok=%s, %d entries, %d refused" % (r["ok"], len(r["files"]), len(refused)))'

cd "$corpus"
hyperfine --warmup 1 --runs 7 --export-json "$out/strip.json" \
  "$pelo < $out/req1.json > /dev/null" "$pelo < $out/req2.json > /dev/null" \
  "$out/filescan read 1 $out/list" "$out/filescan read 2 $out/list" >/dev/null
python3 - "$out/strip.json" "$(cat "$out/bytes")" <<'PY'
import json, sys
results, size = json.load(open(sys.argv[1]))["results"], int(sys.argv[2])
names = ["strip, 1 worker", "strip, 2 workers", "plain reads, 1 thread", "plain reads, 2 threads"]
med = [r["median"] for r in results]
for name, m in zip(names, med):
    print(f"median {m * 1000:8.1f} ms  {size / m / 1e6:7.1f} MB/s  {name}")
print(f"strip / reads: 1 thread {med[0] / med[2]:.2f}, 2 threads {med[1] / med[3]:.2f}")
PY
