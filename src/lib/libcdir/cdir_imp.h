// Shared internal state of the copy engine (see cdir_base.h, cdir_side.h).
#pragma once

#include "libcdir/cdir_base.h"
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
  char *list_buf;        // block-list buffer, big_bs * 256 bytes
  uint32_t list_size;
  uint8_t chain_mode;
  file_chain_t chain;
  vbfile_hash_cfg_t src_cfg;
  vbfile_hash_cfg_t dst_cfg;
  char src_state[CDIR_HASH_STATE_SIZE];
  char dst_state[CDIR_HASH_STATE_SIZE];
  uint32_t src_remote_flags;  // of the side records, for batched chain calls
  uint32_t dst_remote_flags;
} cdir_sync_rec_t;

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

// ---- Directory node ---------------------------------------------------------------

typedef struct rdir_stat_s {
  char *src_path;  // decoded source directory (owned)
  char *dst_path;  // destination directory (owned), NULL without destination root
  mstat_t *hstat_file;
  mstat_t *hstat_dir;
  os_file_lstat_t attr;  // as the parent listed it; zero for the root
  mstat_t *dst_hstat_file;
  mstat_t *dst_hstat_dir;
  uint8_t dst_exist;
  // Non-zero when the source listing of this directory is incomplete (its
  // end status, or a read that stopped early): the listing does not say what
  // the source lacks, so no delete pass may run on it. Node copies carry it.
  int32_t src_list_err;
  // The destination listing's end status; non-zero likewise forbids deletes
  // based on it.
  int32_t dst_list_err;
  pl_map_t *hardlinks;  // file-list handling of a message-3 node only
} rdir_stat_t;

// ---- Copy lanes and fan-out ------------------------------------------------------
//
// A lane is what one copy needs of its own: a file-data object per side,
// two data buffers of bs bytes and a rate limiter. Lane 0 is the context's
// own objects (the ones the serial path uses); lanes 1.. exist only when the
// run may copy in parallel (local destination, no block-compare sync).

typedef struct cdir_lane_s {
  vbfile_t *vb[2];  // CDIR_SRC, CDIR_DST
  char *buf[2];
  speed_limit_t limit;
  uint32_t index;
} cdir_lane_t;

// A job of a fan-out: index is the job's position in the list; lane is the
// lane it runs on (never shared with a running job). Its result is handed
// to done in index order.
typedef int (*cdir_job_proc_t)(libcdir_ctx_t *ctx, cdir_lane_t *lane, void *arg, uint32_t index);
// Runs on the caller's thread, in index order 0..count-1, each as soon as its
// job and every earlier one has finished.
typedef void (*cdir_job_done_t)(libcdir_ctx_t *ctx, void *arg, uint32_t index, int result);

// ---- Engine context -----------------------------------------------------------------

struct libcdir_ctx_s {
  // 1. Run settings.
  uint32_t kind;
  uint32_t i_rdir_flags;
  uint32_t flags;
  uint32_t console;
  uint32_t sub_mode;
  int side;            // CDIR_SIDE_*
  uint8_t is_file;     // the source is not a directory
  int sync_cal_timeout;  // ms
  int max_read_timeout;  // ms
  // 2.
  uint8_t need_dst_list;
  uint8_t del_flag;
  // 3.
  vperror_t *errp;
  // 4. List output (ls); NULL means none.
  FILE *olist;
  // 5.
  std::atomic<int32_t> result;    // class, 0 while none recorded
  std::atomic<int32_t> last_verr;
  // 6.
  uint8_t need_posix_id;
  uint8_t need_posix_mode;
  uint8_t is_posix_2_win;
  // 7.
  char *user_name;
  char *group_name;
  int32_t default_uid;
  int32_t default_gid;
  uint32_t file_mode;
  uint32_t dir_mode;
  // 8.
  cdir_url_info_t url[2];
  // 9.
  cdir_sync_rec_t *sync;
  int sync_bs;
  int sync_win;  // sync_bs * sync_big_bs
  int sync_big_bs;
  // 10.
  uint64_t start_ms;
  // 11.
  cdir_stat_t stat;
  // 12.
  int half_bs;
  int bs;
  char *list_buf[2];
  char *data_buf[2];
  char *rr_buf;
  // 13.
  int progress_len;
  speed_limit_t limit;
  uint64_t max_rate;
  // 14.
  stat_drop_ctx_t drop[2];
  // 15.
  std::atomic<int> opened;
  std::atomic<int> err_stop;
  std::atomic<int> user_stop;
  // 16.
  vrdir_t *vrdir[2];
  vmfile_t *vmfile[2];
  vbfile_t *vbfile[2];
  os_thread_t *work_thread;
  cmder_t *cmder;
  queue_t *dir_queue;
  struct rdir2_reader_s *reader[2];
  thread_pool_t *pool;
  pl_timer_t *timer;
  // 17.
  mstat_pool_conf_t mstat_conf;

