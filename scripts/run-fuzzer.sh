#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time on a copy of its seed corpus,
# so the repository's corpus is never modified by a test run.
set -euo pipefail
fuzzer=$1
seeds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -d "$seeds" ]; then cp -r "$seeds"/. "$work"/; fi
exec "$fuzzer" -max_total_time="${PELO_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 "$work"
