#!/usr/bin/env bash
# Remote copy and sync speed of kmcp with kmsd against rsync with an rsync
# daemon, both over loopback, side by side.
#
# Builds a tree of small files and one big file, then times (median of
# RUNS, page cache warm; each run gets a freshly started server, so that
# the server's peak RSS is that run's):
#   small cp up/down     kmcp mode=cp   lr / rl  vs  rsync -a  to / from the module (fresh destination)
#   small sync up/down   kmcp mode=sync lr / rl  vs  rsync -a                         (nothing changed)
#   big cp up/down       kmcp mode=cp   lr / rl  vs  rsync -a --whole-file            (fresh destination)
#   big sync 1% up/down  kmcp mode=sync lr / rl  vs  rsync -a --no-whole-file  (1% of the 64 KiB blocks changed)
#   big cp up/down, kmps kmcp over TLS   vs  kmcp over plain kmp
# For each: the time ratio, the peak RSS of the client and of the server
# (/usr/bin/time -v around each; the rsync daemon's figure includes the
# per-connection child it forks and reaps), and the bytes that crossed the
# loopback interface during the run (/proc/net/dev, so run it on a quiet
# machine). Prints one markdown table.
#
# Needs rsync, openssl and GNU time; installs nothing. The servers run on
# loopback ports of their own with their own configuration below WORK and
# are stopped by process id. Sizes come from the environment:
#   KMCP, KMSD=paths of the programs (default: build/default/src/opt/...)
#   NFILES=50000 NDIRS=100 FSIZE=4096 BIG_MB=2048 RUNS=3 WORK=/tmp/kmcp-bench-remote
#   KPORT=17688 KTLS_PORT=17686 RPORT=17873
#   CASES="small big"  the groups to run: small (small cp and sync), big (big
#                      cp up and down, big sync, kmps); the table shows the
#                      ones that ran
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
KMCP=${KMCP:-$here/build/default/src/opt/kmcp/kmcp}
KMSD=${KMSD:-$here/build/default/src/opt/kmsd/kmsd}
NFILES=${NFILES:-50000}
NDIRS=${NDIRS:-100}
FSIZE=${FSIZE:-4096}
BIG_MB=${BIG_MB:-2048}
RUNS=${RUNS:-3}
WORK=${WORK:-/tmp/kmcp-bench-remote}
KPORT=${KPORT:-17688}
KTLS_PORT=${KTLS_PORT:-17686}
RPORT=${RPORT:-17873}
CASES=${CASES:-small big}
want() { [[ " $CASES " == *" $1 "* ]]; }

for tool in rsync openssl /usr/bin/time "$KMCP" "$KMSD"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing: $tool" >&2
    exit 2
  fi
done
for port in "$KPORT" "$KTLS_PORT" "$RPORT"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is in use; set KPORT, KTLS_PORT or RPORT" >&2
    exit 2
  fi
done

src=$WORK/src        # the small-file tree
big=$WORK/big        # the big file
local_dst=$WORK/dst  # a download's destination
kroot=$WORK/kmsd_root
rroot=$WORK/rsync_root
mkdir -p "$WORK" "$kroot" "$rroot"

# ---- Fixtures ---------------------------------------------------------------

# shellcheck source=bench/fixtures.sh
source "$here/bench/fixtures.sh"

# A copy of the big file with 1% of its 64 KiB blocks overwritten, picked
# at random (a fixed seed, so every run and both tools see the same file).
make_changed() {
  local blocks=$(( (BIG_MB << 20) / 65536 ))
  local count=$(( blocks / 100 > 0 ? blocks / 100 : 1 ))
  mkdir -p "$WORK/changed"
  cp -p "$big/file" "$WORK/changed/file"
  RANDOM=4242
  local i
  for ((i = 0; i < count; i++)); do
    head -c 65536 /dev/urandom |
      dd of="$WORK/changed/file" bs=65536 seek=$(( (RANDOM * 32768 + RANDOM) % blocks )) conv=notrunc status=none
  done
  touch -r "$big/file" -d '+1 min' "$WORK/changed/file" 2>/dev/null || touch "$WORK/changed/file"
}


# ---- Servers ----------------------------------------------------------------

PWD_TEXT=bench-$$-$RANDOM
write_configs() {
  printf '[bench]\npwd=%s\nowners=1\n' "$PWD_TEXT" >"$WORK/users.ini"
  chmod 600 "$WORK/users.ini"
  if [[ ! -e $WORK/cert.pem ]]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1 \
      -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1
  fi
  cat >"$WORK/kmsd.ini" <<EOF
[server]
listen=127.0.0.1
port=$KPORT
tls_port=$KTLS_PORT
root=$kroot
users=$WORK/users.ini
cert=$WORK/cert.pem
key=$WORK/key.pem
[log]
level=err
EOF
  cat >"$WORK/rsyncd.conf" <<EOF
use chroot = no
numeric ids = yes
uid = $(id -u)
gid = $(id -g)
[bench]
path = $rroot
read only = false
EOF
}

