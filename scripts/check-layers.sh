#!/usr/bin/env bash
# Checks that calls run downwards: every symbol a project library leaves
# undefined is either defined in that library, in a library at or below it in
# the layer order, or outside the project (system and third-party libraries).
#
#   scripts/check-layers.sh [build-dir]   (relative to the project root;
#                                          default build/default)
#
# Reads the built static libraries under <build-dir>/src/lib. Prints each
# upward reference as "<library>: <symbol> (defined in <library above>)" and
# exits 1 when there is one, or when a library is missing from the order
# below; 0 otherwise. No file under src/lib includes a header from a
# folder of a higher layer. Inside the copy engine and each platform
# library the same holds file by file: the source files call each other in
# no circle (each circle is printed with the uses inside it; the platform's
# older circles are listed below), and the rules on the engine's private
# headers further down hold.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

# Bottom first. A library may use the ones listed before it.
order=(
  pal_base   # status codes, allocation, containers, buffers, strings
  pal_os     # files, directories, threads, sockets, streams, start-up
  log        # the log routine and its text outputs
  pal_rt     # application frame, timer, pools, hashing, filters
  bsv        # packed records and channels
  bsvf       # pcap capture files
  conf       # configuration handle, ini files, log set-up
  blobmsg    # TLV messages
  pack       # compression codecs
  pwd        # password forms and login keys
  rdir       # listing and batch service
  net        # connections, proxies
  kmcli      # client configuration and sessions
  ssl        # TLS layer
  kmsd       # daemon client
  cdir       # copy and sync engine
)

if [[ ! -d $build/src/lib ]]; then
  echo "check-layers: no libraries under $build/src/lib (build first)" >&2
  exit 1
fi

declare -A level
for i in "${!order[@]}"; do level[${order[$i]}]=$i; done

