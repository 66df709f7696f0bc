#!/usr/bin/env bash
# Two or more builds side by side, one hyperfine run per job, so that a change
# can be judged against the build before it on the same machine at the same
# moment: the handshake, grep, hash and strip over the corpus's .js files,
# discover in git and walk mode with digests, and a protocol-2 request of
# 600,000 small objects (the JSON reader and the envelope).
# Every build must give the same answer to each request, byte for byte (timings
# aside); a difference stops the run.
# Prints each job's medians and every build's ratio to the first.
# Usage: bench/compare.sh BEFORE AFTER [...]
#   (CORPUS=dir, RUNS=n, JOBS="grep strip ..." to run only some jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$#" -ge 2 ] || { echo "usage: $0 BEFORE AFTER [...]" >&2; exit 2; }
pelos=()
for p in "$@"; do pelos+=("$(realpath "$p")"); done
corpus=${CORPUS:-$(../shared/bench/make-corpus.sh large)}
runs=${RUNS:-10}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

(cd "$corpus" && git ls-files -z '*.js') >"$out/list"
python3 - "$corpus" "$out" <<'PY'
import json, os, sys
corpus, out = sys.argv[1:]
files = [p for p in open(os.path.join(out, "list"), "rb").read().decode().split("\0") if p]
def write(name, req):
    open(os.path.join(out, name + ".json"), "w").write(json.dumps(req) + "\n")
write("grep", {"op": "grep", "root": corpus, "files": files, "needles": ["createelement"],
               "maxBytes": 16777216, "maxMatchesPerFile": 100})
write("hash", {"op": "hash", "root": corpus, "files": files, "maxBytes": 67108864})
write("strip", {"op": "strip", "root": corpus, "files": files, "maxBytes": 16777216})
discover = {"op": "discover", "root": corpus,
            "extensions": [".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".mts", ".cts"],
            "excludedDirs": ["node_modules", "dist"], "deadlineMs": 600000, "hash": True}
write("discover-git", discover)
write("discover-walk", dict(discover, noGit=True))
objects = ",".join('{"k":%d,"v":[true,null,"x\\u00e9"]}' % i for i in range(600000))
open(os.path.join(out, "json.json"), "w").write(
    '{"v":2,"requestId":"r","candidateId":"c","op":"nope","payload":{"x":[' + objects + "]}}\n")
print(f"{len(files)} .js files in {corpus}")
PY

# Discover's statistics (timings) differ from run to run; nothing else may.
normalise() { sed -E 's/"stats":\{[^}]*\}//' "$1"; }

report() {  # report JOB
  python3 - "$out/$1.bench.json" "$1" "${pelos[@]}" <<'PY'
import json, sys
results, job, names = json.load(open(sys.argv[1]))["results"], sys.argv[2], sys.argv[3:]
base = results[0]["median"]
for r, name in zip(results, names):
    print(f"{job:14} median {r['median'] * 1000:9.2f} ms  x{r['median'] / base:5.2f}  {name}")
PY
}

for job in ${JOBS:-handshake grep hash strip discover-git discover-walk json}; do
  if [ "$job" = handshake ]; then
    commands=()
    for p in "${pelos[@]}"; do commands+=("$p --handshake"); done
    hyperfine -N --warmup 20 --runs 300 --export-json "$out/handshake.bench.json" \
      "${commands[@]}" >/dev/null
    report handshake
    continue
  fi
  commands=()
  for i in "${!pelos[@]}"; do
    "${pelos[$i]}" <"$out/$job.json" >"$out/$job.$i.out" || true
    if ! cmp -s <(normalise "$out/$job.0.out") <(normalise "$out/$job.$i.out"); then
      echo "$job: ${pelos[0]} and ${pelos[$i]} answer differently" >&2
      exit 1
    fi
    commands+=("${pelos[$i]} < $out/$job.json > /dev/null")
  done
  hyperfine --warmup 1 --runs "$runs" -i --export-json "$out/$job.bench.json" "${commands[@]}" >/dev/null
  report "$job"
done
