#!/usr/bin/env bash
# Installs what building, testing and benchmarking need on a Debian machine.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine git python3 time
  # The Windows build: the mingw-w64 cross compiler with POSIX threads (for
  # std::thread), GoogleTest's sources to build with it, and Wine to run it.
  g++-mingw-w64-x86-64-posix googletest wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
