// Signal hook of the front end: a termination signal cancels the running
// engine through libcdir_stop.
#pragma once

#include "libcdir/libcdir.h"

// The application record's crash callback, installed with the platform's
// signal handlers before any other code of the program runs (a constructor
// beside the program's main). SIGINT, SIGQUIT and SIGTERM stop
// the running context and every daemon connection's network waits
// (kmsd_cli_stop_all), and give 0, which ends that signal's handling; with
// no context published yet the stop is kept for kmcp_set_running, so a
// signal during start-up (a side still connecting) cancels the run instead
// of being lost. Any other
// signal gives -1 (the platform's handling goes on). Runs in signal context
// on any thread.
int kmcp_panic_proc(int sig);

// With on, the first termination signal also turns the console off in the
// default log context: entries cut short by the user's stop are no
// failures to report (the log file keeps their records). Main thread,
// before the run.
void kmcp_quiet_on_stop(bool on);

// Publishes the context the hook stops and stops it at once when a
// termination signal came before (main thread, after a successful open).
void kmcp_set_running(libcdir_ctx_t *ctx);

// Withdraws the published context and returns it; once this returns no
// hook call still uses it, so the caller may close it. Main thread.
libcdir_ctx_t *kmcp_take_running(void);
