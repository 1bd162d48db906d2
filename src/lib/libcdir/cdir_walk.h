// The walk of the copy engine: directory nodes, the work thread that lists
// directories and posts them, the listing readers, and the command-server
// handler that turns each message into a directory's work.
//
// Threads: the work thread ("cdir_work") lists and posts nodes; the command
// server ("cdir_cmder") runs one message at a time and owns the node it was
// given; listing readers ("i_rdir2_work", "o_rdir2_work") fill their maps,
// which the work thread takes from.
#pragma once

#include "libcdir/cdir_base.h"
#include "libcdir/cdir_run.h"
#include "libcdir/cdir_settings.h"
#include "libcdir/cdir_side.h"
#include "libcdir/cdir_stats.h"

// ---- The walk's records -------------------------------------------------------------

// What the work thread ("cdir_work") and the listing readers use of their
// run, and all they are given: the settings (read-only once set-up is done),
// the run state (counters, failures, stop tests), the two side records
// (roots, listers) and the walk record (queue, command server, readers,
// listing buffers). Bound once (cdir_walk_bind) before set-up; what it
// points to outlives the walk.
struct cdir_walk_s;
typedef struct cdir_walk_env_s {
  const cdir_settings_t *cfg;
  cdir_run_state_t *run;
  cdir_side_t *sides;  // [CDIR_SRC], [CDIR_DST]
  struct cdir_walk_s *walk;
} cdir_walk_env_t;

// The walk: the work thread, the command server and its directory queue,
// the listing readers, the progress timer. Made at set-up, stopped at the
// context's end. list_buf[s] and drop[s] belong to whichever thread parses
// side s's listing (its reader, or the work thread).
typedef struct cdir_walk_s {
  // What the work thread and the listing readers are given of the run
  // (cdir_walk_bind): filled once before set-up, read-only afterwards.
  cdir_walk_env_t env;
  os_thread_t *work_thread;  // set-up starts it; the context's end joins it
  cmder_t *cmder;            // made at open; stopped at the context's end
  queue_t *dir_queue;        // made at set-up; its own lock guards its items
  // The recursive listings' readers: started by the work thread (or
  // set-up) before the first listing is read, closed at the context's end
  // once the work thread has ended.
  struct cdir_reader_s *reader[2];
  // Side s's listing handle reports into list_err[s], its own record, never
  // into the caller's: set-up copies a failed open's record into the run's
  // record and clears it; whatever the handle records afterwards, on the
  // thread that holds it, joins the run's record at the context's end, once
  // every thread of the run has ended (source first).
  vperror_t list_err[2];
  pl_timer_t *timer;         // made at open; its tasks run on its thread
  char *list_buf[2];         // made at open; [s]: the parser of side s's listing
  stat_drop_ctx_t drop[2];   // filled at set-up; [s]: as list_buf[s]
  // Hard-link groups whose first name this run writes anew, under the
  // source table's key (hardlink.cpp): their further names must be linked
  // to the new file too. Made with the destination's table, used by the
  // command server only.
  hardlink_tab_t *rewritten;
  uint8_t rewritten_lost;  // the record could not be kept: link every further name again
  // Hard-link groups whose first name was no file on the destination when
  // their further names came (hardlink.cpp): the group's first name as
  // listed, to the further name copied in its place, which the group's
  // other names are linked to. Made when first needed, used by the command
  // server only.
  pl_map_t *stand_ins;
  // Directories made private and not finished yet (pending_dirs.cpp): made
  // at open, guarded by its own lock (set-up for the root, the command
  // server for the rest, the run's end). NULL: nothing is recorded.
  struct cdir_pending_dirs_s *pending;
  // List output (ls); NULL means none. Opened at set-up, written by the
  // command server only, closed at the context's end.
  FILE *olist;
  // The progress task's record (its settings and run state bound with the
  // walk's record): the timer's task writes the length of the line drawn
  // last, the run's end reads it once the timer's tasks are cleared.
  cdir_progress_t progress;
} cdir_walk_t;

// Moves side s's listing record (walk->list_err[s]) into `into` when the
// listing recorded something, and clears it; a record holding nothing
// leaves `into` as it is. into NULL: only cleared. On the one thread that
// writes `into`: set-up (a listing that did not open), or the context's end
// once every thread of the run has ended (work.cpp).
void cdir_walk_take_list_err(cdir_walk_t *walk, int s, vperror_t *into);

// ---- Directory node ---------------------------------------------------------------

