// The file operations of the copy engine: the compare rule, entries and
// directories made and finished, file lists, hard links, sync removals,
// list output, single-file runs and the block-compare record. Every change
// to a side goes through that side's back-end table (cdir_side.h).
//
// Threads: the command server ("cdir_cmder") runs the directory steps; the
// copy jobs of a file list run on the copy lanes (cdir_lanes.h); a single-
// file run runs on "file_work". Failures are logged, counted (cdir_stats.h)
// and recorded with cdir_verr_check unless said otherwise.
#pragma once

#include "libcdir/cdir_base.h"
#include "libcdir/cdir_lanes.h"
#include "libcdir/cdir_side.h"

// ---- Block-compare record (sync runs) ---------------------------------------------

typedef struct cdir_sync_rec_s {
  const char *src_path;  // file in progress, not owned
  const char *dst_path;
  uint32_t big_bs;       // blocks per window
  uint64_t win_off;
  uint32_t win_len;
  int src_ret;           // hash results of the window
  int dst_ret;
  char *list_buf;        // block-list buffer, list_size bytes; NULL until the first file synced
  uint32_t list_size;
  uint8_t chain_mode;
  file_chain_t chain;
  vbfile_hash_cfg_t src_cfg;
  vbfile_hash_cfg_t dst_cfg;
  char src_state[CDIR_HASH_STATE_SIZE];
  char dst_state[CDIR_HASH_STATE_SIZE];
  uint32_t src_remote_flags;  // of the side records, for batched chain calls
  uint32_t dst_remote_flags;
  // The run's, for the chain's progress and failure calls.
  const cdir_settings_t *cfg;
  cdir_run_state_t *run;
  // A daemon's copy of the old data the new version starts from, not yet
  // counted against the limit: the daemon makes it at the first step that
  // changes data (a block, the tail, a cut), so an update that changes
  // nothing costs only its block lists.
  uint64_t copy_owed;
  // The lane's two files (source, destination) while one of its files is
  // synced, else NULL: the chain's failure call asks them whether a side's
  // session was started anew under it.
  const vbfile_t *files[2];
  // The lane's count of bytes written for its file (cdir_lane_t
  // file_written) while one of its files is synced, else NULL.
  uint64_t *file_written;
  // The chain's failure call ran for the transfer in progress (a failure
  // the chain finds in a reply calls none: the caller says it then).
  uint8_t chain_said;
} cdir_sync_rec_t;

// ---- Time steps and the clock (time_step.cpp) -----------------------------------------

// 1 when two times (whole seconds and nanoseconds) are the same at step:
// CDIR_TIME_COARSE, closer than CDIR_TIME_SLACK_SEC seconds; otherwise the
// same second and the same multiple of step nanoseconds. Pure.
int cdir_times_equal(int64_t a_sec, uint32_t a_ns, int64_t b_sec, uint32_t b_ns, uint32_t step);
// The step of a side's times: CDIR_TIME_COARSE on a FAT-like file system
// (fs_name as os_fs_type gives it); a second when the side does not carry
// sub-second times (times_ns 0: a daemon that lists whole seconds);
// otherwise the finest power of ten that divides the root's own times
// (root NULL: exact). Pure.
uint32_t cdir_side_time_step(const char *fs_name, const os_stat_t *root, int times_ns);
// side->time_step from its file system, root entry and times_ns. Set-up.
void cdir_side_set_time_step(cdir_side_t *side);
// The step the run compares times at: coarse when either side is, else the
// coarser of the two sides' steps.
uint32_t cdir_time_step(const libcdir_ctx_t *ctx);
// Monotonic milliseconds. Any thread.
uint64_t cdir_now_ms(void);

// ---- Compare (compare.cpp) ------------------------------------------------------------

// Outcome of the compare rule for one pair of items of the same name.
typedef struct cdir_cmp_result_s {
  int copy;        // 1 the source item must go, 0 unchanged
  uint32_t state;  // CDIR_STATE_* to record in both items, 0 for none
} cdir_cmp_result_t;

// Modification times closer than this count as equal where a side keeps
// 2-second times (CDIR_TIME_COARSE).
#define CDIR_TIME_SLACK_SEC 3

