// Where the running executable lies, reading link targets and finding a
// program on PATH. Results go into caller buffers; 0 / -1 unless said.
#pragma once

#include <stdint.h>

// The path of the running executable: the target of /proc/self/exe, or, when
// that link cannot be read, the process's first argument made absolute
// against the working directory (its directory part resolved by realpath).
// -1 with errno ENAMETOOLONG and out emptied when the link text fills the
// buffer, since it may have been cut. out should hold 4096 bytes.
int os_exe_get_name(char *out, int size);
// The same from other sources than /proc/self; the fallback is reached when
// exe_link cannot be read. Lets tests pose as an unreadable link.
int os_exe_get_name_from(const char *exe_link, const char *cmdline_file, char *out, int size);
// os_exe_get_name cut after its last "/": the result ends in "/".
int os_exe_get_dir(char *out, int size);
// The arguments joined as a command line (each word followed by one blank, a
// word with a blank in double quotes), strictly copied into out. Returns out.
char *os_args_to_cmdline(int argc, char **argv, char *out, int size);

// readlink terminated after the bytes read; at most size - 1 bytes are read.
// The byte count, or -1.
int os_readlink(const char *path, char *buf, int size);
// The link's target; a relative target is joined to the link's own directory
// (kept relative when the link path names no directory).
int os_readlink_abs(const char *link, char *out, int size);

// Finds a program: an absolute name is resolved by realpath; any other name
// is looked for, in order, in the directories of PATH, and the first
// executable candidate is resolved into out. When nothing is found (an
// absolute name that does not exist included), out = name and -1.
// out should hold 4096 bytes.
int os_which(const char *name, char *out, int size);
// Replaces the program word of a command line by the program's path found by
// os_which (double-quoted when it holds a blank, tab or ";") and keeps the
// rest of the line; a line whose program word is absolute is copied as it
// is. A program word in double quotes is looked up without its quotes.
int os_cmdline_resolve(const char *cmdline, char *out, int size);
