#!/usr/bin/env bash
# The whole grep operation over every tracked .js file of the benchmark
# corpus (admission, read, decode, lower-casing, the needle search, the
# response line written to /dev/null), for one or more executables in the
# same hyperfine run. Every executable must give the same response, byte for
# byte. Prints medians and MB/s (10^6 bytes per second of source read).
# Usage: bench/grep-bench.sh [path/to/pelo-native ...]
#   (CORPUS=dir to choose the corpus, NEEDLE=text for the needle, RUNS=n)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -eq 0 ]; then set -- build/release/pelo-native; fi
pelos=()
for p in "$@"; do pelos+=("$(realpath "$p")"); done
corpus=${CORPUS:-$(../shared/bench/make-corpus.sh large)}
needle=${NEEDLE:-createelement}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

(cd "$corpus" && git ls-files -z '*.js') >"$out/list"
python3 - "$corpus" "$out" "$needle" <<'PY'
import json, os, sys
corpus, out, needle = sys.argv[1:]
files = [p for p in open(os.path.join(out, "list"), "rb").read().decode().split("\0") if p]
size = sum(os.path.getsize(os.path.join(corpus, p)) for p in files)
open(os.path.join(out, "bytes"), "w").write(str(size))
req = {"op": "grep", "root": corpus, "files": files, "needles": [needle],
       "maxBytes": 16777216, "maxMatchesPerFile": 100}
open(os.path.join(out, "req.json"), "w").write(json.dumps(req) + "\n")
print(f"{len(files)} files, {size} bytes, needle {needle!r}")
PY

commands=()
for i in "${!pelos[@]}"; do
  "${pelos[$i]}" <"$out/req.json" >"$out/resp$i.json"
  cmp -s "$out/resp0.json" "$out/resp$i.json" || {
    echo "different responses: ${pelos[0]} and ${pelos[$i]}" >&2
    exit 1
  }
  commands+=("${pelos[$i]} < $out/req.json > /dev/null")
done
python3 -c '
import json, sys
r = json.loads(open(sys.argv[1]).readline())
matched = sum(1 for f in r["files"] if f["lines"])
refused = sum(1 for f in r["files"] if "reason" in f)
print("checked: ok=%s, %d entries, %d with matches, %d refused" % (r["ok"], len(r["files"]), matched, refused))' \
  "$out/resp0.json"

hyperfine --warmup 1 --runs "${RUNS:-10}" --export-json "$out/grep.json" "${commands[@]}" >/dev/null
python3 - "$out/grep.json" "$(cat "$out/bytes")" "${pelos[@]}" <<'PY'
import json, sys
results, size, names = json.load(open(sys.argv[1]))["results"], int(sys.argv[2]), sys.argv[3:]
for r, name in zip(results, names):
    m = r["median"]
    print(f"median {m * 1000:8.1f} ms  {size / m / 1e6:7.1f} MB/s  {name}")
PY