// The rule of sub_mode (CDIR_SUB_*) for src against dst, from the items
// alone: only the two diff_size_date sub-modes compare, every other one
// always copies; a hard-link item is unchanged only against a hard link
// with the same first-link path. Modification times compare by
// cdir_times_equal at time_step (cdir_time_step of the run). The items are
// not touched.
cdir_cmp_result_t cdir_cmp_rule(uint32_t sub_mode, const mstat_item_t *src, const mstat_item_t *dst,
                                uint32_t time_step = CDIR_TIME_EXACT);
// Whether sub_mode compares every file present on both sides block by
// block (the sync_diff_size_date_bin, _hash, _rsync and _auto_hash_rsync
// sub-modes). Pure.
bool cdir_block_compare_mode(uint32_t sub_mode);
// 1 when an existing entry (mode, uid, gid as listed or stat'ed) differs from
// want in its permission bits (not for a symbolic link, whose bits mean
// nothing; without may_chown not in the set-ID bits of an entry whose owner
// or group is not the wanted one), or, with may_chown, in owner or group.
// Pure.
int cdir_attr_differs(const os_file_lstat_t *want, uint32_t mode, uint32_t uid, uint32_t gid, int is_link,
                      int may_chown);
// The attributes an entry of the destination should have: the item's, with
// the owner and mode parameters where the run gives them
// (cdir_lstat_take_settings), without set-ID bits where the destination
// drops them.
void cdir_item_want_lstat(const cdir_settings_t *cfg, const mstat_item_t *item, os_file_lstat_t *out);
// The attributes of a new entry made by a run that may not give owners
// (cfg->may_chown 0): the running user's ids, set-ID bits dropped when
// they change. Pure.
void cdir_own_ids_unless_root(const cdir_settings_t *cfg, os_file_lstat_t *st);

// The CDIR_STATE_* code kept in the low bits of an item's flags: set / read.
static inline void cdir_item_set_state(mstat_item_t *it, uint32_t state) {
  it->flags = static_cast<uint16_t>((it->flags & ~MSTAT_ITEM_STATE_MASK) | (state & MSTAT_ITEM_STATE_MASK));
}
static inline uint32_t cdir_item_state(const mstat_item_t *it) { return it->flags & MSTAT_ITEM_STATE_MASK; }

// Compares a listed source item with the destination item of the same
// name among dst_items (sorted by name; NULL or none: the destination lacks
// it) by the run's rule, records the state in both items (and the
// destination size in item) and logs the reason. 1 the item must go, 0
// unchanged. path / dir: where the destination lies, for the reason line.
// Command-server thread.
int cdir_cmp_item(libcdir_ctx_t *ctx, mstat_item_t *item, const char *dir, mstat_item_t *dst_items,
                  uint32_t dst_count);
int cdir_cmp_file(libcdir_ctx_t *ctx, const char *path, mstat_item_t *src, mstat_item_t *dst);

// ---- Owner and mode (owner_mode.cpp) -----------------------------------------------------

// Applies owner (when cfg->may_chown and it differs from cur) and mode, not
// times, to the entry at path itself on side dst. A mode with set-ID bits
// loses them when the owner is not the wanted one; the mode goes on after a
// change of owner, which clears them. 0, or -1 with errno. Any thread.
int cdir_apply_owner_mode(const cdir_settings_t *cfg, cdir_side_t *dst, const char *path, const os_file_lstat_t *want,
                          const struct stat *cur);

// ---- Entries and directories (file_ops.cpp) ----------------------------------------------

// Creates the destination entry of item at path on side dst (file, link,
// directory, attribute item) from its wanted attributes, first removing
// whatever may not be written through (cdir_dst_prepare). 0, or -1 with
// errno; nothing logged or counted. Any thread.
int cdir_create_entry(const cdir_settings_t *cfg, cdir_side_t *dst, mstat_item_t *item, const char *path);
// Reports a failed create of path from errno: logs "o_open", counts the
// output failure, records the code in run. -1 always. Any thread.
int cdir_report_create_failed(const cdir_settings_t *cfg, cdir_run_state_t *run, const char *path);
// cdir_create_entry, reporting a failure (cdir_report_create_failed). 0 / -1.
// Any thread.
int cdir_create_or_fail(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_side_t *dst, mstat_item_t *item,
                        const char *path);