  // Additions of this implementation.
  libcdir_param_t *param;
  // Set when the walk ended before it was complete without a stop request
  // (a listing could not be read); wait turns it into a failure.
  std::atomic<int> walk_failed;
  // The source root could not be listed at all.
  std::atomic<int> root_failed;
  // Parallel copies: the lane threads and their lanes (lane 0 is the
  // context's own objects). lane_count is 1 when copies run serially.
  struct cdir_lane_threads_s *lane_threads;
  cdir_lane_t *lanes;
  uint32_t lane_count;
  // Lanes the run may use; they are made by the first fan-out of two or
  // more jobs (a run that copies nothing never starts their threads).
  uint32_t lane_want;
  // The progress line is drawn on this stream (stderr).
  FILE *progress_fp;
  // Standard error is a terminal: only then is the progress line drawn and
  // are its lines coloured. Set at open.
  uint8_t stderr_tty;

  // ---- engine-ops additions (file operations, lists, block sync) ----
  // Fields below this line belong to the file-operation side of the engine.
  // The run may give entries any owner (it runs as root): owners are
  // compared and set. Set once at side set-up.
  uint8_t may_chown;
  // The destination root did not exist when the run began: the run makes it
  // and gives it the source root's attributes at the end.
  uint8_t dst_root_made;
  // ---- end of engine-ops additions ----
};

// ====================================================================================
// engine.cpp: life cycle, stop test, failure recording
// ====================================================================================

// Records a failure: class and code stored, classes -4, -5, -6, -8 raise the
// error stop. Any thread.
void cdir_verr_check(libcdir_ctx_t *ctx, int verr);
// 1 when the run must end (error stop or user stop), else 0. Any thread.
int cdir_need_exit(libcdir_ctx_t *ctx);
// Text of an error class (-1..-8), "" for others.
const char *libcdir_eno_2_str(int eno);
// Monotonic milliseconds.
uint64_t cdir_now_ms(void);
// Marks the walk as ended early (not by a stop); root set when the source
// root itself could not be listed.
void cdir_walk_failed(libcdir_ctx_t *ctx, int root);
// Closes everything a (partly) opened context holds and frees it.
void cdir_ctx_free(libcdir_ctx_t *ctx);

// ====================================================================================
// side.cpp: side set-up and start per mode
// ====================================================================================

int libcdir_init_env(libcdir_ctx_t *ctx, libcdir_param_t *param);
void cdir_init_posix_flag(libcdir_ctx_t *ctx);
int dir_cp_sync_init(libcdir_ctx_t *ctx, libcdir_param_t *param);
// Refuses a run whose source and destination overlap: equal roots, one
// inside the other, or a single file copied onto itself or one of its hard
// links. 0, or -1 with errp set (VERR_INVALID_PARAM) and the reason logged.
int cdir_check_overlap(libcdir_ctx_t *ctx);

// ====================================================================================
// stat_item.cpp: comparators, conversions, stream paths
// ====================================================================================

