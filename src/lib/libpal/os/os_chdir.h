// The chdir lock and the virtual current directory.
//
// The process's current directory is shared by every thread: work that must
// change it (os_realpath_in_dir) holds the chdir lock meanwhile. The virtual
// current directory is a caller-held text in the POSIX path form ending in
// "/", moved by os_chdir_mt without touching the process.
#pragma once

// Creates the chdir lock (mutex_malloc); when it cannot be allocated the lock
// calls do nothing.
void os_chdir_mt_init(void);
// Frees the chdir lock and clears its handle.
void os_chdir_mt_exit(void);
// Resolves `path` as seen from directory `dir` into out (os_realpath: emptied
// when it cannot be resolved), changing into dir and back under the chdir
// lock. When dir cannot be entered, out is returned as the caller passed it.
char *os_realpath_in_dir(const char *path, const char *dir, char *out, int size);
// The new virtual current directory when `dir` is entered from `cwd`: "."
// keeps cwd, ".." gives its parent ("/" stays "/"), anything else is made
// absolute against cwd with "." and ".." resolved. Both texts are normalised
// first. out, or NULL when a text does not fit.
char *realpath_mt(const char *cwd, const char *dir, char *out, int size);
// Moves the virtual current directory held in cwd (size bytes) to dir. A
// regular file moves it to the file's directory; the result ends in "/".
// 0, or -1 with cwd unchanged (a missing target sets status VERR_PATH_NOT_FOUND).
int os_chdir_mt(char *cwd, int size, const char *dir);
// Makes the executable's directory the process's current directory (without
// the chdir lock); chdir's result.
int os_chdir_exe_dir(void);