// Makes the destination entry of a directory item: a real directory is made
// private (0700, the running user's) until cdir_dir_finish; a link or an
// attribute item is created as it is. 0, or -1 (logged, counted; an
// existing entry is not recorded as the run's failure). Command-server thread.
int cdir_make_dir_entry(libcdir_ctx_t *ctx, mstat_item_t *item, const char *path);
// A run that copies ACLs gives an entry the source's (none included): this
// removes the access ACL of path on the destination, and a directory's
// default ACL, before the source's go on as attribute items. For an entry
// a daemon made (it keeps what it inherits from its directory's default
// ACL) and a directory that a run listing no destination finds there. An
// empty value removes an ACL, on a daemon as locally. A failure is logged
// (a missing entry, whose copy failed, is not); what stays is the next
// sync's to remove. Command-server thread.
void cdir_acls_reset(libcdir_ctx_t *ctx, const char *path, bool dir);
// A run that copies extended attributes and lists no destination (cp)
// gives a directory it finds there the source's user attributes alone:
// this removes every user.* attribute of the destination directory path
// before the source's go on as attribute items (other name spaces are the
// system's and stay). Nothing to do in other runs. A destination that
// tells no summary (an older daemon) keeps them; a failure is logged and
// counted. Command-server thread.
void cdir_xattrs_reset(libcdir_ctx_t *ctx, const char *path);
// The extended attributes (the ACLs alone with flag=acl) of an entry no
// listing names, the roots' own and a single file's, as each side's
// attribute summary tells them: each value of the source entry src that
// differs goes to dir, the destination entry, and one dir has that src
// lacks goes. A daemon too old to tell a summary (warned) leaves only the
// ACLs known, asked by name: from such a source each is set or removed; on
// such a destination the source's go on and the ACLs it lacks go. A source
// whose summary fails changes nothing. is_dir: the entries are directories
// (they may have a default ACL). 0 (nothing to do in a run without
// attribute items or a dry run), or -1 (reported and counted).
// Command-server thread.
int cdir_copy_entry_attrs(libcdir_ctx_t *ctx, const char *src, const char *dir, bool is_dir);
// The same between the sides in and out, with the run's records: for a
// copy lane's thread (the entry's attributes before its mode).
int cdir_entry_attrs_copy(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_side_t *in, cdir_side_t *out,
                          const char *src, const char *dir, bool is_dir);
// The attributes the destination root ends with, made by the run or not:
// the source root's owner, mode and times, mapped as every directory's are
// (cdir_item_want_lstat). false (want untouched) when the source root is no
// directory. Any thread.
bool cdir_root_want(const libcdir_ctx_t *ctx, os_file_lstat_t *want);
// Before the run writes entries into node's destination directory (by the
// step about to write the first of them; a step with nothing to write
// there does not enter it): the
// side's dir_enter with the owner and mode the directory ends with (see
// cdir_side_ops_t); a directory changed so is recorded as pending (it gets
// its attributes at the run's end if the run stops first). 0 when the
// entries may go on (a missing directory included: they fail by
// themselves), -1 when they must not (recorded; logged and counted once a
// directory: not again by its later steps or those of directories
// beneath it, nor when its destination listing failed for the same
// reason). /
// cdir_dir_leave: the side's dir_leave, once the node's entries are done.
// Command-server thread.
int cdir_dir_enter(libcdir_ctx_t *ctx, cdir_node_t *node);
void cdir_dir_leave(libcdir_ctx_t *ctx, cdir_node_t *node);
// Whether node's done step has nothing to do: a sync's existing directory
// whose entries no step changed, and whose attributes as its parent's
// listing gave them are those it ends with, on a side where a look costs a
// round trip (see cdir_dir_finish). Such a directory needs no entering.
// Command-server thread.
bool cdir_dir_left_as_listed(libcdir_ctx_t *ctx, cdir_node_t *node);
// Gives a destination directory the run has finished with its final owner,
// mode and times (times last): those of node->attr, or, for the root, the
// source root's when this run made the root (a root that was there keeps
// its own). Copy runs apply them whole; sync runs only what differs. Owners
// are set only when ctx->cfg.may_chown. 0, or -1 (logged, counted, recorded).
// Command-server thread.
int cdir_dir_finish(libcdir_ctx_t *ctx, cdir_node_t *node, const char *dir);

