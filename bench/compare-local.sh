#!/usr/bin/env bash
# Local copy and sync speed of kmcp against cp and rsync, side by side.
#
# Builds trees of small files and one big file, then times (median of RUNS,
# page cache warm, destination removed before every run, the tools taking
# turns run by run):
#   fresh cp     kmcp mode=cp        vs  cp -a, rsync -a and tar | tar  (every size in SIZES, on every CORES)
#   one dir      the same, ONEDIR files in a single directory    (on every CORES)
#   small sync   kmcp mode=sync      vs  rsync -a               (nothing changed, NFILES tree)
#   big cp       kmcp mode=cp        vs  cp                     (fresh destination)
#   big sync 1%  kmcp mode=sync      vs  rsync -a --no-whole-file  (1% of the blocks changed)
#   compare sync kmcp mode=sync_diff_size_date_hash  vs  rsync -a -c --delete  and  kmcp mode=sync
#                (nothing changed, trees of CMP_FILES files: every file's data compared)
# with the peak RSS of each (/usr/bin/time -v) and, for the fresh copies,
# the system calls per file of each tool (strace -f -c on one extra run,
# outside the timed ones; skipped without strace).
#
# Needs rsync, GNU time and taskset; installs nothing. Settings come from the
# environment:
#   KMCP=path of kmcp (default: build/default/src/opt/kmcp/kmcp)
#   SIZES="1k 10k 50k 200k"   file counts of the fresh-copy trees (k = 1000,
#                             M = 1000000; 1M needs about 8 GB twice over)
#   CORES="0-3 0,1"           taskset processor lists, one run set each
#   PER_DIR=500 FSIZE=4096    files per directory and their size
#   ONEDIR=100000             files of the one-directory case (0: skip)
#   NFILES=50000 NDIRS=100    tree of the sync case
#   BIG_MB=2048 RUNS=3 WORK=/tmp/kmcp-bench  (BIG_MB=0 skips the big file)
#   CMP_FILES="2000 20000"    trees of the compare-sync rows ("" skips them)
#   BASE=path of another kmcp (a build before a change), timed in the same
#        turns on the sync rows, for a before/after table ("" for none)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
KMCP=${KMCP:-$here/build/default/src/opt/kmcp/kmcp}
NFILES=${NFILES:-50000}
NDIRS=${NDIRS:-100}
FSIZE=${FSIZE:-4096}
BIG_MB=${BIG_MB:-2048}
RUNS=${RUNS:-3}
WORK=${WORK:-/tmp/kmcp-bench}
SIZES=${SIZES:-1k 10k 50k 200k}
CORES=${CORES:-0-3 0,1}
PER_DIR=${PER_DIR:-500}
ONEDIR=${ONEDIR:-100000}
CMP_FILES=${CMP_FILES-2000 20000}
BASE=${BASE:-}

for tool in rsync /usr/bin/time taskset "$KMCP"; do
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

# shellcheck source=bench/fixtures.sh
source "$here/bench/fixtures.sh"

