#!/usr/bin/env bash
# Two builds of pelo-native side by side with their references, each pair in
# one hyperfine run, medians printed:
#   - impact on the 400,000-file benchmark workspace (bench/impact-bench.sh
#     makes it): warm with nothing changed, and cold (state removed before
#     each run; the first run also writes the digest cache);
#   - strip over the corpus's .js files, beside the two-thread C reader;
#   - hash over the corpus (at most 50,000 files), beside `filescan sha256 2`.
# Peak memory (max RSS) of one run of each build is printed too.
#
#   bench/before-after.sh BEFORE AFTER [runs]
#
# IMPACT_BENCH_DIR chooses the impact workspace (default
# /tmp/pelo-impact-bench-2000); CORPUS the corpus (default: make-corpus.sh large).
set -euo pipefail
cd "$(dirname "$0")/.."
before=$(realpath "$1")
after=$(realpath "$2")
runs=${3:-5}
shared=${PELO_SHARED_DIR:-$(cd .. && pwd)/shared}
impact=${IMPACT_BENCH_DIR:-/tmp/pelo-impact-bench-2000}
corpus=${CORPUS:-$("$shared/bench/make-corpus.sh" large | tail -n 1)}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cc -O2 -o "$out/filescan" "$shared/bench/filescan.c" -lcrypto -lpthread

medians() {
  python3 -c '
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("  median %8.1f ms  %s" % (r["median"] * 1000, r["command"]))' "$1"
}
peak() {  # peak KiB of one run of $1 with stdin $2
  /usr/bin/time -f "%M" "$1" < "$2" 2>&1 >/dev/null | tail -n 1
}

if [ -f "$impact/request.json" ]; then
  req=$impact/request.json
  echo "impact, warm, nothing changed ($impact)"
  rm -rf "$impact/state"
  "$after" < "$req" > /dev/null  # state and digest cache in place
  hyperfine --warmup 1 --runs "$runs" --export-json "$out/warm.json" \
    -n before "sh -c '$before < $req > /dev/null'" \
    -n after "sh -c '$after < $req > /dev/null'" > /dev/null
  medians "$out/warm.json"
  echo "  peak KiB: before $(peak "$before" "$req"), after $(peak "$after" "$req")"
  echo "impact, cold"
  hyperfine --runs "$runs" --prepare "rm -rf $impact/state" --export-json "$out/cold.json" \
    -n before "sh -c '$before < $req > /dev/null'" \
    -n after "sh -c '$after < $req > /dev/null'" > /dev/null
  medians "$out/cold.json"
fi

(cd "$corpus" && git ls-files -z '*.js') > "$out/js.list"
(cd "$corpus" && git ls-files -z) > "$out/all.list"
python3 - "$corpus" "$out" <<'PY'
import json, os, sys
corpus, out = sys.argv[1:]
def listed(name):
    return [p for p in open(os.path.join(out, name), "rb").read().decode().split("\0") if p]
json.dump({"op": "strip", "root": corpus, "files": listed("js.list")[:50000],
           "maxBytes": 16777216}, open(os.path.join(out, "strip.json"), "w"))
json.dump({"op": "hash", "root": corpus, "files": listed("all.list")[:50000],
           "maxBytes": 67108864}, open(os.path.join(out, "hash.json"), "w"))
PY
cmp -s <("$before" < "$out/strip.json") <("$after" < "$out/strip.json") ||
  { echo "strip answers differ between the builds" >&2; exit 1; }
echo "strip over the .js files"
(cd "$corpus" && hyperfine --warmup 1 --runs "$runs" --export-json "$out/strip.out.json" \
  -n before "sh -c '$before < $out/strip.json > /dev/null'" \
  -n after "sh -c '$after < $out/strip.json > /dev/null'" \
  -n "filescan read 2" "$out/filescan read 2 $out/js.list" > /dev/null)
medians "$out/strip.out.json"
echo "  peak KiB: before $(peak "$before" "$out/strip.json"), after $(peak "$after" "$out/strip.json")"
echo "hash over the corpus"
(cd "$corpus" && hyperfine --warmup 2 --runs "$runs" --export-json "$out/hash.out.json" \
  -n before "sh -c '$before < $out/hash.json > /dev/null'" \
  -n after "sh -c '$after < $out/hash.json > /dev/null'" \
  -n "filescan sha256 2" "$out/filescan sha256 2 $out/all.list > /dev/null" > /dev/null)
medians "$out/hash.out.json"
