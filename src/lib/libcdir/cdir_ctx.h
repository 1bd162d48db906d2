// The engine context: one run's settings, run state, sides, walk and
// lanes, and the calls of its life cycle (engine.cpp) and side set-up
// (side.cpp).
//
// Threads: the work thread ("cdir_work" or "file_work") produces nodes and
// messages; the command server ("cdir_cmder") runs one handler per message;
// copy jobs of one file list may run on the copy lanes ("cdir_copy")
// through cdir_jobs_run; the timer runs the progress task; listing readers
// ("i_rdir2_work", "o_rdir2_work") fill their maps. Run counters are atomic;
// everything else of the context is written before the threads start or by
// exactly one of them.
#pragma once

#include "libcdir/cdir_base.h"
#include "libcdir/cdir_lanes.h"
#include "libcdir/cdir_ops.h"
#include "libcdir/cdir_side.h"
#include "libcdir/cdir_stats.h"
#include "libcdir/cdir_walk.h"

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
  struct cdir_reader_s *reader[2];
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

// ---- Life cycle, stop test, failure recording (engine.cpp) -------------------------------

// Records a failure: class and code stored, classes -4, -5, -6, -8 raise the
// error stop. Any thread.
void cdir_verr_check(libcdir_ctx_t *ctx, int verr);
// 1 when the run must end (error stop or user stop), else 0. Any thread.
int cdir_need_exit(libcdir_ctx_t *ctx);
// Text of an error class (-1..-8), "" for others. Static text. Pure.
const char *cdir_eno_str(int eno);
// Monotonic milliseconds. Any thread.
uint64_t cdir_now_ms(void);
// Marks the walk as ended early (not by a stop); root set when the source
// root itself could not be listed. Any thread.
void cdir_walk_failed(libcdir_ctx_t *ctx, int root);
// Closes everything a (partly) opened context holds and frees it; the
// caller's error record is kept as it was. After every thread of the run
// has ended.
void cdir_ctx_free(libcdir_ctx_t *ctx);

// ---- Side set-up and start per mode (side.cpp) ------------------------------------------

// Sets up both sides from the parameters (cdir_side_init each, a link root
// followed, the overlap refused, the POSIX flags derived). 0, or -1 with
// ctx->errp set. Set-up, before any thread starts.
int cdir_sides_init(libcdir_ctx_t *ctx, libcdir_param_t *param);
// Derives need_posix_id, need_posix_mode and is_posix_2_win from the sides.
// Set-up.
void cdir_init_posix_flag(libcdir_ctx_t *ctx);
// Opens what the run's kind needs (enumerators, batch channels, file-data
// objects, the destination root) and starts the work thread or the file
// thread and the progress timer. 0, or -1 with ctx->errp set (what was
// opened is the context's, freed by cdir_ctx_free). Set-up.
int cdir_start_run(libcdir_ctx_t *ctx, libcdir_param_t *param);
// Refuses a run whose source and destination overlap: equal roots, one
// inside the other, or a single file copied onto itself or one of its hard
// links. 0, or -1 with errp set (VERR_INVALID_PARAM) and the reason logged.
int cdir_check_overlap(libcdir_ctx_t *ctx);
