#!/usr/bin/env bash
# Discovery against its reference tools on the benchmark corpus, in one hyperfine run:
#   the two git listings discovery asks for, find over the tree, and discover in git mode and in
#   walk mode with and without digests (plus the hash operation over the same files, when the
#   executable serves it).
#
#   bench/discover-bench.sh [PELO_EXECUTABLE] [large|medium|small]
#
# The executable defaults to build/release/pelo-native (configure with -DCMAKE_BUILD_TYPE=Release
# -DPELO_STATIC=ON). The corpus comes from ../shared/bench/make-corpus.sh (built on first use;
# needs node, npm and git). Prints hyperfine's table, then each command's median and its ratio to
# the reference it is judged against. RUNS and WARMUP override the hyperfine settings. The machine
# should be quiet: hyperfine runs each command's runs back to back, so a burst of other load skews
# the ratios.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
pelo=$(realpath "${1:-$here/../build/release/pelo-native}")
variant=${2:-large}
runs=${RUNS:-15}
warmup=${WARMUP:-3}
make_corpus="$here/../../shared/bench/make-corpus.sh"
[ -x "$pelo" ] || { echo "no executable at $pelo" >&2; exit 2; }
corpus=$("$make_corpus" "$variant" | tail -n 1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What a runner asks for: JavaScript and TypeScript sources outside dependencies and build output.
request() {  # request NAME EXTRA-MEMBERS
  printf '{"op":"discover","root":"%s","extensions":[".ts",".tsx",".js",".jsx",".mjs",".cjs",".mts",".cts"],"excludedDirs":["node_modules","dist"],"deadlineMs":600000%s}\n' \
    "$corpus" "$2" > "$work/$1.json"
}
request git-nohash ',"hash":false'
request walk-nohash ',"hash":false,"noGit":true'
request git-hash ',"hash":true'

# Every answer must be a success before anything is timed.
for r in git-nohash walk-nohash git-hash; do
  "$pelo" < "$work/$r.json" > "$work/$r.out" || { echo "discover failed: $(head -c 300 "$work/$r.out")" >&2; exit 1; }
done
count=$(jq '.stats.fileCount' "$work/git-nohash.out")
echo "corpus: $corpus ($count candidates found in git mode)" >&2

# The hash operation over the files discovery found, with the same size limit.
commands=()
names=()
jq -c --arg root "$corpus" '{op:"hash",root:$root,files:[.files[].path]}' "$work/git-nohash.out" \
  > "$work/hash.json"
if "$pelo" < "$work/hash.json" | jq -e '.ok == true' > /dev/null 2>&1; then
  have_hash=1
else
  have_hash=0
  echo "the executable does not serve hash: its row is left out" >&2
fi

cd "$corpus"
add() { names+=("$1"); commands+=("$2"); }
add "git ls-files x2" "git ls-files -z > /dev/null && git ls-files -z --others --exclude-standard > /dev/null"
add "find" "find . -type f > /dev/null"
add "discover git" "$pelo < $work/git-nohash.json > /dev/null"
add "discover walk" "$pelo < $work/walk-nohash.json > /dev/null"
add "discover git+hash" "$pelo < $work/git-hash.json > /dev/null"
[ "$have_hash" = 1 ] && add "hash op" "$pelo < $work/hash.json > /dev/null"

args=()
for i in "${!commands[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
hyperfine --warmup "$warmup" --runs "$runs" --export-json "$work/results.json" "${args[@]}"

median() { jq -r --arg n "$1" '.results[] | select(.command == $n) | .median' "$work/results.json"; }
ratio() {  # ratio NAME REFERENCE AIM
  local m r
  m=$(median "$1"); r=$(median "$2")
  awk -v m="$m" -v r="$r" -v n="$1" -v ref="$2" -v aim="$3" \
    'BEGIN { printf "%-18s median %8.1f ms  = %.2fx %s (aim: at most %s)\n", n, m*1000, m/r, ref, aim }'
}
echo
ratio "discover git" "git ls-files x2" "1.5x"
ratio "discover walk" "find" "1.3x"
if [ "$have_hash" = 1 ]; then
  # Digests cost what hashing the same files through the hash operation costs: the time
  # they add to discovery, against the hash operation's whole time on the files found.
  awk -v h="$(median "discover git+hash")" -v g="$(median "discover git")" -v o="$(median "hash op")" \
    'BEGIN { printf "%-18s adds   %8.1f ms  = %.2fx hash op (%.1f ms; aim: at most 1.0x)\n", "digests", (h-g)*1000, (h-g)/o, o*1000 }'
fi
for n in "${names[@]}"; do
  awk -v m="$(median "$n")" -v n="$n" 'BEGIN { printf "%-18s median %8.1f ms\n", n, m*1000 }'
done
