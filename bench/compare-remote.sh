#!/usr/bin/env bash
# Remote copy and sync speed of kmcp with kmsd against rsync with an rsync
# daemon (and, for the encrypted rows, rsync over ssh), all over loopback,
# side by side.
#
# Every case runs in RUNS paired rounds: each round runs the kmcp command
# and its peer once, the one going first alternating from round to round,
# so a slow spell of a shared machine hits both alike. Each run gets a
# freshly started server, so that the server's peak RSS is that run's. The
# table shows the median seconds of each side and the median of the
# per-round ratios kmcp/peer (below 1 is faster). Cases, by group:
#   small  small cp up/down     kmcp mode=cp   lr / rl  vs  rsync -a  to / from the module (fresh destination)
#          small sync up/down   kmcp mode=sync lr / rl  vs  rsync -a                         (nothing changed)
#   big    big cp up/down       kmcp mode=cp   lr / rl  vs  rsync -a --whole-file            (fresh destination)
#          big sync 1% up/down  kmcp mode=sync lr / rl  vs  rsync -a --no-whole-file  (1% of the 64 KiB blocks changed)
#   tls    big cp up/down over kmps  vs  rsync -a --whole-file over ssh (aes128-gcm@openssh.com)
#                                    and vs  kmcp over plain kmp
#   cmp    compare sync up/down  kmcp mode=sync_diff_size_date_hash lr / rl  vs  rsync -a -c --delete
#          and vs kmcp mode=sync (nothing changed; trees of CMP_FILES files, every file's data compared)
#   many   NCLI concurrent uploads (each of its own MANY_FILES-file tree
#          destination) to one kmsd  vs  to one rsync daemon, and MANY_DOWN
#          concurrent downloads; a client that fails is counted, not retried
# For each: the peak RSS of the client and of the server (/usr/bin/time -v
# around each; the rsync daemon's and sshd's figure is the largest of the
# daemon and the per-connection children it forks and reaps), for the many
# group the peak of the server's whole process tree summed (sampled every
# 0.1 s: kmsd alone, the rsync daemon with all its children), and the bytes
# on the wire: counted by iptables accounting rules on the server's port
# that the script adds and removes (chain KMCPBENCH on OUTPUT; with
# iptables unusable, the loopback interface's totals from /proc/net/dev,
# which include other traffic). Prints one markdown table.
#
# Needs rsync, openssl and GNU time; the tls group needs sshd and ssh
# (Debian's openssh-server, installed with apt-get when missing and the
# script runs as root). The servers run on loopback ports of their own
# (sshd on the first free port from SPORT) with their own configuration,
# host key and authorized key below WORK, and are stopped by process id.
# Run it under taskset to bound the cores it uses. Sizes come from the
# environment:
#   KMCP, KMSD=paths of the programs (default: build/default/src/opt/...)
#   NFILES=50000 NDIRS=100 FSIZE=4096 BIG_MB=2048 RUNS=3 WORK=/tmp/kmcp-bench-remote
#   NCLI="16 64" MANY_FILES=2000 MANY_DIRS=20 MANY_DOWN=16
#   KPORT=17688 KTLS_PORT=17686 RPORT=17873 SPORT=17822
#   CMP_FILES="2000 20000"  the trees of the cmp group
#   BASE_KMCP, BASE_KMSD=another build (before a change): the small and cmp
#                        groups also time it (the small copies in the rounds
#                        of kmcp and rsync, the syncs in rounds of their own)
#   CASES="small big tls cmp many"  the groups to run; the table shows the ones that ran
#   CHAIN=KMCPBENCH  the iptables chain of the byte counts (one per run going on at once)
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
NCLI=${NCLI:-16 64}
MANY_FILES=${MANY_FILES:-2000}
MANY_DIRS=${MANY_DIRS:-20}
MANY_DOWN=${MANY_DOWN:-16}
KPORT=${KPORT:-17688}
KTLS_PORT=${KTLS_PORT:-17686}
RPORT=${RPORT:-17873}
SPORT=${SPORT:-17822}
CASES=${CASES:-small big tls cmp many}
CMP_FILES=${CMP_FILES:-2000 20000}
BASE_KMCP=${BASE_KMCP:-}
BASE_KMSD=${BASE_KMSD:-}
base() { [[ -n $BASE_KMCP && -n $BASE_KMSD ]]; }
want() { [[ " $CASES " == *" $1 "* ]]; }

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