// ---- Directories not finished (pending_dirs.cpp) ---------------------------------------------

typedef struct cdir_pending_dirs_s cdir_pending_dirs_t;
// Makes the record (engine open). 0, or -1 without memory.
int cdir_pending_init(libcdir_ctx_t *ctx);
// Records a directory the run made private (or changed when entering it),
// with the attributes it should end with (path copied). Any thread.
void cdir_pending_add(libcdir_ctx_t *ctx, const char *path, const os_file_lstat_t *want);
// The directory-done step reached path: it is no longer pending. true when
// it was. Any thread.
bool cdir_pending_done(libcdir_ctx_t *ctx, const char *path);
// The run could not enter the destination directory path: true the first
// time (the refusal is to be reported), false when path or a directory
// above it is recorded already (the same refusal, met by another step).
// Kept for the run (failures only). Any thread.
bool cdir_pending_refused(libcdir_ctx_t *ctx, const char *path);
// The run failed to make destination directory path (the failure is
// said): recorded for cdir_pending_missing_said. Any thread.
void cdir_pending_unmade(libcdir_ctx_t *ctx, const char *path);
// Destination directory path is missing for a reason already said: it or
// a directory above it could not be made, or a directory above it could
// not be entered (cdir_pending_refused). Its entries then fail with that
// one line, not each with "not found". Any thread.
bool cdir_pending_missing_said(libcdir_ctx_t *ctx, const char *path);
// A step of the run is to create, remove or replace entries of
// destination directory path (whatever becomes of them): its times as
// listed no longer hold. Any thread. /
// cdir_pending_touched: the directory-done step of path: true when a step
// marked it since its last done step (or when a mark could not be kept),
// and forgets the mark. Any thread.
void cdir_pending_touch(libcdir_ctx_t *ctx, const char *path);
bool cdir_pending_touched(libcdir_ctx_t *ctx, const char *path);
// Whether destination directory path is pending or marked by a step
// (cdir_pending_touch), as its done step would find it, without forgetting
// either; true when that is not known. Any thread.
bool cdir_pending_marked(libcdir_ctx_t *ctx, const char *path);
// At the run's end (every thread of the walk idle): each directory still
// pending (and not refused), because the run stopped or failed first,
// takes its wanted owner, mode and times, through the directory entered
// again without following a link (the side's dir_enter, no judgement)
// where the side holds them.
// Failures are logged only.
void cdir_pending_finish_all(libcdir_ctx_t *ctx);
// Frees the record; the context's end.
void cdir_pending_free(libcdir_ctx_t *ctx);

// ---- File lists (file_list.cpp) ---------------------------------------------------------------

// Copies or syncs the files of node: selects what must go (every file in
// an overwrite copy or without a destination listing, else by the compare
// rule), copies plain entries before attribute items on the copy lanes,
// writes their trace lines in list order, then makes the node's hard
// links. 0, or -1 when a stop or no memory cut it. Command-server thread.
int cdir_file_list_run(libcdir_ctx_t *ctx, cdir_node_t *node);
// The same for a local-to-local copy that performs (no dry run), without
// waiting: selects on the calling thread, then hands the copies to the flow
// (cdir_flow_add), whose lists run them, write their trace lines in order
// and make the node's hard links after them. Takes node (freed once its
// list ended). Command-server thread.
void cdir_file_list_hand(libcdir_ctx_t *ctx, cdir_node_t *node);
// cdir_file_list_run for a run that batches small files on a daemon side:
// a node whose list is plain entries alone goes without waiting for its
// batches' last results (cdir_batch_file_list_send), its end (counts) runs
// behind them; any other node drains the pipe first and runs as
// cdir_file_list_run. Takes node (freed once its end ran). Command-server
// thread.
void cdir_file_list_send(libcdir_ctx_t *ctx, cdir_node_t *node);

// ---- Batched small files (file_list_batch.cpp) ---------------------------------------------
//
// A side combination other than ll moves the small files of a node through
// the batch channels (ctx->sides[s].batch): the source's read requests
// (command 1) and / or the destination's write requests (command 3), many
// files per request, requests cut into pieces of at most bs - 1 bytes after
// a line's "\n" and replies matched to items in order. Everything else (big
// files, empty and special files, links, an attributes-only change, a file a
// sync would block-compare, a destination entry that must be cleared first)
// goes through per_file, in list order, so the trace reads as in ll.