int cdir_rstat_cmp_name(const void *a, const void *b);
int cdir_rstat_cmp_key_name(const void *key, const void *item);
int cdir_rstat_cmp_size(const void *a, const void *b);
void cdir_rstat_to_lstat(const mstat_item_t *item, os_file_lstat_t *out);
int cdir_rstat_to_new_lstat(libcdir_ctx_t *ctx, const mstat_item_t *item, os_file_lstat_t *out);
void cdir_dirent_to_rstat(os_dirent_t *e, uint32_t type_word, mstat_item_t *out);
char *cdir_pathzz_real(libcdir_ctx_t *ctx, const char *path, char *out);
// 1 when the source listing carries attribute items (alt_stream, xattr, acl).
int cdir_has_attr_items(const libcdir_ctx_t *ctx);

// ====================================================================================
// stats.cpp: counters, statistics, progress line, file-operation trace
// ====================================================================================

int cdir_stat_enum(libcdir_ctx_t *ctx, int name_kind, const char *path);
int cdir_stat_enum_size(libcdir_ctx_t *ctx, int name_kind, const char *path, uint64_t bytes);
int cdir_stat_open(libcdir_ctx_t *ctx, int name_kind, const char *path);
int cdir_stat_i_fail(libcdir_ctx_t *ctx, int name_kind, const char *path);
int cdir_stat_o_fail(libcdir_ctx_t *ctx, int name_kind, const char *path);
int cdir_stat_del(libcdir_ctx_t *ctx, int name_kind, const char *path);
int cdir_stat_del_fail(libcdir_ctx_t *ctx, int name_kind, const char *path);
// 1 carry out, 0 do not (dry run). Writes the trace line under file_ops:
// the state's letter, the destination path in the screen form of
// str_escape_screen (one operation, one line), "/" for a directory.
int cdir_trace_file_ops(libcdir_ctx_t *ctx, rdir_stat_t *node, mstat_item_t *item, int op, const char *src_path,
                        const char *dst_path);