for tool in rsync openssl /usr/bin/time "$KMCP" "$KMSD"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing: $tool" >&2
    exit 2
  fi
done
for port in "$KPORT" "$KTLS_PORT" "$RPORT"; do
  if port_busy "$port"; then
    echo "port $port is in use; set KPORT, KTLS_PORT or RPORT" >&2
    exit 2
  fi
done
if want tls; then
  if [[ ! -x /usr/sbin/sshd ]] || ! command -v ssh >/dev/null 2>&1; then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
      echo "installing openssh-server for the rsync-over-ssh peer" >&2
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q openssh-server openssh-client >/dev/null
    fi
    if [[ ! -x /usr/sbin/sshd ]]; then
      echo "missing: /usr/sbin/sshd (openssh-server)" >&2
      exit 2
    fi
  fi
  while port_busy "$SPORT"; do SPORT=$((SPORT + 1)); done
fi

src=$WORK/src        # the small-file tree
big=$WORK/big        # the big file
msrc=$WORK/many      # the tree every concurrent client sends
local_dst=$WORK/dst  # a download's destination
kroot=$WORK/kmsd_root
rroot=$WORK/rsync_root
sroot=$WORK/ssh_root
sshdir=$WORK/ssh
mkdir -p "$WORK" "$kroot" "$rroot" "$sroot"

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
  CERT_PIN=sha256:$(openssl x509 -in "$WORK/cert.pem" -outform DER | sha256sum | cut -d' ' -f1)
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

# sshd with a host key and one authorized client key of its own, both made
# here; it only takes that key and only the cipher the rows name.
write_ssh_configs() {
  mkdir -p "$sshdir" /run/sshd
  chmod 700 "$sshdir"
  [[ -e $sshdir/host_key ]] || ssh-keygen -q -t ed25519 -N '' -f "$sshdir/host_key"
  [[ -e $sshdir/client_key ]] || ssh-keygen -q -t ed25519 -N '' -f "$sshdir/client_key"
  cp "$sshdir/client_key.pub" "$sshdir/authorized_keys"
  cat >"$sshdir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $SPORT
HostKey $sshdir/host_key
AuthorizedKeysFile $sshdir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Ciphers aes128-gcm@openssh.com
PidFile none
LogLevel ERROR
# A shell run by sshd at level 1 reads the account's .bashrc, whose cost
# (seconds on a developer's root account) is no part of the transfer.
SetEnv SHLVL=1
EOF
}
SSH_CMD="ssh -p $SPORT -i $sshdir/client_key -c aes128-gcm@openssh.com -o Compression=no -o BatchMode=yes \
-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"

srv_pid=""   # the /usr/bin/time wrapping the server
srv_port=""
sampler_pid=""

wait_port() {
  local i
  for ((i = 0; i < 400; i++)); do
    port_busy "$1" && return 0
    sleep 0.025
  done
  echo "server on port $1 did not come up: $(tail -3 "$WORK/server.out")" >&2
  return 1
}

# tree_rss <pid>: the RSS (KiB) of pid and all its descendants, summed.
tree_rss() {
  ps -e -o pid=,ppid=,rss= | awk -v root="$1" '
    { parent[$1] = $2; rss[$1] = $3 }
    END {
      for (p in parent) {
        q = p
        for (depth = 0; q != "" && q != 0 && depth < 64; depth++) {
          if (q == root) { sum += rss[p]; break }
          q = parent[q]
        }
      }
      print sum + 0
    }'
}

# Samples the server's process tree every 0.1 s into WORK/tree_rss.txt
# (the peak so far); the server is the child of the time wrapper.
start_sampler() {
  local child
  child=$(ps -o pid= --ppid "$srv_pid" | tr -d ' ')
  echo 0 >"$WORK/tree_rss.txt"
  [[ -n $child ]] || return 0
  (
    peak=0
    while kill -0 "$child" 2>/dev/null; do
      now=$(tree_rss "$child")
      ((now > peak)) && { peak=$now; echo "$peak" >"$WORK/tree_rss.txt"; }
      sleep 0.1
    done
  ) &
  sampler_pid=$!
}

