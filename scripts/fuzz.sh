#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [seconds]     (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build-fuzz/fuzz/xml_fuzz -max_total_time="$seconds" -dict=fuzz/xml.dict -print_final_stats=1 \
  -artifact_prefix="$work/" "$work" fuzz/corpus
echo "xml_fuzz: clean after ${seconds}s"
