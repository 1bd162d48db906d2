#!/usr/bin/env bash
# Smoke run of the static MIPS programs under qemu-mipsel-static:
#   - kmcp copies and re-syncs a small tree (odd names, a link, files dated
#     1901, 2039 and 2100), the second sync finds nothing, the trees agree;
#   - owner names given to the target's kmcp are looked up by its static C
#     library (/etc/passwd, /etc/group), an unknown one is refused;
#   - the target's kmsd serves a native kmcp, and the target's kmcp reaches a
#     native kmsd by host name (/etc/hosts through the static resolver).
#
#   bash scripts/mipsel-smoke.sh <mipsel build directory> [native build directory]
# The native build defaults to build/default; its half is skipped with a note
# when that build has no kmcp or kmsd.
set -uo pipefail
cd "$(dirname "$0")/.."
bdir=${1:?usage: mipsel-smoke.sh <mipsel build directory> [native build directory]}
ndir=${2:-build/default}
qemu=$(command -v qemu-mipsel-static) || { echo "mipsel smoke: qemu-mipsel-static is not installed"; exit 1; }
kmcp_t=$bdir/src/opt/kmcp/kmcp
kmsd_t=$bdir/src/opt/kmsd/kmsd
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
check() {  # check <what> <command...>: runs it, reports a failure
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    sed 's/^/  /' "$work/out" | head -20
    fail=1
  fi
}
t() { "$qemu" "$@"; }

file "$kmcp_t" "$kmsd_t" | sed 's/, BuildID[^,]*//'
src=$work/src
mkdir -p "$src/sub dir/deep" "$src/\\odd"
printf 'hello\n' >"$src/a.txt"
printf 'tab\tname\n' >"$src/sub dir/t	x"
head -c 300000 /dev/urandom >"$src/sub dir/deep/big.bin"
printf 'b\n' >"$src/\\odd/back\\slash"
ln -s a.txt "$src/link"
for d in '1901-12-13 21:46:40' '2039-01-01' '2100-01-01'; do
  f="$src/dated-${d%% *}"
  printf '%s\n' "$d" >"$f"
  touch -d "$d UTC" "$f"
done

check "kmcp cp" t "$kmcp_t" mode=cp if="$src" of="$work/dst"
check "kmcp sync of changed file" bash -c "printf 'changed\n' >'$src/a.txt' && touch -d '2100-02-01 UTC' '$src/a.txt' &&
  '$qemu' '$kmcp_t' mode=sync if='$src' of='$work/dst'"
check "second sync finds nothing" bash -c "out=\$('$qemu' '$kmcp_t' mode=sync if='$src' of='$work/dst' flag=file_ops) &&
  [ -z \"\$out\" ] || { echo \"\$out\"; false; }"
check "trees agree" diff -r --no-dereference "$src" "$work/dst"
check "times agree" bash -c "cd '$src' && find . -printf '%p %Ts %m\n' | sort >'$work/s' &&
  cd '$work/dst' && find . -printf '%p %Ts %m\n' | sort >'$work/d' && diff '$work/s' '$work/d'"
check "owner names looked up" t "$kmcp_t" mode=cp if="$src" of="$work/dst2" param='user_name=root&group_name=root'
check "unknown owner name refused" bash -c "! '$qemu' '$kmcp_t' mode=cp if='$src' of='$work/dst3' param=user_name=no-such-user-kmcp"

# The remote half needs free loopback ports and the native programs.
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  local i
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
if [[ -x $ndir/src/opt/kmcp/kmcp && -x $ndir/src/opt/kmsd/kmsd ]]; then
  mkdir -p "$work/root"
  p1=$(port)
  # The emulator itself in the background (not through t), so that the
  # process id kept is the daemon's and the clean-up stops it.
  "$qemu" "$kmsd_t" root="$work/root" port="$p1" tls_port=0 >"$work/kmsd-t.log" 2>&1 &
  pids+=($!)
  if wait_port "$p1"; then
    check "target kmsd serves a native kmcp" "$ndir/src/opt/kmcp/kmcp" mode=statfs if="kmp://127.0.0.1:$p1/"
    check "native kmcp copies to the target kmsd" "$ndir/src/opt/kmcp/kmcp" mode=cp if="$src" of="kmp://127.0.0.1:$p1/up"
    check "copy on the target kmsd agrees" diff -r --no-dereference "$src" "$work/root/up"
  else
    echo "FAILED: the target's kmsd did not start"; sed 's/^/  /' "$work/kmsd-t.log" | head; fail=1
  fi
  p2=$(port)
  "$ndir/src/opt/kmsd/kmsd" root="$work/root" port="$p2" tls_port=0 >"$work/kmsd-n.log" 2>&1 &
  pids+=($!)
  if wait_port "$p2"; then
    check "target kmcp reaches a native kmsd by host name" t "$kmcp_t" mode=statfs if="kmp://localhost:$p2/"
    check "target kmcp syncs from a native kmsd" t "$kmcp_t" mode=sync if="kmp://localhost:$p2/up" of="$work/down"
    check "sync from the native kmsd agrees" diff -r --no-dereference "$src" "$work/down"
  else
    echo "FAILED: the native kmsd did not start"; fail=1
  fi
else
  echo "note: $ndir has no native kmcp and kmsd; the remote half of the smoke run is skipped"
fi
exit $fail
