// Run counters of the copy engine and what reads them: the statistics
// block, the summary, the progress line and the file-operation trace.
// Counters are atomics (relaxed): any thread adds, readers take a snapshot.
#pragma once

#include "libcdir/cdir_base.h"

// ---- Run counters ------------------------------------------------------------------

typedef std::atomic<uint64_t> cdir_counter_t;

// One item group: plain files, streams and attributes, or ACLs.
typedef struct cdir_stat_group_s {
  cdir_counter_t count;
  cdir_counter_t bytes;
  cdir_counter_t open;
  cdir_counter_t i_fail;
  cdir_counter_t o_fail;
  cdir_counter_t del;
  cdir_counter_t del_fail;
} cdir_stat_group_t;

#define CDIR_GROUP_FILE 0
#define CDIR_GROUP_STREAM 1
#define CDIR_GROUP_ACL 2

typedef struct cdir_stat_s {
  cdir_counter_t enum_dir_count;
  cdir_counter_t o_dir_fail_count;
  cdir_counter_t open_dir_fail_count;
  cdir_counter_t enum_bytes;  // progress line only
  // Entries and bytes of the file lists the run is through with (written,
  // found equal, or failed): how far the progress line says the run is.
  cdir_counter_t done_files;
  cdir_counter_t done_bytes;
  cdir_counter_t total_read;
  cdir_counter_t total_write;
  cdir_stat_group_t group[3];
  cdir_counter_t i_drop_name_too_long_count;
  cdir_counter_t o_drop_name_too_long_count;
  // Written through the source stat_drop_ctx_t (plain pointers) by the one
  // thread that parses the source listing.
  uint64_t o_drop_unsupport_files;
  uint64_t o_drop_unsupport_dirs;
} cdir_stat_t;

// ---- Counting (stats.cpp) ---------------------------------------------------------------
//
// Each adds to the counter of the group the name belongs to (plain file,
// stream or attribute, ACL: by the name's kind when the run lists
// attributes). name_kind 1: path is an escaped listing name, 0: a decoded
// zz path, CDIR_NAME_DIR: a directory's plain path (counted with the
// files; a plain string holds no second part to read). 0, or -1 (logged)
// for a name of no known kind, which is counted with the files: a failure
// always counts. Any thread.
#define CDIR_NAME_DIR 2
int cdir_stat_enum(libcdir_ctx_t *ctx, int name_kind, const char *path);
int cdir_stat_enum_size(libcdir_ctx_t *ctx, int name_kind, const char *path, uint64_t bytes);
int cdir_stat_open(libcdir_ctx_t *ctx, int name_kind, const char *path);
int cdir_stat_i_fail(libcdir_ctx_t *ctx, int name_kind, const char *path);
int cdir_stat_o_fail(libcdir_ctx_t *ctx, int name_kind, const char *path);
// The same three counts for a routine given the settings and the run state
// rather than the context (a copy lane's). Any thread.
int cdir_run_stat_open(const cdir_settings_t *cfg, cdir_run_state_t *run, int name_kind, const char *path);
int cdir_run_stat_i_fail(const cdir_settings_t *cfg, cdir_run_state_t *run, int name_kind, const char *path);
int cdir_run_stat_o_fail(const cdir_settings_t *cfg, cdir_run_state_t *run, int name_kind, const char *path);
int cdir_stat_del(libcdir_ctx_t *ctx, int name_kind, const char *path);
// A removal that failed: a sync's deletion failures, a copy's output
// failures (the entry in the way was to be replaced).
int cdir_stat_del_fail(libcdir_ctx_t *ctx, int name_kind, const char *path);
// Counts the entries of node's file list (those cdir_count_files counted)
// as done, whatever became of each. Any thread.
void cdir_stat_node_done(libcdir_ctx_t *ctx, const cdir_node_t *node);

// ---- Trace and reports (stats.cpp) ----------------------------------------------------

// 1 carry out, 0 do not (dry run). Writes the trace line under file_ops:
// the state's letter, the destination path in the screen form of
// str_escape_screen (one operation, one line), "/" for a directory. Nothing
// is kept of the arguments. Any thread; lines of one file list are written
// in list order by the fan-out (cdir_jobs_run).
int cdir_trace_file_ops(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t *item, int op, const char *src_path,
                        const char *dst_path);
// Writes the reason a file goes (printf form) to the debug log. Any thread.
void cdir_sync_file_reason(libcdir_ctx_t *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes the statistics block to the log (dump) or the end-of-run summary
// to standard error (summary). After the run's threads have ended.
void cdir_dump_stat(libcdir_ctx_t *ctx);
void cdir_print_summary(libcdir_ctx_t *ctx);
// Writes one line at info (to the log alone) saying how the run ended, with
// the exit class eno and the main counts: a log kept at info shows every
// run, one that went through included. After the run's threads have ended.
void cdir_log_run_end(libcdir_ctx_t *ctx, int eno);
// 1 when a failure or drop counter the statistics show is non-zero (names
// too long or unsupported count as well), else 0. Any thread.
int cdir_has_failures(libcdir_ctx_t *ctx);
// colour when standard error is a terminal, else 0 (plain text). Pure.
int cdir_stderr_colour(const libcdir_ctx_t *ctx, int colour);
// The trace letter of a CDIR_STATE_* code; '?' for a code without one. Pure.
char cdir_state_letter(uint32_t state);
// What the progress task works with: the run's settings and run state,
// which it only reads, and the length of the line it drew last, its own.
// cfg and run are set before the task is posted; len is written by the
// timer thread and read by the run's end once the timer's tasks are
// cleared.
typedef struct cdir_progress_s {
  const cdir_settings_t *cfg;
  const cdir_run_state_t *run;
  int len;
} cdir_progress_t;
// 1 when the run draws a progress line: a console run asked for one, on a
// terminal. Settings only, fixed once the run is open.
int cdir_progress_shown(const cdir_settings_t *cfg);
// The progress task of the run's timer (a->arg: its cdir_progress_t):
// redraws the progress line on a terminal while the run is open. 0 always
// (the task stays). Timer thread.
int cdir_stat_timer(pl_timer_cb_arg_t *a);
// At the run's end, with the timer's tasks cleared: a progress line drawn
// during the run is drawn once more with the final counts and ended with a
// line end, so the last thing on the terminal is true; a run that stopped
// early (cancelled, stopped by an error, its walk cut short) blanks it
// instead, since its counts take the lists it cut short as done. Nothing
// when none was drawn. len is 0 after it. The run's thread.
void cdir_progress_end(cdir_progress_t *p);
// Builds the progress line (without its padding) into out (size bytes,
// always terminated); its length. After the carriage return, a copy or sync
// reads "1,234/5,000 files  12.3/40.0 MiB  3.2 MiB/s", then "  N failed"
// and for a sync "  N deleted" once there are any; a listing "5,000 files
// 40.0 MiB  120 dirs"; a single file "12.3/40.0 MiB  3.2 MiB/s". Counts
// done are of the entries listed so far. Any thread.
int cdir_progress_line(const cdir_settings_t *cfg, const cdir_run_state_t *run, char *out, int size);
