#!/usr/bin/env bash
# Local copy and sync speed of kmcp against cp and rsync, side by side.
#
# Builds a tree of small files and one big file, then times (median of
# RUNS, page cache warm, destination removed before every run):
#   small cp      kmcp mode=cp        vs  cp -a  and  rsync -a   (fresh destination)
#   small sync    kmcp mode=sync      vs  rsync -a               (nothing changed)
#   big cp        kmcp mode=cp        vs  cp                     (fresh destination)
#   big sync 1%   kmcp mode=sync      vs  rsync -a --no-whole-file  (1% of the blocks changed)
# and the peak RSS of each (/usr/bin/time -v). Prints one table of ratios.
#
# Needs rsync and GNU time; installs nothing. Sizes come from the environment:
#   KMCP=path of kmcp (default: build/default/src/opt/kmcp/kmcp)
#   NFILES=50000 NDIRS=100 FSIZE=4096 BIG_MB=2048 RUNS=3 WORK=/tmp/kmcp-bench
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
KMCP=${KMCP:-$here/build/default/src/opt/kmcp/kmcp}
NFILES=${NFILES:-50000}
NDIRS=${NDIRS:-100}
FSIZE=${FSIZE:-4096}
BIG_MB=${BIG_MB:-2048}
RUNS=${RUNS:-3}
WORK=${WORK:-/tmp/kmcp-bench}

for tool in rsync /usr/bin/time "$KMCP"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing: $tool" >&2
    exit 2
  fi
done

src=$WORK/src
big=$WORK/big
dst=$WORK/dst
mkdir -p "$WORK"

# ---- Fixtures ---------------------------------------------------------------

make_tree() {
  local stamp="$src/.done-$NFILES-$NDIRS-$FSIZE"
  [[ -e $stamp ]] && return
  rm -rf "$src"
  mkdir -p "$src"
  local per=$(( (NFILES + NDIRS - 1) / NDIRS ))
  local n=0 d
  for ((d = 0; d < NDIRS && n < NFILES; d++)); do
    local k=$(( NFILES - n < per ? NFILES - n : per ))
    mkdir -p "$src/d$d"
    # One split per directory writes its k files of random data.
    head -c $(( k * FSIZE )) /dev/urandom | split -b "$FSIZE" -d -a 6 - "$src/d$d/f"
    n=$(( n + k ))
  done
  touch "$stamp"
}

make_big() {
  local stamp="$big/.done-$BIG_MB"
  [[ -e $stamp ]] && return
  rm -rf "$big"
  mkdir -p "$big"
  head -c $((BIG_MB << 20)) /dev/urandom >"$big/file"
  touch "$stamp"
}

# Overwrites 1% of the 64 KiB blocks of the big file (spread evenly) in a
# copy used as the changed source.
make_changed() {
  local blocks=$(( (BIG_MB << 20) / 65536 ))
  local step=100 b
  mkdir -p "$WORK/changed"
  cp "$big/file" "$WORK/changed/file"
  for ((b = 0; b < blocks; b += step)); do
    head -c 65536 /dev/urandom | dd of="$WORK/changed/file" bs=65536 seek="$b" conv=notrunc status=none
  done
}

warm() { cat "$@" >/dev/null 2>&1 || true; find "$@" -type f -exec cat {} + >/dev/null 2>&1 || true; }

# ---- Timing -----------------------------------------------------------------

# run <label> <prepare command> <command...>: RUNS runs, each after prepare;
# records the median seconds and the largest peak RSS (KiB).
declare -A SEC RSS
run() {
  local label=$1 prep=$2
  shift 2
  local times=() peak=0 r
  for ((r = 0; r < RUNS; r++)); do
    eval "$prep"
    sync
    local out
    out=$( { /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/err.txt"; } 2>&1 ) || {
      echo "$label failed: $(tail -3 "$WORK/err.txt")" >&2
    }
    local el rss
    el=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$WORK/time.txt")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
    times+=("$(echo "$el" | awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')")
    ((rss > peak)) && peak=$rss
  done
  SEC[$label]=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  RSS[$label]=$peak
}

ratio() { awk -v a="${SEC[$1]}" -v b="${SEC[$2]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
rss_ratio() { awk -v a="${RSS[$1]}" -v b="${RSS[$2]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "fixtures: $NFILES files of $FSIZE bytes in $NDIRS dirs, one file of $BIG_MB MiB, median of $RUNS" >&2
make_tree
make_big

# Small-file copy to a fresh destination.
warm "$src"
fresh='rm -rf "$dst"'
run kmcp_cp "$fresh" "$KMCP" mode=cp if="$src" of="$dst"
run cp_a "$fresh" cp -a "$src" "$dst"
run rsync_cp "$fresh" rsync -a "$src/" "$dst/"

# Sync with nothing changed: the destination is a finished copy.
rm -rf "$dst" && rsync -a "$src/" "$dst/"
warm "$src" "$dst"
run kmcp_sync0 ":" "$KMCP" mode=sync if="$src" of="$dst"
run rsync_sync0 ":" rsync -a "$src/" "$dst/"

# Big file copy.
warm "$big/file"
run kmcp_big "$fresh; mkdir -p \"$dst\"" "$KMCP" mode=cp if="$big/file" of="$dst/file"
run cp_big "$fresh; mkdir -p \"$dst\"" cp "$big/file" "$dst/file"

# Big file sync after 1% of its blocks changed: the destination starts as
# the old file before every run.
make_changed
warm "$WORK/changed/file" "$big/file"
old='rm -rf "$dst"; mkdir -p "$dst"; cp -p "$big/file" "$dst/file"'
run kmcp_delta "$old" "$KMCP" mode=sync if="$WORK/changed/file" of="$dst/file"
run rsync_delta "$old" rsync -a --no-whole-file "$WORK/changed/file" "$dst/file"
rm -rf "$dst"

printf '\n%-34s %10s %10s %8s %8s %8s\n' "case" "kmcp s" "other s" "ratio" "goal" "rss x"
line() { printf '%-34s %10s %10s %8s %8s %8s\n' "$1" "${SEC[$2]}" "${SEC[$3]}" "$(ratio "$2" "$3")" "$4" "$(rss_ratio "$2" "$3")"; }
line "small cp vs rsync -a" kmcp_cp rsync_cp "<=0.35"
line "small cp vs cp -a" kmcp_cp cp_a "<=0.70"
line "small sync unchanged vs rsync -a" kmcp_sync0 rsync_sync0 "<=0.50"
line "big cp vs cp" kmcp_big cp_big "<=1.10"
line "big sync 1% vs rsync --no-whole" kmcp_delta rsync_delta "<=1.00"
printf '\npeak RSS KiB: kmcp cp %s, rsync cp %s, kmcp sync %s, rsync sync %s, kmcp big %s, cp big %s, kmcp delta %s, rsync delta %s\n' \
  "${RSS[kmcp_cp]}" "${RSS[rsync_cp]}" "${RSS[kmcp_sync0]}" "${RSS[rsync_sync0]}" "${RSS[kmcp_big]}" "${RSS[cp_big]}" \
  "${RSS[kmcp_delta]}" "${RSS[rsync_delta]}"