start_server() {
  case $1 in
    kmsd) /usr/bin/time -v -o "$WORK/server_time.txt" "$KMSD" conf="$WORK/kmsd.ini" >"$WORK/server.out" 2>&1 &
          srv_port=$KPORT ;;
    kmsd_base) /usr/bin/time -v -o "$WORK/server_time.txt" "$BASE_KMSD" conf="$WORK/kmsd.ini" >"$WORK/server.out" 2>&1 &
          srv_port=$KPORT ;;
    rsyncd) /usr/bin/time -v -o "$WORK/server_time.txt" rsync --daemon --no-detach --address=127.0.0.1 \
              --port="$RPORT" --config="$WORK/rsyncd.conf" >"$WORK/server.out" 2>&1 &
            srv_port=$RPORT ;;
    sshd) /usr/bin/time -v -o "$WORK/server_time.txt" /usr/sbin/sshd -D -e -f "$sshdir/sshd_config" \
            >"$WORK/server.out" 2>&1 &
          srv_port=$SPORT ;;
  esac
  srv_pid=$!
  wait_port "$srv_port"
  start_sampler
}

# Stops the server by its process id (the child of the time wrapper) and
# leaves its peak RSS in KiB in srv_rss and its tree's in tree_peak.
srv_rss=0
tree_peak=0
stop_server() {
  local child
  child=$(ps -o pid= --ppid "$srv_pid" | tr -d ' ')
  [[ -n $child ]] && kill -TERM "$child" 2>/dev/null
  wait "$srv_pid" 2>/dev/null || true
  srv_pid=""
  if [[ -n $sampler_pid ]]; then
    wait "$sampler_pid" 2>/dev/null || true
    sampler_pid=""
  fi
  srv_rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/server_time.txt")
  tree_peak=$(cat "$WORK/tree_rss.txt" 2>/dev/null || echo 0)
}

# ---- Bytes on the wire ------------------------------------------------------

# Accounting rules count the bytes of every packet to or from a server port
# on loopback once (OUTPUT sees each packet once there, INPUT sees it again).
CHAIN=${CHAIN:-KMCPBENCH}
wire=lo
# A chain left by a run that was killed goes first.
drop_chain() {
  iptables -D OUTPUT -o lo -j "$CHAIN" 2>/dev/null || true
  iptables -F "$CHAIN" 2>/dev/null || true
  iptables -X "$CHAIN" 2>/dev/null || true
}
command -v iptables >/dev/null 2>&1 && drop_chain
if command -v iptables >/dev/null 2>&1 && iptables -N "$CHAIN" 2>/dev/null; then
  if iptables -I OUTPUT -o lo -j "$CHAIN" 2>/dev/null; then
    for port in "$KPORT" "$KTLS_PORT" "$RPORT" "$SPORT"; do
      iptables -A "$CHAIN" -p tcp --sport "$port" 2>/dev/null
      iptables -A "$CHAIN" -p tcp --dport "$port" 2>/dev/null
    done
    wire=port
  else
    iptables -X "$CHAIN" 2>/dev/null || true
  fi
fi
[[ $wire == port ]] || echo "note: iptables is unusable here; bytes are the loopback interface's totals" >&2

# wire_bytes <server>: bytes counted for the server's ports since the last
# wire_zero (or, without iptables, the loopback interface's received total).
wire_zero() { [[ $wire == port ]] && iptables -Z "$CHAIN" >/dev/null 2>&1; return 0; }
wire_bytes() {
  if [[ $wire == port ]]; then
    local ports
    case $1 in
      kmsd|kmsd_base) ports="$KPORT|$KTLS_PORT" ;;
      rsyncd) ports=$RPORT ;;
      sshd) ports=$SPORT ;;
    esac
    iptables -L "$CHAIN" -v -x -n 2>/dev/null |
      awk -v p="$ports" '$0 ~ ("[sd]pt:(" p ")( |$)") {sum += $2} END {print sum + 0}'
  else
    awk '$1 == "lo:" {print $2}' /proc/net/dev
  fi
}

cleanup() {
  if [[ -n $srv_pid ]]; then
    local child
    child=$(ps -o pid= --ppid "$srv_pid" | tr -d ' ')
    [[ -n $child ]] && kill -KILL "$child" 2>/dev/null
    wait "$srv_pid" 2>/dev/null || true
  fi
  [[ $wire == port ]] && drop_chain
  return 0
}
trap cleanup EXIT

# ---- Timing -----------------------------------------------------------------

