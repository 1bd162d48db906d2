#!/usr/bin/env bash
# Builds every preset and runs its tests:
#   default        all unit tests and the end-to-end cases (ctest label e2e)
#   asan           the same, the large end-to-end tables as a covering subset;
#                  with the fuzz harnesses and their smoke runs when the fuzz
#                  preset is not among those run
#   m32            the unit tests of the 32-bit target, under an emulator when
#                  the kernel cannot run 32-bit x86 programs
#   mipsel         the shipped target: static MIPS programs and unit tests,
#                  run under qemu-mipsel-static, and a smoke run of both programs
#   fuzz           every fuzz harness: its seed corpus replayed, a second of
#                  mutations guided by the libraries' coverage
#                  (clang only; skipped with a note when clang is missing)
#
# Environment: JOBS (parallel compiles, default nproc), TEST_JOBS (parallel
# test shards of the default and asan presets, default JOBS + 2), CI (when
# set, the default and asan builds carry less debug information),
# KMCP_M32_EMULATOR (see scripts/m32_emulator.sh), KMCP_PRESETS (a subset,
# e.g. "m32 fuzz", default "default asan mipsel").
# Logs go to build/<preset>-build.log and build/<preset>-ctest.log.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# The end-to-end shards of the default and asan presets spend much of their
# time waiting on the programs they run: two shards more than cores keep the
# cores busy through those waits (many more slow the timed cases down).
test_jobs=${TEST_JOBS:-$((jobs + 2))}
# The 32-bit x86 build (m32) is left out by default: the shipped MIPS build
# covers 32-bit pointers, sizes and time on the real target, and both do not
# fit the CI's time on two cores. KMCP_PRESETS="m32" runs it.
# The fuzz harnesses are built and smoke-run by the sanitizer build (see
# asan below) unless the fuzz preset is named.
presets=${KMCP_PRESETS:-default asan mipsel}
status=0
mkdir -p build

now() { date +%s; }

# cpu_now sets CPU to the CPU seconds (user + system) of every finished
# child so far: the CI's cost whatever else the machine is doing. It must run
# in this shell (not in $(...)), whose children are the ones counted.
cpu_now() {
  times >build/.times
  CPU=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
                       printf "%d", t }' build/.times)
}

# build <preset> [configure args...]: 0 when configured and built.
build() {
  local preset=$1 t0
  shift
  t0=$(now)
  echo "== $preset: build"
  if ! { cmake --preset "$preset" "$@" && cmake --build --preset "$preset" -j "$jobs"; } \
      >"build/$preset-build.log" 2>&1; then
    grep -E 'error|FAILED' "build/$preset-build.log" | head -40
    tail -20 "build/$preset-build.log"
    echo "== $preset: build FAILED"
    return 1
  fi
  echo "== $preset: built in $(( $(now) - t0 ))s"
}

# run_tests <preset> [ctest args...]: runs ctest (JOBS shards at once, or
# the value of the variable tjobs when set), shows the failures in full and
# ctest's summary line; 0 when every test passed.
run_tests() {
  local preset=$1 t0 rc=0 log=build/$1-ctest.log
  shift
  t0=$(now)
  echo "== $preset: test"
  ctest --preset "$preset" -j "${tjobs:-$jobs}" "$@" >"$log" 2>&1
  sed -n '/The following tests FAILED/,$p' "$log"
  if ! grep -E 'tests passed|tests failed' "$log"; then
    tail -30 "$log"
    rc=1
  fi
  if ! grep -q "100% tests passed" "$log"; then
    # The failing assertions and sanitizer reports first (a test program run
    # as one case prints thousands of passing lines before them), then the
    # head of each failed case for crashes and timeouts.
    grep -E -A12 ': Failure$|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:' "$log" | head -150
    grep -E '^\[  FAILED  \] [A-Za-z]' "$log" | sort -u | head -40
    grep -B2 -A12 -E '\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout' "$log" | head -80
    rc=1
  fi
  echo "== $preset: tested in $(( $(now) - t0 ))s"
  return $rc
}

