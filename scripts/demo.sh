#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine for kmcp (build tools and libraries),
# builds kmcp and the kmsd daemon, and runs its main job on a sample tree: a sync with a trace of
# every file operation, then the same sync again, which finds nothing to do.
#
#   bash scripts/demo.sh [WORK_DIR]
#
# The sample tree and its backup go to WORK_DIR/data and WORK_DIR/backup.
# WORK_DIR must be new, empty or one this script used before (it leaves a
# .kmcp-demo file there); without it the script makes a fresh directory
# with mktemp under /tmp and says which. Nothing else is removed.
set -euo pipefail
work=${1:-}
if [ -n "$work" ] && [ -e "$work" ] && [ ! -e "$work/.kmcp-demo" ] && [ -n "$(ls -A "$work")" ]; then
  echo "demo.sh: [$work] is neither empty nor a work directory of this script: give a new or empty one" >&2
  exit 1
fi
case "$work" in
  "") ;;
  /*) ;;
  *) work=$PWD/$work ;;
esac
cd "$(dirname "$0")/.."

pkgs=(build-essential cmake ninja-build libgtest-dev liblz4-dev libxxhash-dev libmbedtls-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake --preset default >/dev/null
cmake --build --preset default --target kmcp kmsd_bin >/dev/null
kmcp=$PWD/build/default/src/opt/kmcp/kmcp

if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/kmcp-demo.XXXXXX)
  echo "work directory: $work"
fi
mkdir -p "$work"
touch "$work/.kmcp-demo"
rm -rf "$work/data" "$work/backup"
mkdir -p "$work/data/docs/notes" "$work/data/photos"
printf 'hello\n' >"$work/data/readme.txt"
printf 'first note\n' >"$work/data/docs/notes/a.txt"
head -c 300000 /dev/urandom >"$work/data/photos/big.bin"
ln -s readme.txt "$work/data/link-to-readme"

echo "== kmcp mode=sync if=$work/data of=$work/backup flag=file_ops"
"$kmcp" mode=sync if="$work/data" of="$work/backup" flag=file_ops
echo "== exit status $?; the same sync again (nothing to do):"
"$kmcp" mode=sync if="$work/data" of="$work/backup" flag=file_ops
echo "== exit status $?; source and backup agree:"
diff -r --no-dereference "$work/data" "$work/backup" && echo "identical"