srv_pid=""   # the /usr/bin/time wrapping the server
srv_port=""

wait_port() {
  local i
  for ((i = 0; i < 400; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.025
  done
  echo "server on port $1 did not come up: $(tail -3 "$WORK/server.out")" >&2
  return 1
}

start_server() {
  case $1 in
    kmsd) /usr/bin/time -v -o "$WORK/server_time.txt" "$KMSD" conf="$WORK/kmsd.ini" >"$WORK/server.out" 2>&1 &
          srv_port=$KPORT ;;
    rsyncd) /usr/bin/time -v -o "$WORK/server_time.txt" rsync --daemon --no-detach --address=127.0.0.1 \
              --port="$RPORT" --config="$WORK/rsyncd.conf" >"$WORK/server.out" 2>&1 &
            srv_port=$RPORT ;;
  esac
  srv_pid=$!
  wait_port "$srv_port"
}

# Stops the server by its process id (the child of the time wrapper) and
# leaves its peak RSS in KiB in srv_rss.
srv_rss=0
stop_server() {
  local child
  child=$(ps -o pid= --ppid "$srv_pid" | tr -d ' ')
  [[ -n $child ]] && kill -TERM "$child" 2>/dev/null
  wait "$srv_pid" 2>/dev/null || true
  srv_pid=""
  srv_rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/server_time.txt")
}

