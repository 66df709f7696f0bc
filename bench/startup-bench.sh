#!/usr/bin/env bash
# Whole-process start-up: the handshake against /bin/true in the same
# hyperfine run, and peak memory of a 64 MiB request. Prints medians.
# Usage: bench/startup-bench.sh [path/to/pelo-native]
set -euo pipefail
cd "$(dirname "$0")/.."
pelo=${1:-build/release/pelo-native}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

hyperfine -N --warmup 50 --runs 1000 --export-json "$out/startup.json" \
  "$pelo --handshake" "/bin/true" >/dev/null
python3 - "$out/startup.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
med = {x["command"]: x["median"] * 1000 for x in r}
for cmd, ms in med.items():
    print(f"median {ms:7.3f} ms  {cmd}")
vals = list(med.values())
print(f"ratio handshake / true: {vals[0] / vals[1]:.2f}")
PY

# Peak memory (max RSS) of one process answering a request of exactly
# 67,108,864 bytes: protocol 1 (the bytes go straight to the decoder) and
# protocol 2 (the envelope is parsed and its payload rewritten).
python3 - "$pelo" <<'PY'
import os, sys
pelo = sys.argv[1]
limit = 67108864

def peak_rss(data):
    """Runs pelo on `data` and returns (max RSS in bytes, first bytes of output).
    GNU time reports the RSS of pelo alone; a child forked from this script
    would count the script's own memory too."""
    import subprocess, tempfile
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        with open(f.name, "rb") as stdin:
            p = subprocess.run(["/usr/bin/time", "-f", "%M", pelo], stdin=stdin,
                               capture_output=True)
    return int(p.stderr.split()[-1]) * 1024, p.stdout

def long_string(prefix, suffix):
    return prefix + b"a" * (limit - len(prefix) - len(suffix)) + suffix

def small_objects(prefix, suffix):
    # Many small values: the shape of an import graph.
    item = b'{"from":"packages/m/src/file-0000.tsx","to":"../shared/helper-0000"},'
    n = (limit - len(prefix) - len(suffix) - 2) // len(item)
    body = prefix + b"[" + item * n
    body = body[:-1] + b"]"
    return body + b" " * (limit - len(body) - len(suffix)) + suffix

cases = {
    "protocol 1, one long string": long_string(b'{"op":"nope","x":"', b'"}\n'),
    "protocol 1, 800k small objects": small_objects(b'{"op":"nope","x":', b"}\n"),
    "protocol 2, 800k small objects": small_objects(
        b'{"v":2,"requestId":"r","candidateId":"c","op":"nope","payload":{"x":', b"}}\n"),
}
for name, data in cases.items():
    assert len(data) == limit, (name, len(data))
    peak, out = peak_rss(data)
    print(f"peak RSS {peak / 2**20:7.1f} MiB ({peak / limit:.2f} x request)  {name}: {out[:50]!r}")
PY
