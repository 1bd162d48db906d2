#!/usr/bin/env bash
# Puts the 32-bit little-endian MIPS archives and headers of LZ4, xxHash and
# Mbed TLS into build/mipsel-sysroot, for the cross build (preset mipsel).
#
# A multiarch install of the :mipsel packages fails whenever the host's libc
# is newer than the one the mipsel archive carries (updates reach amd64 and
# i386 first), so the -dev packages are downloaded and unpacked instead:
# only their static archives and headers are used. Needs the mipsel
# architecture known to apt (this script adds it and updates once).
# Prints the sysroot's path; exit 1 when the packages cannot be fetched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD/build/mipsel-sysroot
pkgs=(liblz4-dev libxxhash-dev libmbedtls-dev)
stamp=$root/.done
if [[ -f $stamp ]]; then
  echo "$root"
  exit 0
fi
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  dpkg --add-architecture mipsel
  apt-get update -qq >&2
fi
tmp=$(mktemp -d)
chmod 755 "$tmp"  # apt fetches as its own user
trap 'rm -rf "$tmp"' EXIT
fetch() { (cd "$tmp" && apt-get download "${pkgs[@]/%/:mipsel}" >&2 2>&1); }
if ! fetch; then
  # Package lists without mipsel entries yet (a machine that had the
  # architecture added by hand): update once and try again.
  apt-get update -qq >&2
  fetch || { echo "cannot download ${pkgs[*]} for mipsel" >&2; exit 1; }
fi
rm -rf "$root"
mkdir -p "$root"
for deb in "$tmp"/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
touch "$stamp"
echo "$root"