# One run of a label: SRVOF[label] is its server, PREPOF[label] the shell
# text that readies the other side, cmd_<label> the command (an array; a
# shell function is timed by the clock, without a client RSS). Appends its
# seconds, bytes and peaks to the label's records.
declare -A SRVOF PREPOF TIMES BYTELIST RSS SRSS TRSS FAILED
run1() {
  local label=$1
  local -n cmd=cmd_$label
  eval "${PREPOF[$label]}"
  sync
  start_server "${SRVOF[$label]}"
  local before after el rss=0 t0 t1
  wire_zero
  before=$(wire_bytes "${SRVOF[$label]}")
  if declare -F "${cmd[0]}" >/dev/null; then
    t0=$(date +%s.%N)
    "${cmd[@]}" 2>"$WORK/err.txt" || FAILED[$label]=1
    t1=$(date +%s.%N)
    el=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  else
    if ! /usr/bin/time -v -o "$WORK/time.txt" "${cmd[@]}" >/dev/null 2>"$WORK/err.txt"; then
      echo "$label failed: $(grep -v '^\s' "$WORK/err.txt" | tail -2)" >&2
      FAILED[$label]=1
    fi
    el=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$WORK/time.txt" |
      awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
  fi
  after=$(wire_bytes "${SRVOF[$label]}")
  stop_server
  unset -n cmd
  TIMES[$label]+="$el "
  if [[ $wire == port ]]; then BYTELIST[$label]+="$after "; else BYTELIST[$label]+="$((after - before)) "; fi
  ((rss > ${RSS[$label]:-0})) && RSS[$label]=$rss
  ((${srv_rss:-0} > ${SRSS[$label]:-0})) && SRSS[$label]=${srv_rss:-0}
  ((${tree_peak:-0} > ${TRSS[$label]:-0})) && TRSS[$label]=${tree_peak:-0}
  return 0
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# pair <a> <b>: RUNS rounds of a and b, the first of the two alternating;
# records the median seconds and bytes of each and the median ratio a/b of
# the rounds in RATIO[a,b]. after_run, when set, runs after each run with
# its label.
declare -A SEC BYTES RATIO
after_run=:
pair() {
  local a=$1 b=$2 r
  local -a ratios=()
  for ((r = 0; r < RUNS; r++)); do
    if ((r % 2 == 0)); then
      run1 "$a"; $after_run "$a"; run1 "$b"; $after_run "$b"
    else
      run1 "$b"; $after_run "$b"; run1 "$a"; $after_run "$a"
    fi
    local ta tb
    ta=$(echo ${TIMES[$a]} | awk '{print $NF}')
    tb=$(echo ${TIMES[$b]} | awk '{print $NF}')
    ratios+=("$(awk -v x="$ta" -v y="$tb" 'BEGIN { if (y > 0) printf "%.2f", x / y; else print 0 }')")
  done
  local l
  for l in "$a" "$b"; do
    # shellcheck disable=SC2086
    SEC[$l]=$(median ${TIMES[$l]})
    # shellcheck disable=SC2086
    BYTES[$l]=$(median ${BYTELIST[$l]})
  done
  RATIO[$a,$b]=$(median "${ratios[@]}")
}

# Three-way pairs over one kmcp label (kmps against the ssh peer and against
# plain kmp) share the kmcp runs: rounds of a, b and c in rotating order.
trio() {
  local a=$1 b=$2 c=$3 r
  local -a rab=() rac=() order
  for ((r = 0; r < RUNS; r++)); do
    case $((r % 3)) in
      0) order=("$a" "$b" "$c") ;;
      1) order=("$b" "$c" "$a") ;;
      2) order=("$c" "$a" "$b") ;;
    esac
    local l
    for l in "${order[@]}"; do run1 "$l"; done
    local ta tb tc
    ta=$(echo ${TIMES[$a]} | awk '{print $NF}')
    tb=$(echo ${TIMES[$b]} | awk '{print $NF}')
    tc=$(echo ${TIMES[$c]} | awk '{print $NF}')
    rab+=("$(awk -v x="$ta" -v y="$tb" 'BEGIN { if (y > 0) printf "%.2f", x / y; else print 0 }')")
    rac+=("$(awk -v x="$ta" -v y="$tc" 'BEGIN { if (y > 0) printf "%.2f", x / y; else print 0 }')")
  done
  for l in "$a" "$b" "$c"; do
    # shellcheck disable=SC2086
    SEC[$l]=$(median ${TIMES[$l]})
    # shellcheck disable=SC2086
    BYTES[$l]=$(median ${BYTELIST[$l]})
  done
  RATIO[$a,$b]=$(median "${rab[@]}")
  RATIO[$a,$c]=$(median "${rac[@]}")
}

