#!/usr/bin/env bash
# The hash operation over a realistic corpus (real npm packages, built by
# ../shared/bench/make-corpus.sh), against `xargs -0 -P2 sha256sum` and the
# minimal C scanner (64 KiB reads into OpenSSL's SHA-256 on 2 threads) over
# the same files, in the same hyperfine run; plus the per-core SHA-256 limit
# from `openssl speed`. Prints the medians and the ratios.
#
#   bench/hash-bench.sh [large|medium|small] [runs]
#
# Builds what it needs: a release, statically linked pelo-native in
# build/hash-bench (override with PELO=path) and the C scanner.
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-large}
runs=${2:-10}
shared=${PELO_SHARED_DIR:-$(cd .. && pwd)/shared}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "${PELO:-}" ]; then
  cmake -S . -B build/hash-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELO_STATIC=ON \
    -DPELO_TESTS=OFF -DPELO_BENCH=OFF >/dev/null
  cmake --build build/hash-bench --target pelo-native -j2 >/dev/null
  PELO=$PWD/build/hash-bench/pelo-native
fi
cc -O2 -o "$work/filescan" "$shared/bench/filescan.c" -lcrypto -lpthread
corpus=$("$shared/bench/make-corpus.sh" "$variant" | tail -n 1)

# The committed files of the corpus: a NUL-separated list for the reference
# tools and one hash request naming the same files (at most 50000 per request).
(cd "$corpus" && git ls-files -z) > "$work/files.nul"
python3 - "$corpus" "$work/files.nul" "$work/request.json" <<'PY'
import json, sys
root, listing, out = sys.argv[1:]
files = [p for p in open(listing, "rb").read().decode().split("\0") if p][:50000]
# The cap raised to the limit, so that every file is hashed as by the other tools.
open(out, "w").write(json.dumps({"op": "hash", "root": root, "files": files,
                                 "maxBytes": 67108864}) + "\n")
print(f"{len(files)} files", file=sys.stderr)
PY
bytes=$(cd "$corpus" && xargs -0 stat -c %s < "$work/files.nul" | awk '{s+=$1} END {print s}')
echo "corpus: $corpus ($bytes bytes)"

# Check once that pelo and the C scanner agree on every digest.
"$PELO" < "$work/request.json" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    print(f["sha256"] + "  " + f["path"])' > "$work/pelo.sums"
(cd "$corpus" && "$work/filescan" sha256 2 "$work/files.nul" -v) | head -n -1 > "$work/scan.sums"
cmp -s "$work/pelo.sums" "$work/scan.sums" || { echo "digests differ from the C scanner" >&2; exit 1; }

(cd "$corpus" && hyperfine --warmup 2 --runs "$runs" --export-json "$work/hash.json" \
  -n pelo-native "$PELO < $work/request.json > /dev/null" \
  -n "C scanner (2 threads)" "$work/filescan sha256 2 $work/files.nul > /dev/null" \
  -n "xargs -0 -P2 sha256sum" "xargs -0 -P2 sha256sum < $work/files.nul > /dev/null") >&2

python3 - "$work/hash.json" "$bytes" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
total = int(sys.argv[2])
med = {r["command"]: r["median"] for r in results}
for name, s in med.items():
    print(f"median {s * 1000:8.1f} ms  {total / s / 1e6:7.1f} MB/s  {name}")
pelo = med["pelo-native"]
print(f"pelo / C scanner: {pelo / med['C scanner (2 threads)']:.3f}")
print(f"sha256sum / pelo: {med['xargs -0 -P2 sha256sum'] / pelo:.2f}")
PY
openssl speed -evp sha256 -bytes 65536 -seconds 3 2>/dev/null | tail -n 1 |
  awk '{v = $NF; sub(/k$/, "", v); printf "openssl speed -evp sha256 -bytes 65536 (one core): %.0f MB/s\n", v / 1000}'