cleanup() {
  if [[ -n $srv_pid ]]; then
    local child
    child=$(ps -o pid= --ppid "$srv_pid" | tr -d ' ')
    [[ -n $child ]] && kill -KILL "$child" 2>/dev/null
    wait "$srv_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

lo_bytes() { awk '$1 == "lo:" {print $2}' /proc/net/dev; }

# ---- Timing -----------------------------------------------------------------

# run <label> <server> <prepare command> <command...>: RUNS runs, each after
# prepare, with a fresh server; records the median seconds, the median
# loopback bytes and the largest peak RSS (KiB) of the client and server.
declare -A SEC RSS SRSS BYTES FAILED
run() {
  local label=$1 server=$2 prep=$3
  shift 3
  local times=() bytes=() peak=0 speak=0 r
  for ((r = 0; r < RUNS; r++)); do
    eval "$prep"
    sync
    start_server "$server"
    local before after
    before=$(lo_bytes)
    if ! /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/err.txt"; then
      echo "$label failed: $(grep -v '^\s' "$WORK/err.txt" | tail -2)" >&2
      FAILED[$label]=1
    fi
    after=$(lo_bytes)
    stop_server
    local srss=$srv_rss
    local el rss
    el=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$WORK/time.txt")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
    times+=("$(echo "$el" | awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')")
    bytes+=($((after - before)))
    ((rss > peak)) && peak=$rss
    ((${srss:-0} > speak)) && speak=${srss:-0}
  done
  SEC[$label]=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  BYTES[$label]=$(printf '%s\n' "${bytes[@]}" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  RSS[$label]=$peak
  SRSS[$label]=$speak
}

kurl() { echo "kmp://bench:$PWD_TEXT@127.0.0.1:$KPORT/$1?pack=lz4"; }
ksurl() { echo "kmps://bench:$PWD_TEXT@127.0.0.1:$KTLS_PORT/$1?pack=lz4"; }
rurl() { echo "rsync://127.0.0.1:$RPORT/bench/$1"; }

echo "fixtures: $NFILES files of $FSIZE bytes in $NDIRS dirs, one file of $BIG_MB MiB, median of $RUNS" >&2
want small && make_tree "$src" "$NFILES" "$NDIRS"
want big && make_big
write_configs

if want small; then
# Small-file copy to a fresh destination, up and down.
warm "$src"
run k_cp_up kmsd "rm -rf '$kroot/t'" "$KMCP" mode=cp if="$src" of="$(kurl t)"
run r_cp_up rsyncd "rm -rf '$rroot/t'" rsync -a "$src/" "$(rurl t/)"
rm -rf "$kroot/t" "$rroot/t"
cp -a "$src" "$kroot/t"
cp -a "$src" "$rroot/t"
warm "$kroot/t"
run k_cp_down kmsd "rm -rf '$local_dst'" "$KMCP" mode=cp if="$(kurl t)" of="$local_dst"
run r_cp_down rsyncd "rm -rf '$local_dst'" rsync -a "$(rurl t/)" "$local_dst/"

# Sync with nothing changed: the other side is a finished copy.
rm -rf "$local_dst" && cp -a "$src" "$local_dst"
warm "$src" "$kroot/t" "$local_dst"
run k_sync0_up kmsd ":" "$KMCP" mode=sync if="$src" of="$(kurl t)"
run r_sync0_up rsyncd ":" rsync -a "$src/" "$(rurl t/)"
run k_sync0_down kmsd ":" "$KMCP" mode=sync if="$(kurl t)" of="$local_dst"
run r_sync0_down rsyncd ":" rsync -a "$(rurl t/)" "$local_dst/"
rm -rf "$kroot/t" "$rroot/t" "$local_dst"
fi

if want big; then
# Big file copy up, over kmp, kmps and rsync.
warm "$big/file"
run k_big_up kmsd "rm -rf '$kroot/b'" "$KMCP" mode=cp if="$big" of="$(kurl b)"
run ks_big_up kmsd "rm -rf '$kroot/b'" "$KMCP" mode=cp if="$big" of="$(ksurl b)"
run r_big_up rsyncd "rm -rf '$rroot/b'" rsync -a --whole-file "$big/" "$(rurl b/)"

# Big file copy down, over kmp, kmps and rsync.
rm -rf "$kroot/b" "$rroot/b"
mkdir -p "$kroot/b" "$rroot/b"
cp -p "$big/file" "$kroot/b/file"
cp -p "$big/file" "$rroot/b/file"
warm "$kroot/b/file" "$rroot/b/file"
run k_big_down kmsd "rm -rf '$local_dst'" "$KMCP" mode=cp if="$(kurl b)" of="$local_dst"
run ks_big_down kmsd "rm -rf '$local_dst'" "$KMCP" mode=cp if="$(ksurl b)" of="$local_dst"
run r_big_down rsyncd "rm -rf '$local_dst'" rsync -a --whole-file "$(rurl b/)" "$local_dst/"
rm -rf "$local_dst"

# Big file sync after 1% of its blocks changed: the other side starts as
# the old file before every run.
make_changed
warm "$WORK/changed/file" "$big/file"
old_k="rm -rf '$kroot/b'; mkdir -p '$kroot/b'; cp -p '$big/file' '$kroot/b/file'"
old_r="rm -rf '$rroot/b'; mkdir -p '$rroot/b'; cp -p '$big/file' '$rroot/b/file'"
run k_delta_up kmsd "$old_k" "$KMCP" mode=sync if="$WORK/changed" of="$(kurl b)"
run r_delta_up rsyncd "$old_r" rsync -a --no-whole-file "$WORK/changed/" "$(rurl b/)"
new_k="rm -rf '$kroot/b' '$local_dst'; mkdir -p '$kroot/b'; cp -p '$WORK/changed/file' '$kroot/b/file'; mkdir -p '$local_dst'; cp -p '$big/file' '$local_dst/file'"
new_r="rm -rf '$rroot/b' '$local_dst'; mkdir -p '$rroot/b'; cp -p '$WORK/changed/file' '$rroot/b/file'; mkdir -p '$local_dst'; cp -p '$big/file' '$local_dst/file'"
run k_delta_down kmsd "$new_k" "$KMCP" mode=sync if="$(kurl b)" of="$local_dst"
run r_delta_down rsyncd "$new_r" rsync -a --no-whole-file "$(rurl b/)" "$local_dst/"
rm -rf "$kroot/b" "$rroot/b" "$local_dst"
fi

# A failed run shows as "failed" in place of its time.
secs() { if [[ -n ${FAILED[$1]:-} ]]; then echo failed; else echo "${SEC[$1]}"; fi; }
ratio() { [[ -n ${FAILED[$1]:-}${FAILED[$2]:-} ]] && { echo "-"; return; }; awk -v a="${SEC[$1]}" -v b="${SEC[$2]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
mib() { awk -v b="${BYTES[$1]}" 'BEGIN { printf "%.1f", b / 1048576 }'; }

echo
echo "| case | kmcp s | other s | time ratio | kmcp RSS KiB (client / server) | other RSS KiB (client / server) | kmcp MiB on lo | other MiB on lo |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
line() {
  printf '| %s | %s | %s | %s | %s / %s | %s / %s | %s | %s |\n' "$1" "$(secs "$2")" "$(secs "$3")" "$(ratio "$2" "$3")" \
    "${RSS[$2]}" "${SRSS[$2]}" "${RSS[$3]}" "${SRSS[$3]}" "$(mib "$2")" "$(mib "$3")"
}
if want small; then
line "small cp up vs rsync daemon" k_cp_up r_cp_up
line "small cp down vs rsync daemon" k_cp_down r_cp_down
line "small sync unchanged up vs rsync" k_sync0_up r_sync0_up
line "small sync unchanged down vs rsync" k_sync0_down r_sync0_down
fi
want big || exit 0
line "big cp up vs rsync --whole-file" k_big_up r_big_up
line "big cp down vs rsync --whole-file" k_big_down r_big_down
line "big sync 1% up vs rsync --no-whole-file" k_delta_up r_delta_up
line "big sync 1% down vs rsync --no-whole-file" k_delta_down r_delta_down
line "big cp up, kmps vs kmp" ks_big_up k_big_up
line "big cp down, kmps vs kmp" ks_big_down k_big_down