# label <name> <server> <prepare> <command...>: declares a label for run1.
label() {
  local name=$1
  SRVOF[$name]=$2
  PREPOF[$name]=$3
  shift 3
  declare -g -a "cmd_$name"
  local -n cmd=cmd_$name
  cmd=("$@")
}

kurl() { echo "kmp://bench:$PWD_TEXT@127.0.0.1:$KPORT/$1?pack=lz4"; }
# The daemon's certificate is pinned in the URL, so that the runs neither
# read nor add to the user's known-daemons file.
ksurl() { echo "kmps://bench:$PWD_TEXT@127.0.0.1:$KTLS_PORT/$1?pack=lz4&pin=$CERT_PIN"; }
rurl() { echo "rsync://127.0.0.1:$RPORT/bench/$1"; }
surl() { echo "$(id -un)@127.0.0.1:$1"; }

# ---- Concurrent clients -----------------------------------------------------

# many <n> <up|down> <kmcp|rsync>: n clients at once, each to (from) its own
# directory m<i> on the server; waits for all. Each failure's last line of
# error goes to WORK/many_fail.txt; returns 1 when any client failed.
many() {
  local n=$1 dir=$2 tool=$3 i
  local -a pids=()
  : >"$WORK/many_fail.txt"
  rm -rf "$WORK/many_err"
  mkdir -p "$WORK/many_err" "$local_dst"
  for ((i = 0; i < n; i++)); do
    case $tool/$dir in
      kmcp/up) "$KMCP" mode=cp if="$msrc" of="$(kurl "m$i")" ;;
      rsync/up) rsync -a "$msrc/" "$(rurl "m$i/")" ;;
      kmcp/down) "$KMCP" mode=cp if="$(kurl m)" of="$local_dst/$i" ;;
      rsync/down) rsync -a "$(rurl m/)" "$local_dst/$i/" ;;
    esac >/dev/null 2>"$WORK/many_err/$i" &
    pids+=($!)
  done
  local failed=0
  for ((i = 0; i < n; i++)); do
    if ! wait "${pids[$i]}"; then
      failed=$((failed + 1))
      echo "$(grep -v '^\s' "$WORK/many_err/$i" | tail -1)" >>"$WORK/many_fail.txt"
    fi
  done
  echo "$failed" >"$WORK/many_failed.txt"
  ((failed == 0))
}

# Failed clients of a many-label across its runs: "worst of RUNS" plus the
# most frequent message.
declare -A MANYFAIL
many_note() {
  local l=$1 f
  f=$(cat "$WORK/many_failed.txt")
  ((f > ${MANYFAIL[$l]:-0})) || return 0
  MANYFAIL[$l]=$f
  echo "$l: $f clients failed, e.g.: $(sort "$WORK/many_fail.txt" | uniq -c | sort -rn | head -2 | tr '\n' ';')" >&2
}

what=""
want small && what+="$NFILES files of $FSIZE bytes in $NDIRS dirs; "
{ want big || want tls; } && what+="one file of $BIG_MB MiB; "
want many && what+="$MANY_FILES files per concurrent client ($NCLI up, $MANY_DOWN down); "
echo "fixtures: $what$RUNS paired rounds; bytes on the wire: by $wire" >&2
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores" >&2
want small && make_tree "$src" "$NFILES" "$NDIRS"
{ want big || want tls; } && make_big
want many && make_tree "$msrc" "$MANY_FILES" "$MANY_DIRS"
write_configs
want tls && write_ssh_configs

if want small; then
# Small-file copy to a fresh destination, up and down.
warm "$src"
label k_cp_up kmsd "rm -rf '$kroot/t'" "$KMCP" mode=cp if="$src" of="$(kurl t)"
label r_cp_up rsyncd "rm -rf '$rroot/t'" rsync -a "$src/" "$(rurl t/)"
if base; then
  label b_cp_up kmsd_base "rm -rf '$kroot/t'" "$BASE_KMCP" mode=cp if="$src" of="$(kurl t)"
  trio k_cp_up r_cp_up b_cp_up