void cdir_sync_file_reason(libcdir_ctx_t *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void libcdir_dump_stat(libcdir_ctx_t *ctx);
void cdir_print_summary(libcdir_ctx_t *ctx);
// 1 when a failure or drop counter the statistics show is non-zero (names
// too long or unsupported count as well), else 0.
int cdir_has_failures(libcdir_ctx_t *ctx);
// colour when standard error is a terminal, else 0 (plain text).
int cdir_stderr_colour(const libcdir_ctx_t *ctx, int colour);
// The trace letter of a CDIR_STATE_* code; '?' for a code without one.
char cdir_state_letter(uint32_t state);
int cdir_stat_timer(pl_timer_cb_arg_t *a);
// Builds the progress line (without its padding) into out; its length.
int cdir_progress_line(libcdir_ctx_t *ctx, char *out, int size);

// ====================================================================================
// node.cpp: directory nodes
// ====================================================================================

rdir_stat_t *rdir_stat_alloc_imp(libcdir_ctx_t *ctx, const char *dir, const rdir_stat_t *tmpl, int with_arrays);
rdir_stat_t *rdir_stat_alloc(libcdir_ctx_t *ctx, const char *dir, const rdir_stat_t *tmpl);
rdir_stat_t *rdir_stat_alloc_noarray(libcdir_ctx_t *ctx, const char *dir, const rdir_stat_t *tmpl);
rdir_stat_t *rdir_stat_dup(const rdir_stat_t *node);
rdir_stat_t *rdir_stat_dup_dirs(const rdir_stat_t *node);
rdir_stat_t *rdir_stat_dup_attr(const rdir_stat_t *node, const mstat_item_t *item);
rdir_stat_t *rdir_stat_dup_diff(const rdir_stat_t *node, const rdir_stat_t *dst);
rdir_stat_t *rdir_stat_dup_files(rdir_stat_t *node, rdir_stat_t *dst);
int rdir_stat_free(rdir_stat_t *node);
void rdir_stat_release(void *user, void *node);
void cdir_sort_node(rdir_stat_t *node, uint8_t *has_files, uint8_t *has_dirs);

// ====================================================================================
// work.cpp: the work thread and the message handler
// ====================================================================================

int cdir_work_thread(void *ctx);
// Posts message id with node to the command server, waiting while its
// bounded queue is full (the walk may run only that far ahead of the
// copies). 0 (node taken), or the post's code when it failed or a stop came
// first (node not taken). Work thread.
int cdir_post_wait(libcdir_ctx_t *ctx, int id, const char *text, rdir_stat_t *node);
int cdir_worker(libcdir_ctx_t *ctx);
int cdir_work_msg_proc(int id, void *data, cmder_proc_ctx_t *pctx);
void cdir_count_files(libcdir_ctx_t *ctx, mstat_t *files);
int cdir_diff_list(libcdir_ctx_t *ctx, rdir_stat_t *node);
int cdir_copy_file_list(libcdir_ctx_t *ctx, rdir_stat_t *node);
int cdir_sync_file_list(libcdir_ctx_t *ctx, rdir_stat_t *node);
int cdir_new_dirs_list(libcdir_ctx_t *ctx, rdir_stat_t *node);
int cdir_dir_done(libcdir_ctx_t *ctx, rdir_stat_t *node);

// ====================================================================================
// jobs.cpp: fan-out of one file list's copies to the copy lanes
// ====================================================================================

// Runs proc for index 0..count-1, on the copy lanes when there are several,
// else serially on lane 0 of the calling thread; done gets each result in
// index order on the calling thread. A true stop test leaves the jobs not
// yet started unrun (done still gets them, with result -1). Returns the
// number of jobs whose result was negative. Called from the command-server
// thread only.
int cdir_jobs_run(libcdir_ctx_t *ctx, uint32_t count, cdir_job_proc_t proc, cdir_job_done_t done, void *arg);
// Makes the copy lanes (n - 1 pairs of lane objects beside lane 0) and one
// thread per lane ("cdir_copy"). 0 / -1. cdir_jobs_run calls it with
// lane_want on its first fan-out.
int cdir_lanes_init(libcdir_ctx_t *ctx, uint32_t n);
void cdir_lanes_exit(libcdir_ctx_t *ctx);

// ====================================================================================
// rdir_reader.cpp: listing readers
// ====================================================================================

typedef struct rdir2_reader_s rdir2_reader_t;

int rdir_get_idir_list(libcdir_ctx_t *ctx, const char *idir, const char *odir, rdir_stat_t *tmpl);
// rdir_get_idir_list in two steps, so that the listings of several
// directories can be under way while the first is read: ask requests the
// source and destination listings (a directory whose request fails is
// counted and marked to skip), take reads the source node and queues it.
// Takes must follow asks in the same order.
typedef struct cdir_dir_ask_s {
  const char *idir;
  const char *odir;
  rdir_stat_t *tmpl;
  uint8_t skip;
  uint8_t odir_asked;
} cdir_dir_ask_t;
int rdir_ask_dir(libcdir_ctx_t *ctx, cdir_dir_ask_t *a);
int rdir_take_dir(libcdir_ctx_t *ctx, cdir_dir_ask_t *a);
rdir_stat_t *rdir_read_stat(libcdir_ctx_t *ctx, int is_src, const char *dir, rdir_stat_t *tmpl);
// Node, NULL (failure), or CDIR_DIR_UNREADABLE (the source directory could
// not be read; skipped).
rdir_stat_t *rdir2_get_dir_stat(libcdir_ctx_t *ctx, int is_src, const char *dir, rdir_stat_t *tmpl, int *status);
rdir_stat_t *cdir_get_odir_stat(libcdir_ctx_t *ctx, const char *odir);
int rdir2_reader_start(libcdir_ctx_t *ctx, int is_src);
void rdir2_reader_close(rdir2_reader_t *r);
#define CDIR_DIR_UNREADABLE ((rdir_stat_t *)(intptr_t)-1)

// ====================================================================================
// compare.cpp and file_ops.cpp: engine file operations (engine-ops)
// ====================================================================================

int cdir_cmp_item(libcdir_ctx_t *ctx, mstat_item_t *item, const char *dir, mstat_item_t *dst_items,
                  uint32_t dst_count);
int cdir_cmp_file(libcdir_ctx_t *ctx, const char *path, mstat_item_t *src, mstat_item_t *dst);
int cdir_create_entry(libcdir_ctx_t *ctx, mstat_item_t *item, const char *path);
int cdir_create_file(libcdir_ctx_t *ctx, const char *path);
int cdir_create_or_fail(libcdir_ctx_t *ctx, mstat_item_t *item, const char *path);
int cdir_l_create_dir(libcdir_ctx_t *ctx, mstat_item_t *item, const char *path);
// Gives a destination directory the run has finished with its final owner,
// mode and times (times last): those of node->attr, or, for the root, the
// source root's when this run made the root (a root that was there keeps
// its own). Copy runs apply them whole; sync runs only what differs. Owners
// are set only when ctx->may_chown. 0, or -1 (logged, counted, recorded).
int cdir_l_touch_dir(libcdir_ctx_t *ctx, rdir_stat_t *node, const char *dir);

// ====================================================================================
// file_list.cpp: copy and sync file lists (engine-ops)
// ====================================================================================

int sync_mode_file_list(libcdir_ctx_t *ctx, rdir_stat_t *node);

// ====================================================================================
// hardlink.cpp: hard links (engine-ops)
// ====================================================================================

int mstat_split_for_copy(libcdir_ctx_t *ctx, rdir_stat_t *node);
int hardlink_map_add(libcdir_ctx_t *ctx, rdir_stat_t *node, mstat_item_t *item);
int w_hardlink_list_deal(libcdir_ctx_t *ctx, rdir_stat_t *node);
// Frees a node's hard-link map (and its keys); called by the node release.
void cdir_hardlink_map_free(rdir_stat_t *node);

// ====================================================================================
// dir_ops.cpp: directory creation and sync deletes (engine-ops)
// ====================================================================================

int l_create_dir_list(libcdir_ctx_t *ctx, rdir_stat_t *node);
int l_sync_init_list(libcdir_ctx_t *ctx, rdir_stat_t *node);

// ====================================================================================
// list_out.cpp: list and statfs output, single-file runs (engine-ops)
// ====================================================================================

int list_add_log_file(libcdir_ctx_t *ctx, rdir_stat_t *node, mstat_item_t *item);
int cdir_ls_files(libcdir_ctx_t *ctx, rdir_stat_t *node);
int cdir_ls_extra(libcdir_ctx_t *ctx, rdir_stat_t *node);
int cdir_ls_dir_line(libcdir_ctx_t *ctx, const char *dir);
int cdir_statfs_print(libcdir_ctx_t *ctx);
int cdir_file_thread(void *ctx);

// ====================================================================================
// block_sync.cpp: block-compare sync of one file (engine-ops)
// ====================================================================================

// Makes ctx->sync (engine open, sync runs) / frees it with its chain.
int cdir_sync_rec_init(libcdir_ctx_t *ctx);
void cdir_sync_rec_exit(libcdir_ctx_t *ctx);

// ====================================================================================
// engine-ops: pure rules and helpers of the file operations
// ====================================================================================

// Outcome of the compare rule for one pair of items of the same name.
typedef struct cdir_cmp_result_s {
  int copy;        // 1 the source item must go, 0 unchanged
  uint32_t state;  // CDIR_STATE_* to record in both items, 0 for none
} cdir_cmp_result_t;

// Modification times closer than this count as equal (file systems that
// keep 2-second times).
#define CDIR_TIME_SLACK_SEC 3

// The rule of sub_mode (CDIR_SUB_*) for src against dst, from the items
// alone: only the two diff_size_date sub-modes compare, every other one
// always copies; a hard-link item is unchanged only against a hard link
// with the same first-link path. The items are not touched.
cdir_cmp_result_t cdir_cmp_rule(uint32_t sub_mode, const mstat_item_t *src, const mstat_item_t *dst);
// 1 when an existing entry (mode, uid, gid as listed or stat'ed) differs from
// want in its permission bits (not for a symbolic link, whose bits mean
// nothing), or, with may_chown, in owner or group. Pure.
int cdir_attr_differs(const os_file_lstat_t *want, uint32_t mode, uint32_t uid, uint32_t gid, int is_link,
                      int may_chown);
// The attributes an entry of the destination should have: the item's, with
// the owner and mode parameters where the sides ask for them (remote sides).
void cdir_item_want_lstat(const libcdir_ctx_t *ctx, const mstat_item_t *item, os_file_lstat_t *out);
// Applies owner (when ctx->may_chown and it differs from cur) and mode, not
// times, to the entry at path itself. A mode with set-ID bits loses them
// when the owner is not the wanted one. 0, or -1 with errno.
int cdir_apply_owner_mode(libcdir_ctx_t *ctx, const char *path, const os_file_lstat_t *want,
                          const struct stat *cur);
// 1 when the escaped zz name names an attribute (it has a kind part).
int cdir_name_is_attr(const char *zz_name);

static inline void cdir_item_set_state(mstat_item_t *it, uint32_t state) {
  it->flags = static_cast<uint16_t>((it->flags & ~MSTAT_ITEM_STATE_MASK) | (state & MSTAT_ITEM_STATE_MASK));
}
static inline uint32_t cdir_item_state(const mstat_item_t *it) { return it->flags & MSTAT_ITEM_STATE_MASK; }

// out = dir joined with the escaped zz name fully decoded: the entry name,
// and for an attribute item its kind and attribute name, NUL-separated and
// closed by two NULs, as the file layer opens it. out is "" (logged by the
// caller) when the result does not fit size bytes or the name is empty.
char *cdir_path_build_zz(char *out, uint32_t size, const char *dir, const char *ename);
// 1 when an entry with this lstat must be removed before a new entry of
// that kind is written in its place (the rule of cdir_dst_prepare).
int cdir_dst_must_go(const struct stat *st, int is_dir);
// Makes a destination path ready to be written as a new entry: a symbolic
// link, a device, a FIFO or socket, or a regular file with other names is
// removed (is_dir: anything but a directory is removed). 1 removed, 0 left
// (missing, a directory, or a plain single-name file), -1 with errno.
int cdir_dst_prepare(const char *path, int is_dir);
// cdir_copy_file_data and cdir_copy_sync_file on a given copy lane (any
// thread that owns the lane). as_given: an explicit single-file target,
// written through whatever the user named.
int cdir_lane_copy_data(libcdir_ctx_t *ctx, cdir_lane_t *lane, const char *src_path, const char *dst_path,
                        uint64_t offset, uint64_t size, uint64_t *copied);
int cdir_lane_copy_sync_file(libcdir_ctx_t *ctx, cdir_lane_t *lane, mstat_item_t *item, const char *src_path,
                             const char *dst_path, int as_given);
// In-kernel copy of len bytes at off between two local descriptors, the
// same offset on both sides (copy_file_range): the bytes copied, 0 when the
// source ends at off, or -1 with errno. The data loop takes whatever it
// copies and moves the rest with reads and writes, so a refused or short
// copy never loses data. Tests put a stand-in here; set it only while no
// copy runs.
typedef int64_t (*cdir_range_copy_proc_t)(int in, int out, uint64_t off, uint64_t len);
extern cdir_range_copy_proc_t cdir_range_copy;
// The lane of the serial path: lane 0 when lanes exist, else scratch filled
// with the context's own objects and buffers.
cdir_lane_t *cdir_lane_main(libcdir_ctx_t *ctx, cdir_lane_t *scratch);
// Block-compare sync of one file, both files open in the lane's objects
// (item: the sizes of both sides): differing blocks of the common part move,
// then the tail is copied or the destination cut. 0, or -1 (logged and
// counted). The block record is the context's: block syncs run on one
// thread at a time.
int cdir_sync_file_on(libcdir_ctx_t *ctx, cdir_lane_t *lane, mstat_item_t *item, const char *src_path,
                      const char *dst_path);
