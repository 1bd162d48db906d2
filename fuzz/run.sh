#!/usr/bin/env bash
# Builds one fuzz harness with the fuzz preset (clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs it.
#
#   fuzz/run.sh <topic> [seconds] [extra libFuzzer args...]
#
# <topic> names fuzz/<topic>_fuzz.cpp. seconds defaults to 60 (0 = build
# only). The run starts from the committed seeds in fuzz/corpus/<topic> and
# keeps what it finds in build/fuzz/corpus/<topic>; crash files go to
# build/fuzz/artifacts/. Copy a new input worth keeping into fuzz/corpus/<topic>
# (small files only: the CI smoke run replays them all). Environment: JOBS
# (parallel compiles, default 3).
set -euo pipefail

topic=${1:?usage: fuzz/run.sh <topic> [seconds] [libFuzzer args...]}
secs=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/fuzz
cd "$root"
[[ -f fuzz/${topic}_fuzz.cpp ]] || { echo "no harness fuzz/${topic}_fuzz.cpp" >&2; exit 2; }

[[ -f $out/build.ninja ]] || cmake --preset fuzz >/dev/null
cmake --build "$out" -j "${JOBS:-3}" --target "${topic}_fuzz"

[[ $secs -eq 0 ]] && exit 0
mkdir -p "$out/corpus/$topic" "$out/artifacts" "fuzz/corpus/$topic"
exec "$out/fuzz/${topic}_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
     -artifact_prefix="$out/artifacts/${topic}-" "$@" "$out/corpus/$topic" "fuzz/corpus/$topic"