// Copies (or traces, in a dry run) items of node the way ll would, through
// per_file for those that do not go in batches. 0, or -1 when a batch
// request could not be sent or answered (max_read_timeout, a malformed
// reply: logged, items without a result counted as failed) or the run
// stops. Command-server thread.
typedef void (*cdir_file_range_t)(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t **items, uint32_t n);
int cdir_rl_file_list(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t **items, uint32_t n, cdir_file_range_t per_file);
int cdir_lr_file_list(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t **items, uint32_t n, cdir_file_range_t per_file);
int cdir_rr_file_list(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t **items, uint32_t n, cdir_file_range_t per_file);
// The same for the plain entries of a node whose list ends with them,
// without waiting for the last results: the requests stay on the run's
// pipe while the next directories' go out, their results are collected
// (traced and counted in list order, failures reported by file) as later
// calls need room or when the pipe is drained. The node and its items must
// stay until then: the caller queues its end with cdir_batch_after. 0, or
// -1 when a request of this call failed so far or the run stops.
// Command-server thread.
int cdir_batch_file_list_send(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t **items, uint32_t n,
                              cdir_file_range_t per_file);
// Runs step(ctx, arg, failed) once every batch on the pipe was collected:
// at once when none is, else queued behind them (failed: 1 when a request
// of the latest call before it failed). Command-server thread.
void cdir_batch_after(libcdir_ctx_t *ctx, cdir_flow_end_t step, void *arg);
// A directory step whose request rides the pipe of an upload: request(ctx,
// arg) sends it on the destination's channel once every entry ahead of it
// went out (0, or -1: not sent, logged), end(ctx, arg, state) runs once
// every entry ahead of it was collected, with state 0: its results are the
// next on the channel; 1: it was not sent; 2: its results were lost with
// the channel's session (the step sends it again). The request may go
// within this call or a later one of the pipe. 0 when queued (end owns arg
// from then, and runs even when the run stops), -1 when this run has no such
// pipe (nothing done: the caller drains and runs the step itself).
// Command-server thread.
int cdir_batch_request(libcdir_ctx_t *ctx, int (*request)(libcdir_ctx_t *ctx, void *arg), cdir_flow_end_t end,
                       void *arg);
// 1 when the pipe holds batches or steps not yet run, else 0.
int cdir_batch_busy(const libcdir_ctx_t *ctx);
// Collects every batch on the pipe and runs the steps queued behind them:
// before anything else uses a batch channel, and at the end of the walk or
// a stop. Command-server thread.
void cdir_batch_drain(libcdir_ctx_t *ctx);
// Drains and frees the pipe; the context's end, before the readers go.
void cdir_batch_pipe_free(libcdir_ctx_t *ctx);
// Logs why a batch request for path could not be sent on h (a daemon lost
// for good is the run's lost-daemon line and class). Command-server thread.
void cdir_batch_send_failed(libcdir_ctx_t *ctx, vmfile_t *h, const char *path);
// Sends text (len bytes, lines ended by "\n") with send in pieces of at most
// limit bytes, each cut after its last "\n". The number of lines sent, or
// -1 (a send failed, a line longer than limit, no memory; logged).
int cdir_batch_send(libcdir_ctx_t *ctx, vmfile_t *h, int (*send)(vmfile_t *, const char *, const char *),
                    const char *path, const char *text, uint32_t len, uint32_t limit);
// Collects count status codes ("%d\t" each) of the request shown as name
// from h into codes. The number of codes received: count, or fewer when
// the channel lost its session midway and goes on on a new one (the lines
// after them are to be sent again); -1 (no reply within max_read_timeout,
// a reply that is no code list or holds more codes than lines; logged,
// recorded). codes[] past the ones received stay as they were, except
// after a refusal of the whole request: each then holds the refusal's code.
// Command-server thread.
int cdir_batch_codes(libcdir_ctx_t *ctx, vmfile_t *h, const char *name, int32_t *codes, uint32_t count);
// 1 when the item's name may be joined to a directory (rdir_name_is_safe),
// else 0 with an error line naming dir and the name; the caller counts it.
int cdir_batch_name_ok(const char *dir, const char *ename);