status=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The libraries the build produces now (an archive left over from an earlier
# layout is not one of them); without a Ninja file, every archive found.
if [[ -f $build/build.ninja ]]; then
  mapfile -t archives < <(sed -n 's|^build \(src/lib/[^:]*/lib[^/:]*\.a\):.*|\1|p' "$build/build.ninja" |
    sort -u | while read -r a; do [[ -f $build/$a ]] && echo "$build/$a"; done)
else
  mapfile -t archives < <(find "$build/src/lib" -name 'lib*.a' | sort)
fi
if [[ ${#archives[@]} -eq 0 ]]; then
  echo "check-layers: no libraries under $build/src/lib (build first)" >&2
  exit 1
fi
for a in "${archives[@]}"; do
  name=$(basename "$a" .a)
  name=${name#lib}
  if [[ -z ${level[$name]+set} ]]; then
    echo "check-layers: library $name ($a) has no place in the layer order of $0"
    status=1
    continue
  fi
  # Global definitions (weak and common included) and references.
  nm -g -P --defined-only "$a" 2>/dev/null | awk -v l="${level[$name]}" -v n="$name" \
    'NF >= 2 && $2 ~ /^[TDBRWVCGSiu]$/ {print $1 "\t" l "\t" n}' >>"$tmp/defs"
  nm -P --undefined-only "$a" 2>/dev/null | awk -v l="${level[$name]}" -v n="$name" \
    'NF >= 2 && $2 ~ /^[Uwv]$/ {print $1 "\t" l "\t" n}' | sort -u >>"$tmp/refs"
done
touch "$tmp/defs" "$tmp/refs"

# For each reference: the lowest library defining the symbol. A reference
# whose lowest definition sits above the referring library points upwards.
awk -F'\t' '
  NR == FNR {
    if (!($1 in low) || $2 < low[$1]) { low[$1] = $2; owner[$1] = $3 }
    mine[$1 SUBSEP $3] = 1
    next
  }
  ($1 in low) && !(($1 SUBSEP $3) in mine) && low[$1] > $2 {
    print $3 "\t" $1 "\t" owner[$1]
  }
' "$tmp/defs" "$tmp/refs" | sort -u >"$tmp/up"

if [[ -s $tmp/up ]]; then
  while IFS=$'\t' read -r lib sym above; do
    echo "$lib: $(c++filt "$sym") (defined in $above)"
  done <"$tmp/up"
  echo "check-layers: $(wc -l <"$tmp/up") upward reference(s)"
  status=1
fi
# Inside the copy engine: a back-end's own header (the calls its table is
# made of) is included by that back-end's files alone (and the tests'
# umbrella), and engine sources include topic headers, never that umbrella.
declare -A backend_files=(
  [cdir_local.h]="local_dirs.cpp local_at.cpp side_local.cpp cdir_imp.h"
  [cdir_remote.h]="remote_conn.cpp remote_objects.cpp side_remote.cpp cdir_imp.h"
)
# The whole context (cdir_ctx.h) is for the files that work on its records
# themselves: set-up and the run's life cycle, the walk, the command
# server's handlers and the fan-out. Every other file includes the topic
# headers it needs; a new one that truly needs the context joins this list.
ctx_files="batch_readers.cpp block_sync.cpp compare.cpp ctx_check.cpp dir_ops.cpp engine.cpp file_data.cpp
  file_list.cpp file_list_batch.cpp file_ops.cpp hardlink.cpp jobs.cpp list_out.cpp pending_dirs.cpp
  side.cpp side_back.cpp stats.cpp time_step.cpp work.cpp cdir_imp.h"
ctx_files=$(echo $ctx_files)
for f in src/lib/libcdir/*.cpp src/lib/libcdir/*.h; do
  base=$(basename "$f")
  for h in "${!backend_files[@]}"; do
    [[ $base == "$h" ]] && continue
    if grep -q "^#include \"\(libcdir/\)\?$h\"" "$f" && [[ " ${backend_files[$h]} " != *" $base "* ]]; then
      echo "$f: includes the back-end header $h"
      status=1
    fi
  done
  if [[ $base != cdir_imp.h ]] && grep -q '^#include "\(libcdir/\)\?cdir_imp.h"' "$f"; then
    echo "$f: includes cdir_imp.h (tests only; include the topic headers)"
    status=1
  fi
  if [[ " $ctx_files " != *" $base "* ]] && grep -q '^#include "\(libcdir/\)\?cdir_ctx.h"' "$f"; then
    echo "$f: includes cdir_ctx.h (include the topic headers it needs, or add it to ctx_files in $0)"
    status=1
  fi
done
# The list names only files that still include the context.
for base in $ctx_files; do
  f=src/lib/libcdir/$base
  if ! grep -q '^#include "\(libcdir/\)\?cdir_ctx.h"' "$f" 2>/dev/null; then
    echo "$0: ctx_files names $base, which does not include cdir_ctx.h (drop it from the list)"
    status=1
  fi
done

# A back-end never reaches up into the engine: its files name no engine
# context and include, of the engine's headers, only the side's shared ones
# and their own back-end's.
backend_may_include=" cdir_base.h cdir_log.h cdir_run.h cdir_settings.h cdir_side.h "
for h in "${!backend_files[@]}"; do
  for base in ${backend_files[$h]} "$h"; do
    [[ $base == cdir_imp.h ]] && continue
    f=src/lib/libcdir/$base
    if grep -q 'libcdir_ctx_t' "$f"; then
      echo "$f: a back-end file names the engine context libcdir_ctx_t"
      status=1
    fi
    for inc in $(sed -n 's|^#include "\(libcdir/\)\?\(cdir_[a-z_]*\.h\)".*|\2|p' "$f"); do
      if [[ $backend_may_include != *" $inc "* && $inc != "$h" ]]; then
        echo "$f: a back-end file includes the engine header $inc"
        status=1
      fi
    done
  done
done

# The copy engine's files call each other in layers too: the base helpers
# (run state, clock, counters and trace, names and items) under the data
# path (file objects, lane copy, block sync), under the entry operations,
# under the walk, under set-up and the run's life cycle; each back-end
# under the side set-up that picks its table. A file uses another when it
# references a symbol the other defines (strong definitions only: an inline
# function or a template instance is defined, weakly, in every file that
# uses it). Every set of files that reach each other through such uses (a
# strongly connected set of the graph) is a circle; it is printed with the
# uses inside it, each with the symbols that make it.
#
# file_circles <lib> <archive | object files>: an archive names its files
# by their base names, object files of the build by their paths below the
# library's folder (two files of one library may share a base name).
file_circles() {
  local lib=$1
  shift
  nm -A -P "$@" 2>/dev/null | awk -v lib="$lib" '
    {
      f = $1
      if (f ~ /\[/) { sub(/^.*\[/, "", f); sub(/\]:$/, "", f) }
      else { sub(/:$/, "", f); sub(/^.*\.dir\//, "", f) }
      sub(/\.o$/, "", f)
      if ($3 ~ /^[TDBRGS]$/) { def[$2] = f; file[f] = 1 }
      else if ($3 ~ /^[Uwv]$/) { ref[f, $2] = 1; file[f] = 1 }
    }
    END {
      for (k in ref) {
        split(k, p, SUBSEP)
        if (!(p[2] in def) || def[p[2]] == p[1]) continue
        e = p[1] SUBSEP def[p[2]]
        uses[e] = uses[e] " " p[2]
        if (!(e in edge)) { edge[e] = 1; out[p[1]] = out[p[1]] " " def[p[2]] }
      }
      n = 0
      for (f in file) name[++n] = f
      # What each file reaches: a walk from it along the uses.
      for (i = 1; i <= n; i++) {
        delete seen
        head = 1; tail = 0
        queue[++tail] = name[i]
        while (head <= tail) {
          u = queue[head++]
          m = split(out[u], next_, " ")
          for (j = 1; j <= m; j++)
            if (!(next_[j] in seen)) { seen[next_[j]] = 1; queue[++tail] = next_[j] }
        }
        for (v in seen) reach[name[i], v] = 1
      }
      for (i = 1; i <= n; i++) {
        a = name[i]
        if (a in placed || !((a, a) in reach)) continue
        members = a
        for (j = 1; j <= n; j++) {
          b = name[j]
          if (b != a && ((a, b) in reach) && ((b, a) in reach)) { members = members " " b; placed[b] = 1 }
        }
        placed[a] = 1
        print "circle\t" lib "\t" members
        m = split(members, g, " ")
        for (x = 1; x <= m; x++)
          for (y = 1; y <= m; y++)
            if ((g[x], g[y]) in edge) print "use\t" g[x] "\t" g[y] "\t" uses[g[x], g[y]]
      }
    }'
}
cdir_archive=
for a in "${archives[@]}"; do [[ $(basename "$a") == libcdir.a ]] && cdir_archive=$a; done
if [[ -z $cdir_archive ]]; then
  echo "check-layers: no libcdir.a among the libraries (build first)"
  status=1
else
  circles=0
  while IFS=$'\t' read -r kind a b syms; do
    if [[ $kind == circle ]]; then
      circles=$((circles + 1))
      echo "$a: files that call each other in a circle: $b"
    else
      names=$(for s in $syms; do c++filt "$s" | sed 's/(.*//'; done | sort -u | tr '\n' ' ')
      echo "  $a -> $b: ${names% }"
    fi
  done < <(file_circles cdir "$cdir_archive")
  if [[ $circles -gt 0 ]]; then
    echo "check-layers: $circles circle(s) among the files of cdir (move what the lower file uses below it)"
    status=1
  fi
fi

# The folders show the layers: a source or header under src/lib includes
# project headers of its own layer or a lower one only, so that no include
# runs back up. The layer of a file is its library's (lib<name>/ gives
# <name>); inside libpal, rt/ is pal_rt, os/, network/, vfile/, regex/ and
# the files at its top are pal_os, the other folders pal_base. Two headers
# of the base sit with the area their callers look in (their code is in
# env/): os/os_assert.h and pal_log.h.
levels=$(for l in "${order[@]}"; do printf '%s=%s ' "$l" "${level[$l]}"; done)
grep -rHoE '^#include "(lib[a-z]+|blobmsg)/[^"]+"' src/lib | sed 's/:#include "\(.*\)"$/\t\1/' >"$tmp/includes"
awk -F'\t' -v levels="$levels" '
  function layer(p, d) {
    if (p == "libpal/os/os_assert.h" || p == "libpal/pal_log.h") return "pal_base"
    if (p ~ /^libpal\/rt\//) return "pal_rt"
    if (p ~ /^libpal\/(os|network|vfile|regex)\//) return "pal_os"
    if (p ~ /^libpal\/[^\/]+\//) return "pal_base"
    if (p ~ /^libpal\//) return "pal_os"
    d = p
    sub(/\/.*/, "", d)
    sub(/^lib/, "", d)
    return d
  }
  BEGIN { n = split(levels, kv, " "); for (i = 1; i <= n; i++) { split(kv[i], x, "="); lv[x[1]] = x[2] } }
  {
    rel = $1
    sub(/^src\/lib\//, "", rel)
    from = layer(rel); to = layer($2)
    if ((from in lv) && (to in lv) && lv[to] + 0 > lv[from] + 0) print $1 ": includes " $2 " (" to ", above " from ")"
  }' "$tmp/includes" >"$tmp/up_includes"
up_includes=$(wc -l <"$tmp/up_includes")
cat "$tmp/up_includes"
if [[ $up_includes -gt 0 ]]; then
  echo "check-layers: $up_includes include(s) from a folder of a higher layer"
  status=1
fi

# The platform libraries' files, likewise. The circles listed here are
# older than the check: each is a set of files that may still call each
# other (a circle inside one of these sets passes); whoever next works on
# one breaks it and drops its line. Any other circle fails.
pal_known_circles=(
  # the report entry point, the allocator and the assertions
  "pal_base: env/pal_log.cpp env/pl_alloc.cpp env/os_assert.cpp"
  # the sort and its comparators
  "pal_base: basic/cmp.cpp basic/sort.cpp"
  # the file calls, their drivers and the file-system helpers
  "pal_os: os/os_file.cpp os/os_file_util.cpp os/os_fs.cpp os/os_blkdev.cpp os/os_file_xattr_dev.cpp os/posix/os_file_local.cpp"
  # platform start-up, the panic handler and the stream layer
  "pal_os: pal_init.cpp os/os_panic.cpp vfile/layer.cpp vfile/open.cpp vfile/stream.cpp vfile/std.cpp vfile/vfs.cpp"
  # the digest table and the digests
  "pal_rt: rt/hash/digest.cpp rt/hash/md5.cpp rt/hash/sha1.cpp rt/hash/sha2.cpp rt/hash/sm3.cpp"
)
pal_circles=0
for lib in pal_base pal_os pal_rt; do
  dir=$build/src/lib/libpal/CMakeFiles/$lib.dir
  mapfile -t objs < <(find "$dir" -name '*.o' 2>/dev/null | sort)
  if [[ ${#objs[@]} -eq 0 ]]; then
    echo "check-layers: no objects of $lib under $dir (build first)"
    status=1
    continue
  fi
  known=0
  while IFS=$'\t' read -r kind a b syms; do
    if [[ $kind == circle ]]; then
      known=0
      for k in "${pal_known_circles[@]}"; do
        [[ ${k%%:*} == "$lib" ]] || continue
        known=1
        for m in $b; do [[ " ${k#*:} " == *" $m "* ]] || { known=0; break; }; done
        [[ $known -eq 1 ]] && break
      done
      [[ $known -eq 1 ]] && continue
      pal_circles=$((pal_circles + 1))
      echo "$a: files that call each other in a circle: $b"
    elif [[ $known -eq 0 ]]; then
      names=$(for s in $syms; do c++filt "$s" | sed 's/(.*//'; done | sort -u | tr '\n' ' ')
      echo "  $a -> $b: ${names% }"
    fi
  done < <(file_circles "$lib" "${objs[@]}")
done
if [[ $pal_circles -gt 0 ]]; then
  echo "check-layers: $pal_circles circle(s) among the files of libpal (move what the lower file uses below it)"
  status=1
fi

# The daemon client's wire (kmsd_cli_imp.h) is its own library's, and its
# tests': every other source works through the public header.
for f in $(grep -rl '^#include "libkmsd/kmsd_cli_imp.h"' src); do
  if [[ $f != src/lib/libkmsd/* ]]; then
    echo "$f: includes the daemon client's private header kmsd_cli_imp.h"
    status=1
  fi
done

[[ $status -eq 0 ]] && echo "check-layers: ${#archives[@]} libraries, every reference resolves at or below its library"
exit $status