else
  pair k_cp_up r_cp_up
fi
rm -rf "$kroot/t" "$rroot/t"
cp -a "$src" "$kroot/t"
cp -a "$src" "$rroot/t"
warm "$kroot/t"
label k_cp_down kmsd "rm -rf '$local_dst'" "$KMCP" mode=cp if="$(kurl t)" of="$local_dst"
label r_cp_down rsyncd "rm -rf '$local_dst'" rsync -a "$(rurl t/)" "$local_dst/"
if base; then
  label b_cp_down kmsd_base "rm -rf '$local_dst'" "$BASE_KMCP" mode=cp if="$(kurl t)" of="$local_dst"
  trio k_cp_down r_cp_down b_cp_down
else
  pair k_cp_down r_cp_down
fi

# Sync with nothing changed: the other side is a finished copy.
rm -rf "$local_dst" && cp -a "$src" "$local_dst"
warm "$src" "$kroot/t" "$local_dst"
label k_sync0_up kmsd ":" "$KMCP" mode=sync if="$src" of="$(kurl t)"
label r_sync0_up rsyncd ":" rsync -a "$src/" "$(rurl t/)"
label k_sync0_down kmsd ":" "$KMCP" mode=sync if="$(kurl t)" of="$local_dst"
label r_sync0_down rsyncd ":" rsync -a "$(rurl t/)" "$local_dst/"
pair k_sync0_up r_sync0_up
pair k_sync0_down r_sync0_down
if base; then
  label b_sync0_up kmsd_base ":" "$BASE_KMCP" mode=sync if="$src" of="$(kurl t)"
  label b_sync0_down kmsd_base ":" "$BASE_KMCP" mode=sync if="$(kurl t)" of="$local_dst"
  pair k_sync0_up b_sync0_up
  pair k_sync0_down b_sync0_down
fi
rm -rf "$kroot/t" "$rroot/t" "$local_dst"
fi

if want big; then
# Big file copy up and down, over kmp and rsync.
warm "$big/file"
label k_big_up kmsd "rm -rf '$kroot/b'" "$KMCP" mode=cp if="$big" of="$(kurl b)"
label r_big_up rsyncd "rm -rf '$rroot/b'" rsync -a --whole-file "$big/" "$(rurl b/)"
pair k_big_up r_big_up

rm -rf "$kroot/b" "$rroot/b"
mkdir -p "$kroot/b" "$rroot/b"
cp -p "$big/file" "$kroot/b/file"
cp -p "$big/file" "$rroot/b/file"
warm "$kroot/b/file" "$rroot/b/file"
label k_big_down kmsd "rm -rf '$local_dst'" "$KMCP" mode=cp if="$(kurl b)" of="$local_dst"
label r_big_down rsyncd "rm -rf '$local_dst'" rsync -a --whole-file "$(rurl b/)" "$local_dst/"
pair k_big_down r_big_down
rm -rf "$local_dst"

# Big file sync after 1% of its blocks changed: the other side starts as
# the old file before every run.
make_changed
warm "$WORK/changed/file" "$big/file"
old_k="rm -rf '$kroot/b'; mkdir -p '$kroot/b'; cp -p '$big/file' '$kroot/b/file'"
old_r="rm -rf '$rroot/b'; mkdir -p '$rroot/b'; cp -p '$big/file' '$rroot/b/file'"
label k_delta_up kmsd "$old_k" "$KMCP" mode=sync if="$WORK/changed" of="$(kurl b)"
label r_delta_up rsyncd "$old_r" rsync -a --no-whole-file "$WORK/changed/" "$(rurl b/)"
pair k_delta_up r_delta_up
new_k="rm -rf '$kroot/b' '$local_dst'; mkdir -p '$kroot/b'; cp -p '$WORK/changed/file' '$kroot/b/file'; mkdir -p '$local_dst'; cp -p '$big/file' '$local_dst/file'"
new_r="rm -rf '$rroot/b' '$local_dst'; mkdir -p '$rroot/b'; cp -p '$WORK/changed/file' '$rroot/b/file'; mkdir -p '$local_dst'; cp -p '$big/file' '$local_dst/file'"
label k_delta_down kmsd "$new_k" "$KMCP" mode=sync if="$(kurl b)" of="$local_dst"
label r_delta_down rsyncd "$new_r" rsync -a --no-whole-file "$(rurl b/)" "$local_dst/"
pair k_delta_down r_delta_down
rm -rf "$kroot/b" "$rroot/b" "$local_dst"
fi

