#!/usr/bin/env bash
# Installs what building, testing, packing and benchmarking need on a Debian
# machine.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libssl-dev libicu-dev unicode-data
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine git python3 time
  # The Windows build: the mingw-w64 cross compiler with POSIX threads (for
  # std::thread), GoogleTest's sources to build with it, and Wine to run it.
  g++-mingw-w64-x86-64-posix googletest wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js and npm build and test the npm packages (Node.js 18 or newer).
# Debian's are taken only when none is on the PATH, so that a newer Node.js
# installed some other way is left alone.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
