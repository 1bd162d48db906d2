#!/usr/bin/env bash
# Prints the program that runs 32-bit x86 test programs on this machine: an
# empty line when the kernel runs them itself, "qemu-i386-static" when it
# refuses them (a kernel built without 32-bit support, or with it switched
# off). KMCP_M32_EMULATOR overrides the probe: a program name forces that
# emulator, "none" forces native runs.
#
# Exit status 0 with the answer; 1 when no 32-bit program can be built at all
# (the multilib compiler is missing), with the reason on stderr.
set -uo pipefail

if [[ -n ${KMCP_M32_EMULATOR:-} ]]; then
  if [[ $KMCP_M32_EMULATOR == none ]]; then echo ""; else echo "$KMCP_M32_EMULATOR"; fi
  exit 0
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'int main(void) { return sizeof(void *) == 4 ? 0 : 1; }\n' >"$dir/probe.c"
if ! "${CC:-cc}" -m32 "$dir/probe.c" -o "$dir/probe" 2>"$dir/cc.log"; then
  echo "m32 probe: cannot build a 32-bit program:" >&2
  cat "$dir/cc.log" >&2
  exit 1
fi
if "$dir/probe" 2>/dev/null; then
  echo ""
else
  echo "qemu-i386-static"
fi