// ---- Hard links (hardlink.cpp) ----------------------------------------------------------------

// Moves the further links of the node's files out of its file array into
// its hard-link map, so that they go as links. 0 always. Command-server thread.
int cdir_hardlink_split(libcdir_ctx_t *ctx, cdir_node_t *node);
// Adds item (a further link) to the node's hard-link map (the map keeps a
// copy of the name and points at item's link). 0, or -1 (no memory).
int cdir_hardlink_add(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t *item);
// Makes every link of the node's map on the destination (in name order,
// each traced and replacing what stood there), then frees the map. A
// group whose first name is no file on the destination (missing, or a
// directory that still held entries stayed there) goes to its next name:
// that one is copied from the source and the group's later names are
// linked to it, in this node and later ones. 0 always; failures are
// logged and counted. Command-server thread.
int cdir_hardlink_make_all(libcdir_ctx_t *ctx, cdir_node_t *node);
// Notes that item (a source file selected to go) is written anew on the
// destination: when it is the first name of a hard-link group, the group's
// further names must then be linked to the new file. Command-server thread.
void cdir_hardlink_note_written(libcdir_ctx_t *ctx, const mstat_item_t *item);
// 1 when the first name of item's group (item a further link) was noted
// as written anew by this run, so item must be linked again though it
// compares equal; also 1 when the run lost that record (memory). Else 0.
// Command-server thread, for nodes taken after the first name's node.
int cdir_hardlink_first_written(const libcdir_ctx_t *ctx, const mstat_item_t *item);
// Frees a node's hard-link map (and its keys); called by the node release.
void cdir_hardlink_map_free(cdir_node_t *node);

// ---- Directory passes (dir_ops.cpp) -------------------------------------------------------------

// Makes (traced) the subdirectories of node the destination lacks, each
// private until cdir_dir_finish. 0 always; failures logged and counted.
// Command-server thread.
int cdir_make_new_dirs(libcdir_ctx_t *ctx, cdir_node_t *node);
// Sync preparation of a directory present on both sides: removes (traced)
// the destination subdirectories and files the source lacks, then makes the
// subdirectories the destination lacks. Nothing is removed when either
// listing is incomplete. 0, or -1 on a stop. Command-server thread.
int cdir_sync_prune_dir(libcdir_ctx_t *ctx, cdir_node_t *node);
// Whether the sync preparation of node would do and say nothing: both
// listings complete, no entry to remove or make. Pure but for reading the
// stop flag. Command-server thread.
bool cdir_sync_prune_idle(libcdir_ctx_t *ctx, cdir_node_t *node);
// The same two steps without waiting for their outcomes where the next
// steps need none: the request rides the batch pipe of an upload
// (cdir_batch_request) and its lines are reported, in order, when it is
// collected. New directories ride it when the destination did not exist
// as the run began (nothing stands in it the run did not make, so no line
// can need the entry way before files go below its name), a sync's
// pruning always (it removes only what the source lacks); neither where
// the ACLs of what they make must be reset before files are made there.
// Elsewhere the pipe is drained and the step runs at once. Takes node
// (freed once the step is done). Command-server thread.
void cdir_make_new_dirs_send(libcdir_ctx_t *ctx, cdir_node_t *node);
void cdir_sync_prune_send(libcdir_ctx_t *ctx, cdir_node_t *node);

// ---- List output and single-file runs (list_out.cpp) ----------------------------------------

// Writes the listing line of item of node to the list output (when there is
// one): the path in screen form, a link's target, an attribute's kind. 0
// always; a path that does not fit is logged and skipped. Command-server thread.
int cdir_ls_write_item(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t *item);
// The lines of the node's files / of the attribute items of its
// directories. 0 always. Command-server thread.
int cdir_ls_files(libcdir_ctx_t *ctx, cdir_node_t *node);
int cdir_ls_extra(libcdir_ctx_t *ctx, cdir_node_t *node);
// The line of directory dir ("dir/"). 0 always.
int cdir_ls_dir_line(libcdir_ctx_t *ctx, const char *dir);
// Prints the source side's file-system report to standard output. 0 always.
int cdir_statfs_print(libcdir_ctx_t *ctx);
// Thread body of "file_work": the copy or sync of a single-file run. 0, or
// -1 (failure logged and recorded).
int cdir_file_thread(void *ctx);

