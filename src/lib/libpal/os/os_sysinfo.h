// Questions about the machine: the operating-system text of the banner, the
// distribution, the processor architecture, count and model.
//
// The cached texts are computed on first use and never refreshed; every
// computation gives the same text, so two threads racing on the first call
// both return a complete text.
#pragma once

// uname's sysname, nodename, release, version and machine and an empty sixth
// text, joined by blanks (so the text ends in a blank). -1 when uname fails
// (logged at dbg) or the text does not fit.
int os_get_info(char *out, int size);
// os_get_info trimmed, cached in 256 bytes; "" when uname failed.
const char *os_get_info_str(void);

// DISTRIB_DESCRIPTION of /etc/lsb-release without blanks and quote pairs,
// else /etc/redhat-release trimmed, else "unkown linux"; cached in 64 bytes.
const char *os_get_distro(void);
// The same lookup below root ("" or NULL: the real files), not cached. Returns out.
char *os_get_distro_at(const char *root, char *out, int size);

// uname's machine text, "x86" for i??6; cached in 16 bytes. "unkown" (not
// cached) when uname fails.
const char *os_get_arch(void);
// The architecture name of one machine text into out. Returns out.
char *os_arch_from_machine(const char *machine, char *out, int size);

// Online processors, else configured ones, else 1; never below 1. Cached
// after the first answer the system gives.
int os_get_cpu_count(void);
// Processors the calling thread may run on (its affinity mask, as taskset
// or a container's cpuset leave it), at most os_get_cpu_count(); that count
// when the mask cannot be read. Never below 1. Not cached: asked each call.
int os_get_cpu_usable(void);

// "<model name> [<count> Core]" from /proc/cpuinfo, or "unkown cpu [%u Core]"
// when the file or the line is missing; cached in 256 bytes.
const char *os_get_cpu_info(void);
const char *os_get_cpu_name(void);
// The same text from the cpuinfo file at path, not cached. Returns out.
char *os_get_cpu_info_at(const char *path, unsigned count, char *out, int size);