cpu_now
cpu0=$CPU
t0=$(now)
for preset in $presets; do
  cpu_now
  c0=$CPU
  case $preset in
    default | asan)
      # In CI nobody reads the debug information of these builds, and it is a
      # third of the compile time of a test file: the optimised build goes
      # without, the sanitizer build keeps line tables for its reports. The
      # optimised build's test files, compiled to run once, are built
      # unoptimised (a third less compile time than -O1); the
      # code under test stays at -O2.
      extra=()
      # The benchmarks never run in CI: its build leaves them out (a
      # developer's default build has them, KMCP_BENCH).
      if [[ -n ${CI:-} && $preset == default ]]; then
        extra=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
               "-DKMCP_TEST_CXX_FLAGS=-O0" "-DKMCP_BENCH=OFF")
      elif [[ -n ${CI:-} ]]; then
        extra=("-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1")
      fi
      # The fuzz harnesses link the libraries this build compiles with the
      # same sanitizers and flags the fuzz preset would use, less its coverage
      # instrumentation: building them here spares a second build of every
      # library. Their smoke runs replay every seed under the sanitizers (what
      # catches an input that once failed) and mutate blind to the
      # libraries' branches for a second; coverage-guided searches are the
      # fuzz preset's (KMCP_PRESETS=fuzz, fuzz/run.sh).
      if [[ $preset == asan && " $presets " != *" fuzz "* ]]; then
        extra+=("-DKMCP_FUZZ=ON")
      fi
      # The end-to-end cases (tests/e2e, label e2e) run here with the unit
      # tests; they need the built programs, which these presets build.
      build "$preset" "${extra[@]}" || { status=1; continue; }
      if [[ $preset == default ]]; then
        echo "== default: layers"
        scripts/check-layers.sh build/default || status=1
      fi
      # The sanitizers look for faults on the code paths a case takes: the
      # sanitizer build runs the large end-to-end tables (scenario x
      # direction x transport) as a covering subset, every scenario,
      # direction and transport at least once (tests/e2e/support/case_matrix.h);
      # the optimised build runs every combination.
      matrix=
      [[ $preset == asan ]] && matrix=cover
      KMCP_E2E_MATRIX=$matrix tjobs=$test_jobs run_tests "$preset" || status=1
      ;;
    m32)
      # The release target is 32-bit: the libraries and their tests are built
      # with 32-bit pointers and sizes (GoogleTest from source); .ci/run
      # installs Debian's i386 LZ4, xxHash and Mbed TLS, without which the
      # programs and the test programs that need them are left out. A kernel
      # without 32-bit support runs the tests through the user-mode emulator.
      # The end-to-end cases are not run here: under the emulator the test
      # program cannot start the 32-bit programs it runs.
      if ! emu=$(bash scripts/m32_emulator.sh); then
        echo "== m32: FAILED (no 32-bit toolchain)"
        status=1
        continue
      fi
      emu_path=
      if [[ -n $emu ]]; then
        if ! emu_path=$(command -v "$emu"); then
          echo "== m32: FAILED: this kernel does not run 32-bit programs and $emu is not installed (Debian qemu-user-static)"
          status=1
          continue
        fi
        echo "== m32: 32-bit programs run through $emu_path"
      fi
      # Cases the user-mode emulator cannot host: death tests that re-run the
      # test program in a fresh process (the kernel refuses the 32-bit image
      # the child execs), and the serial-line case whose signal timing the
      # emulator does not reproduce.
      # As in the other presets each test program runs as a few shards: the
      # emulator starts once per shard, not once per test case.
      skip=
      if [[ -n $emu_path ]]; then
        skip='ThreadNameDeathTest.FailedCreationIsLoggedOnce:OsThread.StackSizeComesFromTheArgumentTheEnvironmentOrTheDefault:OsSerial.WriteGoesOnUntilALineTakingPiecesHasTheWholeBuffer'
        echo "== m32: left out under the emulator: $skip"
      fi
      build m32 "-DCMAKE_CROSSCOMPILING_EMULATOR=$emu_path" "-DKMCP_TEST_SKIP=$skip" && run_tests m32 || status=1
      ;;
    mipsel)
      # The shipped target: static 32-bit little-endian MIPS executables,
      # cross-built with clang against Debian's mipsel C and C++ libraries
      # and the LZ4, xxHash and Mbed TLS archives that
      # scripts/mipsel-sysroot.sh unpacks; the unit tests run under
      # qemu-mipsel-static, then a smoke run of the programs themselves.
      if ! sysroot=$(bash scripts/mipsel-sysroot.sh 2>build/mipsel-sysroot.log); then
        cat build/mipsel-sysroot.log
        echo "== mipsel: FAILED (the target's libraries could not be fetched)"
        status=1
        continue
      fi
      # Cases the emulator cannot host: death tests that re-run the test
      # program (the kernel refuses the MIPS image the child execs, unless
      # binfmt support is registered), and refused connects, for which the
      # emulator hands back the host's errno (111) where MIPS has its own
      # (146) -- a fault of the emulator, not of the code under test.
      skip='ThreadNameDeathTest.FailedCreationIsLoggedOnce:OsThread.StackSizeComesFromTheArgumentTheEnvironmentOrTheDefault'
      skip+=':SocketTcp.RefusedConnectShowsAsErrconnrefusedFromConnectOrTheWait:SockTcpConnect.RefusedPortFailsWithRefusedStatus'
      skip+=':NetTest.ClosedPortFailsWithTheConnectRecord:Cases/NetOpenUrlError.FailsWithCodeAndTextAndLeavesTheRecordClosed/ProxyThatIsDownFails'
      echo "== mipsel: left out under the emulator: $skip"
      # In CI the test files, compiled to run once under the emulator, go
      # unoptimised (the code under test keeps the release flags).
      extra=()
      [[ -n ${CI:-} ]] && extra=("-DKMCP_TEST_CXX_FLAGS=-O0")
      build mipsel "-DKMCP_MIPSEL_SYSROOT=$sysroot" "-DKMCP_TEST_SKIP=$skip" "${extra[@]}" && run_tests mipsel || status=1
      if [[ -x build/mipsel/src/opt/kmcp/kmcp ]]; then
        echo "== mipsel: smoke run"
        bash scripts/mipsel-smoke.sh build/mipsel || status=1
      fi
      ;;
    fuzz)
      if ! command -v clang++ >/dev/null; then
        echo "== fuzz: skipped, clang++ is not installed"
        continue
      fi
      # Each harness is one ctest case that replays its seed corpus under
      # fuzz/corpus/<topic> and mutates a copy of it for a second.
      # Line tables are all a crash report of a CI run needs, and a smoke run
      # of seconds gains less from optimised code than the optimiser costs
      # (two fifths of the compile time).
      extra=()
      [[ -n ${CI:-} ]] && extra=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1")
      build fuzz "${extra[@]}" && run_tests fuzz || status=1
      ;;
    *)
      echo "unknown preset: $preset"
      status=1
      ;;
  esac
  cpu_now
  echo "== $preset: $((CPU - c0)) CPU seconds"
done
cpu_now
echo "== all: $(( $(now) - t0 ))s, $((CPU - cpu0)) CPU seconds"
exit $status
