#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# the XML parser the given time, the wire framing and the SelectData query
# forms a third of it each.
#   scripts/fuzz.sh [seconds]     (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {  # target, seconds, corpus folder, extra options
  local target="$1" time="$2" corpus="$3"
  shift 3
  mkdir -p "$work/$target"
  build-fuzz/fuzz/"$target" -max_total_time="$time" -print_final_stats=1 -artifact_prefix="$work/" "$@" \
    "$work/$target" "$corpus"
  echo "$target: clean after ${time}s"
}
run xml_fuzz "$seconds" fuzz/corpus -dict=fuzz/xml.dict
run wire_fuzz $(( (seconds + 2) / 3 )) fuzz/corpus-wire
run select_fuzz $(( (seconds + 2) / 3 )) fuzz/corpus-select
