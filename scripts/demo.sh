#!/usr/bin/env bash
# Installs what is missing, builds the release executable and shows it at work
# on the example workspace in examples/workspace: one request per operation,
# each printed with the response line it got.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target pelo-native -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
pelo="$PWD/build/release/pelo-native"

ask() {  # ask <title> <request>: sends one request, prints it and the answer
  printf '\n== %s\n> %s\n' "$1" "$2"
  local status=0
  printf '%s\n' "$2" | "$pelo" || status=$?
  printf '(exit status %s)\n' "$status"
}

printf '== handshake (--handshake)\n'
"$pelo" --handshake
ask "protocol 2 handshake" '{"v":2,"requestId":"demo-1","candidateId":"c1","op":"handshake"}'
ask "an unknown operation" '{"op":"cancel"}'
ws=examples/workspace
ask "grep: lines holding every needle (text lower-cased first)" \
  '{"op":"grep","root":"'$ws'","files":["src/cart.ts","src/math.ts","src/nope.ts"],"needles":["tax"],"maxMatchesPerFile":5}'
ask "hash: size, modification time and SHA-256 per file" \
  '{"op":"hash","root":"'$ws'","files":["src/math.ts","src/cart.ts","../package.json"]}'
ask "strip: comments removed, strings, templates and regexes kept" \
  '{"op":"strip","root":"'$ws'","files":["src/format.ts","src/math.ts"]}'
ask "discover: the repository's own TypeScript sources, through git, without digests" \
  '{"op":"discover","root":".","extensions":[".ts"],"excludedDirs":["build","node_modules"],"hash":false}'

# impact works on a copy of the workspace, so that the edit below leaves the
# repository as it is; its state directory lives beside the copy.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r "$ws" "$tmp/ws"
impact='{"op":"impact","root":"'$tmp/ws'","projectId":"example","stateDir":"'$tmp/state'","edges":[["src/cart.ts","./math"],["test/cart.test.ts","../src/cart"],["test/format.test.ts","../src/format"]],"testsMap":[{"sourceFile":"src/cart.ts","tests":["test/cart.test.ts"]},{"sourceFile":"src/format.ts","tests":["test/format.test.ts"]}],"files":["package.json","src/math.ts"]}'
ask "impact, cold: no state yet, so a full run is required" "$impact"
ask "impact, warm, nothing changed: every mapped test proven unaffected" "$impact"
sed -i 's/TAX_RATE = 0.2/TAX_RATE = 0.25/' "$tmp/ws/src/math.ts"
printf '\n(edited src/math.ts: TAX_RATE = 0.25)\n'
ask "impact, warm, after the edit: the cart test is affected, the format test proven unaffected" "$impact"
