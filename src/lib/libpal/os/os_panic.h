// Panic handling: one handler for the crash and termination signals, with
// optional core files.
//
// Every signal that reaches os_panic_handler is first offered to
// g_app.panic_proc (0 = dealt with). Then a crash signal (SIGILL, SIGABRT,
// SIGFPE, SIGBUS, SIGSEGV) logs three crit records, calls the crash callback
// and ends the process with status 254, or, with core files enabled, lets the
// kernel write one; SIGINT, SIGQUIT and SIGTERM end it with status 253 once
// start-up finished (ignored before); SIGCHLD reaps children; anything else
// is logged as unprocessed. A failed hard assertion arrives as SIGSEGV.
#pragma once

// Exit statuses of the handler.
#define OS_PANIC_EXIT_CRASH 254
#define OS_PANIC_EXIT_TERM 253

// Installs os_panic_handler for SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT and SIGUSR1 (in that order) with signal()
// semantics. 0.
int os_panic_init(void);
void os_panic_handler(int signo);
// The crash callback run by the crash branch; NULL (the default) for none.
void os_panic_set_proc(void (*proc)(void));
// RLIMIT_CORE unlimited, the core directory kept and the kernel's core
// pattern set to <dir>/%e-%p-%t-%c.core (a failed write is logged and
// tolerated). 0, or -1 when the limit cannot be raised.
int os_panic_init_core_dump(const char *dir);
// The same with the pattern written to pattern_file instead of the kernel's.
int os_panic_init_core_dump_at(const char *dir, const char *pattern_file);
// Root only (-1 otherwise): with a non-empty dir, os_panic_init_core_dump
// and keep at most 10 "*.core" files there. `name` is only logged. 0.
int os_painc_set_dump_dir(const char *dir, const char *name);
// 1 once os_panic_init_core_dump succeeded.
int os_panic_core_enabled(void);
// 1 for SIGINT, SIGQUIT and SIGTERM, else 0.
int os_sig_is_exit(int signo);