// ---- Block-compare record (block_sync.cpp) ------------------------------------------------------

// Makes ctx->copy.sync (engine open, sync runs; its buffers come with the
// first file synced block by block): 0, or -1 (no memory) / frees it with
// its chain. Set-up and the context's end.
int cdir_sync_rec_init(libcdir_ctx_t *ctx);
void cdir_sync_rec_exit(libcdir_ctx_t *ctx);

// ---- Listing items (stat_item.cpp) ------------------------------------------------------------

// qsort / bsearch comparators of mstat_item_t: by name (strcmp), a name key
// against an item, by size then name. Pure.
int cdir_rstat_cmp_name(const void *a, const void *b);
int cdir_rstat_cmp_key_name(const void *key, const void *item);
int cdir_rstat_cmp_size(const void *a, const void *b);
// The attributes of a listed item (link: the item's escaped link, not
// copied). Pure.
void cdir_rstat_to_lstat(const mstat_item_t *item, os_file_lstat_t *out);
// The owner and mode parameters where the run gives them, put in st (whose
// type says which mode applies; a symbolic link takes no mode): the owner
// and group ids with need_posix_id, file_mode or dir_mode with
// need_posix_mode or use_file_mode or use_dir_mode. The one place every path that writes or
// judges an entry's attributes takes them from: a whole copy, a batch
// line, a block update, an attribute-only change, a directory's end, a
// link. Pure.
void cdir_lstat_take_settings(const cdir_settings_t *cfg, os_file_lstat_t *st);
// cdir_rstat_to_lstat with cdir_lstat_take_settings: what an entry written
// to the destination (made, replaced or updated) is given. 0 always.
int cdir_rstat_to_new_lstat(const cdir_settings_t *cfg, const mstat_item_t *item, os_file_lstat_t *out);
// An item from a directory entry (name and link point into e). Pure.
void cdir_dirent_to_rstat(os_dirent_t *e, uint32_t type_word, mstat_item_t *out);
// A zz path in the form shown in messages: the path, a stream's path with
// its name appended, an ACL's path with ":$ACL", an extended attribute's
// path alone. out: CDIR_PATH_SIZE bytes; returned. Pure but for a log line.
char *cdir_pathzz_real(const cdir_settings_t *cfg, const char *path, char *out);
// What a failure line adds after an extended attribute's path (which the
// display form shows alone): " attribute [NAME]" for the decoded zz path of
// an extended-attribute item (ending in its two NULs), "" for any other
// path of that form. out: CDIR_ATTR_NOTE_SIZE bytes; returned. Pure.
#define CDIR_ATTR_NOTE_SIZE (CDIR_PATH_SIZE + 16)
const char *cdir_pathzz_attr_note(const char *path, char *out);
// 1 when the source listing carries attribute items (alt_stream, xattr, acl).
int cdir_has_attr_items(const cdir_settings_t *cfg);
// The length of the entry's own name at the head of the escaped zz name
// (before its first "\\0" mark), to show the name without its list marks:
// "name=[%.*s]", cdir_ename_len(n), n. 0 for NULL. Pure.
int cdir_ename_len(const char *zz_name);
// 1 when the escaped zz name names an attribute (it has a kind part). Pure.
int cdir_name_is_attr(const char *zz_name);
// 1 when an item of a subdirectory listing is one of a directory's
// attributes rather than a directory (the listing gives those the file
// type). Pure.
static inline int cdir_item_is_dir_attr(const mstat_item_t *it) {
  return it->type == OS_FILE_TYPE_REG || cdir_name_is_attr(it->name);
}
// out = dir joined with the escaped zz name fully decoded (one slash between
// them, whatever slashes dir ends or the name starts with): the entry name,
// and for an attribute item its kind and attribute name, NUL-separated and
// closed by two NULs, as the file layer opens it. out is "" (logged by the
// caller) when the result does not fit size bytes or the name is empty.
char *cdir_path_build_zz(char *out, uint32_t size, const char *dir, const char *ename);
