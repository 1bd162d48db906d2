#!/usr/bin/env bash
# Builds the platform, log, message and codec libraries and one fuzz harness
# with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs it.
#
#   fuzz/run.sh <topic> [seconds] [extra libFuzzer args...]
#
# <topic> names fuzz/<topic>_fuzz.cpp. seconds defaults to 60 (0 = build
# only). Objects and binaries go to build/fuzz-clang/; the corpus of a topic
# is kept in build/fuzz-clang/corpus/<topic> and crash files in
# build/fuzz-clang/artifacts/; the output of a run is in
# build/fuzz-clang/run/<topic>/fuzz-0.log. Environment: CXX (default clang++-14), JOBS
# (parallel compiles, default 4).
set -euo pipefail

topic=${1:?usage: fuzz/run.sh <topic> [seconds] [libFuzzer args...]}
secs=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/fuzz-clang
cxx=${CXX:-clang++-14}
jobs=${JOBS:-4}
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -D_FILE_OFFSET_BITS=64 -D_GNU_SOURCE
       -I"$root/src/lib" -fsanitize=address,undefined -fno-sanitize-recover=undefined)

mkdir -p "$out/obj" "$out/corpus/$topic" "$out/artifacts"

# An object is rebuilt when its source, or any header of the tree, is newer.
newest_hdr=$(find "$root/src/lib" -name '*.h' -printf '%T@\n' | sort -n | tail -1)
export FUZZ_CXX=$cxx FUZZ_FLAGS="${flags[*]}" FUZZ_HDR=${newest_hdr%.*}
build_one() {
  local src=$1 obj=$2
  if [[ -f $obj ]]; then
    local t; t=$(stat -c %Y "$obj")
    if [[ $t -ge $(stat -c %Y "$src") && $t -ge $FUZZ_HDR ]]; then return 0; fi
  fi
  mkdir -p "$(dirname "$obj")"
  # shellcheck disable=SC2086
  $FUZZ_CXX $FUZZ_FLAGS -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
}
export -f build_one

objs=()
list=()
while IFS= read -r src; do
  rel=${src#"$root/src/lib/"}
  obj=$out/obj/${rel%.cpp}.o
  objs+=("$obj")
  list+=("$src" "$obj")
done < <(find "$root/src/lib/libpal" "$root/src/lib/liblog" "$root/src/lib/libconf" "$root/src/lib/blobmsg" "$root/src/lib/libpack" "$root/src/lib/libpwd" "$root/src/lib/librdir" -name '*.cpp' | sort)

printf '%s\0' "${list[@]}" | xargs -0 -n 2 -P "$jobs" bash -c 'build_one "$1" "$2"' build_one

bin=$out/${topic}_fuzz
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/${topic}_fuzz.cpp" "${objs[@]}" -llz4 -lxxhash -lpthread -o "$bin"

[[ $secs -eq 0 ]] && exit 0
# With -jobs the run's output goes to fuzz-0.log in the working directory.
mkdir -p "$out/run/$topic"
cd "$out/run/$topic"
rc=0
"$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -jobs=1 -workers=1 \
     -artifact_prefix="$out/artifacts/${topic}-" "$@" "$out/corpus/$topic" || rc=$?
grep -E '^(==[0-9]+==ERROR|SUMMARY|Done|.*check failed)|ALARM|Test unit written' fuzz-0.log || true
exit $rc