if want tls; then
# Big file copy up and down over kmps, against rsync over ssh and kmcp over
# plain kmp.
warm "$big/file"
label kt_up kmsd "rm -rf '$kroot/b'" "$KMCP" mode=cp if="$big" of="$(kurl b)"
label ks_up kmsd "rm -rf '$kroot/b'" "$KMCP" mode=cp if="$big" of="$(ksurl b)"
label s_up sshd "rm -rf '$sroot/b'" rsync -a --whole-file -e "$SSH_CMD" "$big/" "$(surl "$sroot/b/")"
trio ks_up s_up kt_up

rm -rf "$kroot/b" "$sroot/b"
mkdir -p "$kroot/b" "$sroot/b"
cp -p "$big/file" "$kroot/b/file"
cp -p "$big/file" "$sroot/b/file"
warm "$kroot/b/file" "$sroot/b/file"
label kt_down kmsd "rm -rf '$local_dst'" "$KMCP" mode=cp if="$(kurl b)" of="$local_dst"
label ks_down kmsd "rm -rf '$local_dst'" "$KMCP" mode=cp if="$(ksurl b)" of="$local_dst"
label s_down sshd "rm -rf '$local_dst'" rsync -a --whole-file -e "$SSH_CMD" "$(surl "$sroot/b/")" "$local_dst/"
trio ks_down s_down kt_down
rm -rf "$kroot/b" "$sroot/b" "$local_dst"
fi

if want cmp; then
# Block-compare sync with nothing changed, up and down: every file's data
# is compared. Against rsync's whole-file checksums and kmcp's own sync of
# the same trees (sizes and times only).
for n in $CMP_FILES; do
  ctree=$WORK/cmp-$n
  make_tree "$ctree" "$n" $(( (n + 499) / 500 ))
  rm -rf "$kroot/c" "$rroot/c" "$local_dst"
  cp -a "$ctree" "$kroot/c"
  cp -a "$ctree" "$rroot/c"
  cp -a "$ctree" "$local_dst"
  warm "$ctree" "$kroot/c" "$rroot/c" "$local_dst"
  label "k_cmp${n}_up" kmsd ":" "$KMCP" mode=sync_diff_size_date_hash if="$ctree" of="$(kurl c)"
  label "r_cmp${n}_up" rsyncd ":" rsync -a -c --delete "$ctree/" "$(rurl c/)"
  label "s_cmp${n}_up" kmsd ":" "$KMCP" mode=sync if="$ctree" of="$(kurl c)"
  label "k_cmp${n}_down" kmsd ":" "$KMCP" mode=sync_diff_size_date_hash if="$(kurl c)" of="$local_dst"
  label "r_cmp${n}_down" rsyncd ":" rsync -a -c --delete "$(rurl c/)" "$local_dst/"
  label "s_cmp${n}_down" kmsd ":" "$KMCP" mode=sync if="$(kurl c)" of="$local_dst"
  trio "k_cmp${n}_up" "r_cmp${n}_up" "s_cmp${n}_up"
  trio "k_cmp${n}_down" "r_cmp${n}_down" "s_cmp${n}_down"
  if base; then
    label "b_cmp${n}_up" kmsd_base ":" "$BASE_KMCP" mode=sync_diff_size_date_hash if="$ctree" of="$(kurl c)"
    label "b_cmp${n}_down" kmsd_base ":" "$BASE_KMCP" mode=sync_diff_size_date_hash if="$(kurl c)" of="$local_dst"
    pair "k_cmp${n}_up" "b_cmp${n}_up"
    pair "k_cmp${n}_down" "b_cmp${n}_down"
  fi
done
rm -rf "$kroot/c" "$rroot/c" "$local_dst"
fi

if want many; then
warm "$msrc"
after_run=many_note
for n in $NCLI; do
  label "k_many${n}_up" kmsd "rm -rf '$kroot'/m*" many "$n" up kmcp
  label "r_many${n}_up" rsyncd "rm -rf '$rroot'/m*" many "$n" up rsync
  pair "k_many${n}_up" "r_many${n}_up"