typedef struct cdir_node_s {
  char *src_path;  // decoded source directory (owned)
  char *dst_path;  // destination directory (owned), NULL without destination root
  mstat_t *hstat_file;
  mstat_t *hstat_dir;
  os_file_lstat_t attr;  // as the parent listed it; zero for the root
  mstat_t *dst_hstat_file;
  mstat_t *dst_hstat_dir;
  uint8_t dst_exist;
  // The destination directory's owner, mode and times as its parent's
  // destination listing gave them (dst_listed 1), before the run wrote
  // into it; node copies carry them.
  uint8_t dst_listed;
  os_file_lstat_t dst_attr;
  // Non-zero when the source listing of this directory is incomplete (its
  // end status, or a read that stopped early): the listing does not say what
  // the source lacks, so no delete pass may run on it. Node copies carry it.
  int32_t src_list_err;
  // The destination listing's end status; non-zero likewise forbids deletes
  // based on it.
  int32_t dst_list_err;
  pl_map_t *hardlinks;  // file-list handling of a message-3 node only
} cdir_node_t;

// ---- Nodes (node.cpp) -----------------------------------------------------------------
//
// A node and its copies own their paths; the stat arrays are shared by
// reference (mstat_ref_add) where a copy says so, or moved. Every node is
// freed with cdir_node_free by whoever holds it last. Any thread, one owner.

// A node for directory dir (NULL: the roots) with its destination path
// built from the destination root; with_arrays: empty file and directory
// arrays made. tmpl (not taken) gives dst_exist and attr. The node, or NULL
// (no memory); an array that cannot be made ends the process (PL_ASSERT).
cdir_node_t *cdir_node_alloc_imp(const cdir_walk_env_t *env, const char *dir, const cdir_node_t *tmpl, int with_arrays);
cdir_node_t *cdir_node_alloc(const cdir_walk_env_t *env, const char *dir, const cdir_node_t *tmpl);
cdir_node_t *cdir_node_alloc_noarray(const cdir_walk_env_t *env, const char *dir, const cdir_node_t *tmpl);
// Copies for the messages, or NULL (no memory): dup has paths, attributes
// and list errors only; dup_dirs shares the directory array too; dup_attr
// takes its attributes from item; dup_diff shares both sides' arrays
// (dst: the destination node); dup_files moves the file array of node and
// both arrays of dst (when not NULL) into the copy, and shares node's
// directory array (its directories' attribute items go with the files).
cdir_node_t *cdir_node_dup(const cdir_node_t *node);
cdir_node_t *cdir_node_dup_dirs(const cdir_node_t *node);
cdir_node_t *cdir_node_dup_attr(const cdir_node_t *node, const mstat_item_t *item);
cdir_node_t *cdir_node_dup_diff(const cdir_node_t *node, const cdir_node_t *dst);
cdir_node_t *cdir_node_dup_files(cdir_node_t *node, cdir_node_t *dst);
// Frees node with its paths, arrays (a reference each) and hard-link map.
// 0, or -1 for NULL.
int cdir_node_free(cdir_node_t *node);
// cdir_node_free in the form of a queue's release callback (user unused).
void cdir_node_release(void *user, void *node);
// Sorts both arrays of node by name; has_files / has_dirs (each may be
// NULL) set to 1 when the array is not empty.
void cdir_sort_node(cdir_node_t *node, uint8_t *has_files, uint8_t *has_dirs);

// ---- Posting to the command server (walk_post.cpp) ------------------------------------

// A full message queue is waited on in steps of this length, so that a stop
// request ends the wait.
#define CDIR_POST_WAIT_MS 100
// Posts message id with node to the command server, waiting while its
// bounded queue is full (the walk may run only that far ahead of the
// copies). 0 (node taken), or the post's code when it failed or a stop came
// first (node not taken). Work thread.
int cdir_post_wait(const cdir_walk_env_t *env, int id, const char *text, cdir_node_t *node);

// ---- The work thread and the handler (work.cpp) ---------------------------------------