# 10k -> 10000, 1M -> 1000000.
count_of() {
  local v=$1
  case $v in
    *k|*K) echo $(( ${v%?} * 1000 )) ;;
    *m|*M) echo $(( ${v%?} * 1000000 )) ;;
    *) echo "$v" ;;
  esac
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
    out=$( { /usr/bin/time -v -o "$WORK/time.txt" ${PIN:+taskset -c "$PIN"} "$@" >/dev/null 2>"$WORK/err.txt"; } 2>&1 ) || {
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

# run_turns <prepare> <label>...: RUNS rounds, each labelled command (the
# array cmd_<label>) once per round in turn, so a slow spell of a shared
# machine hits them alike; medians and peaks as run records them.
run_turns() {
  local prep=$1
  shift
  local -A acc=() peak=()
  local r label saved=$RUNS
  for ((r = 0; r < saved; r++)); do
    for label in "$@"; do
      local -n cmd=cmd_$label
      RUNS=1
      run "$label" "$prep" "${cmd[@]}"
      acc[$label]+="${SEC[$label]} "
      ((${RSS[$label]} > ${peak[$label]:-0})) && peak[$label]=${RSS[$label]}
      unset -n cmd
    done
  done
  RUNS=$saved
  for label in "$@"; do
    SEC[$label]=$(printf '%s\n' ${acc[$label]} | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
    RSS[$label]=${peak[$label]}
  done
}

# syscalls <label> <files> <prepare>: one extra run of cmd_<label> under
# strace -f -c: "calls+futex" per file ("-" without strace).
declare -A SYS
syscalls() {
  local label=$1 files=$2 prep=$3
  local -n cmd=cmd_$label
  if ! command -v strace >/dev/null 2>&1; then
    SYS[$label]="-"
    return
  fi
  eval "$prep"
  strace -f -c -o "$WORK/strace.txt" ${PIN:+taskset -c "$PIN"} "${cmd[@]}" >/dev/null 2>&1 || true
  SYS[$label]=$(awk -v n="$files" '$1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
      if ($NF == "futex") f += $4; else o += $4 } END { printf "%.1f+%.1f", o / n, f / n }' "$WORK/strace.txt")
}

ratio() { awk -v a="${SEC[$1]}" -v b="${SEC[$2]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
rss_ratio() { awk -v a="${RSS[$1]}" -v b="${RSS[$2]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "fixtures: $FSIZE-byte files ($PER_DIR a directory) for $SIZES, $ONEDIR in one directory; sync tree $NFILES in $NDIRS dirs; one file of $BIG_MB MiB; median of $RUNS; cores $CORES" >&2

# Fresh copies of every size on every processor set: one row each.
fresh='rm -rf "$dst"'
ROWS=()
fresh_case() {
  local name=$1 tree=$2 files=$3 pin
  warm "$tree"
  cmd_kmcp=("$KMCP" mode=cp if="$tree" of="$dst")
  cmd_cpa=(cp -a "$tree" "$dst")
  cmd_rsync=(rsync -a "$tree/" "$dst/")
  # A pipe of two archivers, as an administrator moves a tree by hand.
  cmd_tar=(bash -c 'mkdir -p "$2" && tar -C "$1" -cf - . | tar -C "$2" -xpf -' tar "$tree" "$dst")
  for pin in $CORES; do
    PIN=$pin
    run_turns "$fresh" kmcp cpa rsync tar
    syscalls kmcp "$files" "$fresh"
    syscalls cpa "$files" "$fresh"
    PIN=
    ROWS+=("$(printf '%-18s %-6s %8s %8s %8s %8s %7s %7s %7s %9s %9s %9s %11s %11s' "$name" "$pin" "${SEC[kmcp]}" \
      "${SEC[cpa]}" "${SEC[rsync]}" "${SEC[tar]}" "$(ratio kmcp cpa)" "$(ratio kmcp rsync)" "$(ratio kmcp tar)" \
      "${RSS[kmcp]}" "${RSS[cpa]}" "${RSS[rsync]}" "${SYS[kmcp]}" "${SYS[cpa]}")")
  done
  rm -rf "$dst"
}
for size in $SIZES; do
  n=$(count_of "$size")
  ndirs=$(( (n + PER_DIR - 1) / PER_DIR ))
  make_tree "$WORK/tree-$size" "$n" "$ndirs"
  fresh_case "fresh $size" "$WORK/tree-$size" "$n"
done
if ((ONEDIR > 0)); then
  make_tree "$WORK/onedir" "$ONEDIR" 1
  fresh_case "one dir $ONEDIR" "$WORK/onedir" "$ONEDIR"
fi

make_tree "$src" "$NFILES" "$NDIRS"
((BIG_MB > 0)) && make_big

# Sync with nothing changed: the destination is a finished copy.
rm -rf "$dst" && rsync -a "$src/" "$dst/"
warm "$src" "$dst"
cmd_kmcp_sync0=("$KMCP" mode=sync if="$src" of="$dst")
cmd_rsync_sync0=(rsync -a "$src/" "$dst/")
cmd_base_sync0=("$BASE" mode=sync if="$src" of="$dst")
run_turns ":" kmcp_sync0 rsync_sync0 ${BASE:+base_sync0}

# Block-compare sync with nothing changed: every file's data is compared,
# kmcp's against rsync's whole-file checksums and against kmcp's own sync
# of the same tree (which compares sizes and times only).
CMP_ROWS=()
for n in $CMP_FILES; do
  ctree=$WORK/cmp-$n
  make_tree "$ctree" "$n" $(( (n + PER_DIR - 1) / PER_DIR ))
  rm -rf "$dst" && rsync -a "$ctree/" "$dst/"
  warm "$ctree" "$dst"
  cmd_cmp_kmcp=("$KMCP" mode=sync_diff_size_date_hash if="$ctree" of="$dst")
  cmd_cmp_rsync=(rsync -a -c --delete "$ctree/" "$dst/")
  cmd_cmp_sync=("$KMCP" mode=sync if="$ctree" of="$dst")
  cmd_cmp_base=("$BASE" mode=sync_diff_size_date_hash if="$ctree" of="$dst")
  run_turns ":" cmp_kmcp cmp_rsync cmp_sync ${BASE:+cmp_base}
  syscalls cmp_kmcp "$n" ":"
  CMP_ROWS+=("$(printf '%-26s %9s %9s %9s %9s %8s %8s %11s' "compare sync $n" "${SEC[cmp_kmcp]}" "${SEC[cmp_rsync]}" \
    "${SEC[cmp_sync]}" "${SEC[cmp_base]:--}" "$(ratio cmp_kmcp cmp_rsync)" "$(ratio cmp_kmcp cmp_sync)" "${SYS[cmp_kmcp]}")")
done

if ((BIG_MB > 0)); then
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
fi
rm -rf "$dst"

printf '\n%-18s %-6s %8s %8s %8s %8s %7s %7s %7s %9s %9s %9s %11s %11s\n' "fresh copy" "cores" "kmcp s" "cp -a s" \
  "rsync s" "tar s" "/cp -a" "/rsync" "/tar" "kmcp KiB" "cp KiB" "rsync KiB" "kmcp sys/f" "cp sys/f"
printf '%s\n' "${ROWS[@]}"
echo "(goals: /rsync <= 0.30 and /cp -a <= 0.50 on 4 cores; <= 0.35 and <= 0.60 on 2; sys/f: calls+futex per file)"

printf '\n%-34s %10s %10s %8s %8s %8s\n' "case" "kmcp s" "other s" "ratio" "goal" "rss x"
line() { printf '%-34s %10s %10s %8s %8s %8s\n' "$1" "${SEC[$2]:-}" "${SEC[$3]:-}" "$(ratio "$2" "$3")" "$4" "$(rss_ratio "$2" "$3")"; }
line "small sync unchanged vs rsync -a" kmcp_sync0 rsync_sync0 "<=0.50"
if [[ -n $BASE ]]; then line "small sync unchanged vs before" kmcp_sync0 base_sync0 "<=1.00"; fi
if ((${#CMP_ROWS[@]} > 0)); then
  printf '\n%-26s %9s %9s %9s %9s %8s %8s %11s\n' "unchanged, 4 KiB files" "kmcp s" "rsync -c" "kmcp sync" "before s" \
    "/rsync" "/sync" "kmcp sys/f"
  printf '%s\n' "${CMP_ROWS[@]}"
  echo "(kmcp: mode=sync_diff_size_date_hash; rsync: -a -c --delete; goals: /rsync <= 0.50, /sync <= 3.0)"
fi
if ((BIG_MB > 0)); then
  line "big cp vs cp" kmcp_big cp_big "<=1.10"
  line "big sync 1% vs rsync --no-whole" kmcp_delta rsync_delta "<=1.00"
  printf '\npeak RSS KiB: kmcp sync %s, rsync sync %s, kmcp big %s, cp big %s, kmcp delta %s, rsync delta %s\n' \
    "${RSS[kmcp_sync0]}" "${RSS[rsync_sync0]}" "${RSS[kmcp_big]}" "${RSS[cp_big]}" "${RSS[kmcp_delta]}" "${RSS[rsync_delta]}"
fi
