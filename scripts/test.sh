#!/usr/bin/env bash
# Builds the default and the sanitizer presets and runs every test of both.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
status=0
for preset in default asan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if ! ctest --preset "$preset" -j "$jobs" 2>&1 | tee "build/$preset-ctest.log" | grep -E '^(.*tests passed|.*FAILED|.*\*\*\*|The following tests)' ; then
    status=1
  fi
  grep -q "100% tests passed" "build/$preset-ctest.log" || status=1
done
exit $status