// Thread body of "cdir_work": cdir_worker on arg, the walk's record
// (cdir_walk_env_t). Its result.
int cdir_work_thread(void *arg);
// The walk: lists the roots and every directory below in the walk's order,
// posting each directory's messages. 0 when the walk ended (complete or
// stopped), negative when it was cut (cdir_walk_failed recorded). Work
// thread (tests run it on their own).
int cdir_worker(const cdir_walk_env_t *env);
// The walk of cdir_worker without its last message (CDIR_MSG_FLUSH, which
// ends the copies still under way). Same results. Work thread.
int cdir_worker_walk(const cdir_walk_env_t *env);
// The command server's handler: runs message id for the node in
// pctx->arg (CDIR_MSG_*) by the run's kind. 0 always; failures are counted
// and recorded by the steps. Command-server thread.
int cdir_work_msg_proc(int id, void *data, cmder_proc_ctx_t *pctx);
// Counts the listed files (enumerated count and bytes); in an overwrite
// copy marks each as new. With dir_attrs, files is a subdirectory array and
// only the directories' attribute items count. Command-server thread.
void cdir_count_files(libcdir_ctx_t *ctx, mstat_t *files, int dir_attrs);
// The steps of the messages, one node each; 0, or -1 when a stop or a
// failure cut the step (the failures are logged and counted).
// Sync preparation of a directory on both sides (cdir_sync_prune_dir).
int cdir_diff_list(libcdir_ctx_t *ctx, cdir_node_t *node);
// The node's files, copied or synced (cdir_file_list_run).
int cdir_copy_file_list(libcdir_ctx_t *ctx, cdir_node_t *node);
int cdir_sync_file_list(libcdir_ctx_t *ctx, cdir_node_t *node);
// The subdirectories the destination lacks (cdir_make_new_dirs).
int cdir_new_dirs_list(libcdir_ctx_t *ctx, cdir_node_t *node);
// A directory the walk is done with takes its final attributes
// (cdir_dir_finish); nothing in a dry run.
int cdir_dir_done(libcdir_ctx_t *ctx, cdir_node_t *node);

// ---- Listing readers (rdir_reader.cpp) ----------------------------------------------------
//
// A reader ("i_rdir2_work" / "o_rdir2_work") parses one side's recursive
// listing stream into a locked map of directory results; the work thread
// takes each directory's result from it, waiting on the reader's arrival
// signal (never longer than max_read_timeout).

typedef struct cdir_reader_s cdir_reader_t;

// Lists one directory pair and queues the source node: cdir_dir_ask then
// cdir_dir_take. idir / odir NULL: the roots. tmpl (taken) is the node
// template with the parent's view of the directory. 0 (queued or skipped),
// -1 (failure or stop). Work thread.
int cdir_dir_list(const cdir_walk_env_t *env, const char *idir, const char *odir, cdir_node_t *tmpl);
// cdir_dir_list in two steps, so that the listings of several
// directories can be under way while the first is read: ask requests the
// source and destination listings (a directory whose request fails is
// counted and marked to skip), take reads the source node and queues it.
// Takes must follow asks in the same order. Both 0, or take -1 (failure or
// stop). Work thread.
typedef struct cdir_dir_ask_s {
  const char *idir;
  const char *odir;
  cdir_node_t *tmpl;  // taken by the ask / take pair
  uint8_t skip;
  uint8_t odir_asked;
} cdir_dir_ask_t;
int cdir_dir_ask(const cdir_walk_env_t *env, cdir_dir_ask_t *a);
int cdir_dir_take(const cdir_walk_env_t *env, cdir_dir_ask_t *a);
// Reads one directory's listing from side is_src's enumerator (no reader)
// into a new node; tmpl is taken. The node (owned by the caller), or NULL
// (failure or stop; recorded). Work thread.
cdir_node_t *cdir_dir_read_node(const cdir_walk_env_t *env, int is_src, const char *dir, cdir_node_t *tmpl);
// Takes one directory's result from side is_src's reader; tmpl is taken.
// Node, NULL (failure, stop or timeout), or CDIR_DIR_UNREADABLE (the source
// directory could not be read; counted, skipped). status (may be NULL):
// the listing's end status. Work thread.
cdir_node_t *cdir_dir_get_node(const cdir_walk_env_t *env, int is_src, const char *dir, cdir_node_t *tmpl, int *status);
// The destination node of odir: from its reader or enumerator, or an empty
// node when a dry run did not make the destination root. NULL on failure.
// Work thread.
cdir_node_t *cdir_get_odir_stat(const cdir_walk_env_t *env, const char *odir);
// Makes side is_src's reader and starts its thread (env->walk->reader[] set).
// 0, or -1 (no memory); a thread that cannot start leaves the reader done.
// Set-up.
int cdir_reader_start(const cdir_walk_env_t *env, int is_src);
// Stops the reader's thread (waits up to a second, then cancels it) and
// frees the reader with every result still in its map. NULL is ignored.
// The context's end. 0; -1 when the cancelled thread still runs (logged):
// the reader then stays allocated, and what the thread uses must too.
int cdir_reader_close(cdir_reader_t *r);
#define CDIR_DIR_UNREADABLE ((cdir_node_t *)(intptr_t)-1)
