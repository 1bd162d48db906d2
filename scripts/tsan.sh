#!/usr/bin/env bash
# ThreadSanitizer run: builds the tsan preset (clang), then runs every test
# program under the race detector, every shard of the end-to-end suite
# included (kmcp and kmsd are the tsan builds too, so the daemon's sessions
# and the client's lanes are checked as they run).
#
# Prints ctest's summary and the number of reports the detector wrote; exits
# 0 only when every test passed and there was no report.
#
# Environment: JOBS (parallel compiles and tests, default 3), TSAN_TESTS (a
# ctest -R pattern instead of the default set).
# Logs: build/tsan-build.log, build/tsan-ctest.log, and the detector's own
# reports in build/tsan-reports/ (one file per process, children included).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-3}
tests=${TSAN_TESTS:-'_tests\.'}
mkdir -p build

# cpu_now sets CPU to the CPU seconds (user + system) of every finished child
# of this shell so far.
cpu_now() {
  times >build/.tsan-times
  CPU=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
                       printf "%d", t }' build/.tsan-times)
}

if ! command -v clang++ >/dev/null; then
  echo "tsan: clang++ is needed (apt-get install clang)"
  exit 1
fi

t0=$(date +%s)
cpu_now
cpu0=$CPU
echo "== tsan: build"
if ! { cmake --preset tsan && cmake --build --preset tsan -j "$jobs"; } >build/tsan-build.log 2>&1; then
  grep -E 'error|FAILED' build/tsan-build.log | head -40
  echo "== tsan: build FAILED"
  exit 1
fi
t1=$(date +%s)
cpu_now
cpu1=$CPU
echo "== tsan: built in $((t1 - t0))s wall, $((cpu1 - cpu0))s CPU"

# The preset's own options, with every report written to a file of its own:
# a forked child's or a spawned program's report is counted as well, and no
# report lands in an output a test compares.
# Open to every user: a test's child that took another identity (a racer,
# a run as nobody) must still be able to write its report, or the detector
# ends it for want of a file.
reports=$PWD/build/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:log_path=$reports/report"

echo "== tsan: test ($tests)"
rc=0
ctest --test-dir build/tsan -R "$tests" -j "$jobs" --timeout 900 --output-on-failure >build/tsan-ctest.log 2>&1 || rc=$?
t2=$(date +%s)
cpu_now
cpu2=$CPU
sed -n '/The following tests FAILED/,$p' build/tsan-ctest.log
grep -E 'tests passed|tests failed' build/tsan-ctest.log || tail -30 build/tsan-ctest.log

# Death tests end on purpose through the crash path; only the detector's
# warnings (races, unsafe calls in signal handlers, lock order) count.
count=$(cat "$reports"/* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer:')
echo "== tsan: ran in $((t2 - t1))s wall, $((cpu2 - cpu1))s CPU"
echo "== tsan: $count reports"
if [ "$count" -ne 0 ]; then
  grep -h -A3 '^WARNING: ThreadSanitizer:' "$reports"/* | grep -E '^WARNING|#0' | sort | uniq -c | sort -rn | head -20
  echo "   (in $reports)"
fi
[ "$rc" -eq 0 ] && [ "$count" -eq 0 ]