done
rm -rf "$kroot"/m* "$rroot"/m* "$local_dst"
cp -a "$msrc" "$kroot/m"
cp -a "$msrc" "$rroot/m"
warm "$kroot/m" "$rroot/m"
label k_manyd kmsd "rm -rf '$local_dst'" many "$MANY_DOWN" down kmcp
label r_manyd rsyncd "rm -rf '$local_dst'" many "$MANY_DOWN" down rsync
pair k_manyd r_manyd
after_run=:
rm -rf "$kroot"/m* "$rroot"/m* "$local_dst"
fi

# A failed run shows as "failed" next to its time.
secs() { if [[ -n ${FAILED[$1]:-} ]]; then echo "${SEC[$1]} (failed)"; else echo "${SEC[$1]}"; fi; }
mib() { awk -v b="${BYTES[$1]}" 'BEGIN { printf "%.1f", b / 1048576 }'; }

if want small || want big || want tls || want cmp; then
echo
echo "| case | kmcp s | other s | time ratio (median of rounds) | kmcp RSS KiB (client / server) | other RSS KiB (client / server) | kmcp MiB on the wire | other MiB on the wire |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
fi
line() {
  printf '| %s | %s | %s | %s | %s / %s | %s / %s | %s | %s |\n' "$1" "$(secs "$2")" "$(secs "$3")" "${RATIO[$2,$3]}" \
    "${RSS[$2]}" "${SRSS[$2]}" "${RSS[$3]}" "${SRSS[$3]}" "$(mib "$2")" "$(mib "$3")"
}
if want small; then
line "small cp up vs rsync daemon" k_cp_up r_cp_up
line "small cp down vs rsync daemon" k_cp_down r_cp_down
line "small sync unchanged up vs rsync" k_sync0_up r_sync0_up
line "small sync unchanged down vs rsync" k_sync0_down r_sync0_down
if base; then
  line "small cp up vs before" k_cp_up b_cp_up
  line "small cp down vs before" k_cp_down b_cp_down
  line "small sync unchanged up vs before" k_sync0_up b_sync0_up
  line "small sync unchanged down vs before" k_sync0_down b_sync0_down
fi
fi
if want cmp; then
  for n in $CMP_FILES; do
    for dir in up down; do
      line "compare sync $n unchanged $dir vs rsync -c (goal <= 0.50)" "k_cmp${n}_$dir" "r_cmp${n}_$dir"
      line "compare sync $n unchanged $dir vs kmcp sync (goal <= 3.0)" "k_cmp${n}_$dir" "s_cmp${n}_$dir"
      if base; then line "compare sync $n unchanged $dir vs before" "k_cmp${n}_$dir" "b_cmp${n}_$dir"; fi
    done
  done
fi
if want big; then
line "big cp up vs rsync --whole-file" k_big_up r_big_up
line "big cp down vs rsync --whole-file" k_big_down r_big_down
line "big sync 1% up vs rsync --no-whole-file" k_delta_up r_delta_up
line "big sync 1% down vs rsync --no-whole-file" k_delta_down r_delta_down
fi
if want tls; then
line "big cp up, kmps vs rsync over ssh (aes128-gcm)" ks_up s_up
line "big cp down, kmps vs rsync over ssh (aes128-gcm)" ks_down s_down
line "big cp up, kmps vs kmp" ks_up kt_up
line "big cp down, kmps vs kmp" ks_down kt_down
fi
if want many; then
  echo
  echo "| concurrent case | kmcp s | rsync daemon s | time ratio (median of rounds) | kmsd peak RSS KiB | rsync daemon peak RSS KiB (processes summed) | kmcp clients failed (worst run) | rsync clients failed (worst run) | kmcp MiB on the wire | rsync MiB on the wire |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  mline() {
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$(secs "$2")" "$(secs "$3")" "${RATIO[$2,$3]}" \
      "${TRSS[$2]}" "${TRSS[$3]}" "${MANYFAIL[$2]:-0}" "${MANYFAIL[$3]:-0}" "$(mib "$2")" "$(mib "$3")"
  }
  for n in $NCLI; do
    mline "$n concurrent uploads of $MANY_FILES files" "k_many${n}_up" "r_many${n}_up"
  done
  mline "$MANY_DOWN concurrent downloads of $MANY_FILES files" k_manyd r_manyd
fi
