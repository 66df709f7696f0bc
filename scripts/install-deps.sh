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
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# install_missing [APT-GET OPTION...] -- PACKAGE...: installs the packages that
# are not installed yet, if any.
install_missing() {
  local options=() missing=()
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${options[@]}" "${missing[@]}" \
    >/dev/null
}

# Node.js and npm build and test the npm packages (Node.js 18 or newer).
# Debian's are taken only when none is on the PATH, so that a newer Node.js
# installed some other way is left alone.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
install_missing -- "${packages[@]}"

# The Linux arm64 build (preset linux-arm64-release), on an x86_64 machine:
# Debian's cross compiler, the arm64 libraries installed beside the native ones
# (multiarch), and qemu-aarch64 to run its tests. The emulator's recommended
# binfmt registration is left out: the tests call qemu-aarch64 themselves, and
# a machine may not allow the registration.
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  dpkg --print-foreign-architectures | grep -qx arm64 || $SUDO dpkg --add-architecture arm64
  install_missing --no-install-recommends -- g++-aarch64-linux-gnu libssl-dev:arm64 \
    libicu-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 qemu-user
fi
