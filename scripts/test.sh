#!/usr/bin/env bash
# Builds the default and the sanitizer presets and runs every test of both.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
status=0
mkdir -p build
for preset in default asan; do
  echo "== $preset: build"
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } >"build/$preset-build.log" 2>&1; then
    grep -E 'error|FAILED' "build/$preset-build.log" | head -40
    tail -20 "build/$preset-build.log"
    echo "== $preset: build FAILED"
    status=1
    continue
  fi
  [[ $preset == default ]] && { echo "== default: layers"; scripts/check-layers.sh build/default || status=1; }
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs" >"build/$preset-ctest.log" 2>&1
  # Show what failed in full, then ctest's summary line.
  sed -n '/The following tests FAILED/,$p' "build/$preset-ctest.log"
  grep -E 'tests passed|tests failed' "build/$preset-ctest.log" || { tail -30 "build/$preset-ctest.log"; status=1; }
  grep -q "100% tests passed" "build/$preset-ctest.log" || {
    grep -B2 -A30 -E '\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout' "build/$preset-ctest.log" | head -200
    status=1
  }
done

# The release target is 32-bit: the libraries and their tests are built with
# 32-bit pointers and sizes (GoogleTest from source); test programs whose
# libraries lack a 32-bit dependency (liblz4, mbedtls) are left out.
echo "== m32: build"
if ! { cmake --preset m32 && cmake --build --preset m32 -j "$jobs"; } >build/m32-build.log 2>&1; then
  grep -E 'error|FAILED' build/m32-build.log | head -40
  echo "== m32: build FAILED"
  status=1
else
  echo "== m32: test"
  ctest --preset m32 -j "$jobs" >build/m32-ctest.log 2>&1
  sed -n '/The following tests FAILED/,$p' build/m32-ctest.log
  grep -E 'tests passed|tests failed' build/m32-ctest.log || { tail -30 build/m32-ctest.log; status=1; }
  grep -q "100% tests passed" build/m32-ctest.log || {
    grep -B2 -A30 -E '\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout' build/m32-ctest.log | head -200
    status=1
  }
fi
exit $status
