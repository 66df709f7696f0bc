#!/usr/bin/env bash
# Installs what is missing, builds every preset the tests use and runs all
# tests: release, the sanitizer build (ASan + UBSan), the ThreadSanitizer
# build, the Linux arm64 release build under emulation, the Windows build under
# Wine, the Node.js client and npm packages against the release executable,
# and the fuzzers for a bounded time. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
# ThreadSanitizer cannot share a build with AddressSanitizer, hence a third
# build; the benchmarks are left out of both sanitizer builds.
for preset in release sanitize tsan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs" --timeout 900
done
# The release build for Linux arm64, cross-compiled on an x86_64 machine; ctest
# runs every test program, and the tests the programs they start, under
# qemu-aarch64. Release only: the sanitizers and fuzzers run natively.
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  echo "== linux-arm64-release: build"
  cmake --preset linux-arm64-release >/dev/null
  cmake --build --preset linux-arm64-release -j "$jobs"
  echo "== linux-arm64-release: test under qemu-aarch64"
  ctest --preset linux-arm64-release -j "$jobs" --timeout 900
else
  echo "== linux-arm64-release: not cross-built on $(dpkg --print-architecture)"
fi
# The Windows build, cross-compiled with mingw-w64 and tested under Wine;
# release mode only. Before the npm tests, which pack its executable too.
echo "== windows-x64-release: build"
cmake --preset windows-x64-release >/dev/null
cmake --build --preset windows-x64-release -j "$jobs"
echo "== windows-x64-release: test (under Wine)"
ctest --preset windows-x64-release -j "$jobs" --timeout 900
# The client, the protocol's JSON Schema and the npm packages, against the
# release executable built above (and the Windows one).
echo "== npm: client, schema and packages"
(
  cd npm
  npm ci --no-audit --no-fund
  npm run build --workspace pelo-native
  npm test --workspace pelo-native
)
echo "== fuzz: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
echo "== fuzz: run"
PELO_FUZZ_SECONDS="${PELO_FUZZ_SECONDS:-20}" ctest --preset fuzz -j 1
