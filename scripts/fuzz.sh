#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# the XML parser and whole requests (through the server's worker into the map
# engine on a small demo town) the given time each, paint descriptions and
# layer styles half of it each, the wire framing, the SelectData query forms
# and geometry blobs a third of it each. A crash, an input slower than its
# -timeout or a process past its -rss_limit_mb fails the run; the input is
# kept in build-fuzz/fuzz-artifacts/.
# The inputs are chosen from a fixed seed (FUZZ_SEED, default 1), so that a
# run explores what the run before explored, for as long as it has; a
# finding is a defect to mend, not a chance. FUZZ_SEED=0 explores anew.
#   scripts/fuzz.sh [seconds]     (default 60; 4 times that in all, and start-ups)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=build-fuzz/fuzz-artifacts
mkdir -p "$artifacts"
# fontconfig keeps its cache until exit on purpose; the leak check at exit
# would report it.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
run() {  # target, seconds, corpus folder, extra options
  local target="$1" time="$2" corpus="$3"
  shift 3
  mkdir -p "$work/$target"
  # The outer timeout is a backstop only: libFuzzer stops itself.
  timeout $(( time + 300 )) build-fuzz/fuzz/"$target" -max_total_time="$time" -seed="${FUZZ_SEED:-1}" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$@" "$work/$target" "$corpus"
  echo "$target: clean after ${time}s"
}
# The parsers alone: a unit slower than 2 s or a process past 1 GB is a
# finding (under the sanitizers, with the fuzzer's own keep).
parser_bounds=(-timeout=2 -rss_limit_mb=1024)
run xml_fuzz "$seconds" fuzz/corpus -dict=fuzz/xml.dict "${parser_bounds[@]}"
run wire_fuzz $(( (seconds + 2) / 3 )) fuzz/corpus-wire "${parser_bounds[@]}"
run select_fuzz $(( (seconds + 2) / 3 )) fuzz/corpus-select "${parser_bounds[@]}"
run wkb_fuzz $(( (seconds + 2) / 3 )) fuzz/corpus-wkb "${parser_bounds[@]}"
# The engine's targets: a request may hold the worker for 2 s and add 300 MB
# at its peak; the sanitizers make the code some five times slower and the
# memory some three times larger, on top of the 550 MB that the town, GDAL
# and the sanitizers' quarantine hold.
engine_bounds=(-timeout=10 -rss_limit_mb=1536)
run request_fuzz "$seconds" fuzz/corpus-request -dict=fuzz/request.dict -max_len=8192 "${engine_bounds[@]}"
run paint_fuzz $(( (seconds + 1) / 2 )) fuzz/corpus-paint -dict=fuzz/request.dict "${engine_bounds[@]}"
run style_fuzz $(( (seconds + 1) / 2 )) fuzz/corpus-style -dict=fuzz/style.dict "${engine_bounds[@]}"
