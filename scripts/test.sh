#!/usr/bin/env bash
# Sets up, builds and runs every test suite.
#   scripts/test.sh          the strict build (warnings are errors)
#   scripts/test.sh asan     the AddressSanitizer + UndefinedBehaviorSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
scripts/install-deps.sh
scripts/install-node-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
