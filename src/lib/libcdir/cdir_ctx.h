// The engine context: one run's settings, run state, sides, walk and
// lanes, and the calls of its life cycle (engine.cpp) and side set-up
// (side.cpp).
//
// Threads: the work thread ("cdir_work" or "file_work") produces nodes and
// messages; the command server ("cdir_cmder") runs one handler per message;
// copy jobs of one file list may run on the copy lanes ("cdir_copy")
// through cdir_jobs_run; the readers of a batched upload ("cdir_read")
// read and write small files with the run's settings, run state and sides;
// the timer runs the progress task on its own record (walk.progress);
// listing readers ("i_rdir2_work", "o_rdir2_work") fill their maps. Run counters are atomic;
// everything else of the context is written before the threads start or by
// exactly one of them.
#pragma once

#include "libcdir/cdir_base.h"
#include "libcdir/cdir_lanes.h"
#include "libcdir/cdir_ops.h"
#include "libcdir/cdir_run.h"
#include "libcdir/cdir_settings.h"
#include "libcdir/cdir_side.h"
#include "libcdir/cdir_stats.h"
#include "libcdir/cdir_walk.h"

// ---- Engine context -----------------------------------------------------------------

// The copy lanes: lanes and their threads, the serial path's buffers
// (data_buf, rr_buf, limit: lane 0 when there are no lanes) and the block
// sync's record and hash pool. The command server makes the lanes on its
// first fan-out and hands each to one job at a time; the block record is
// used by one block sync at a time.
typedef struct cdir_copy_s {
  // Parallel copies: the lane threads and their lanes (lane 0 is the
  // context's own objects). lane_count is 1 when copies run serially.
  // Written by the command server (its first fan-out) and by the
  // context's end once the server has stopped; read by the server.
  struct cdir_lane_threads_s *lane_threads;
  cdir_lane_t *lanes;
  uint32_t lane_count;
  // Lanes the run may use; they are made by the first fan-out of two or
  // more jobs (a run that copies nothing never starts their threads). Set
  // at set-up, cleared by that fan-out (command server).
  uint32_t lane_want;
  char *data_buf[2];     // made at open; the command server's (lane 0)
  char *rr_buf;          // made at set-up for two daemon sides; lane 0
  cdir_sync_rec_t *sync; // made at open for a sync; one block sync at a time
  thread_pool_t *pool;   // made at open; its own lock guards its tasks
  // Readers of a batched upload (made on first use); creation tried once.
  // The command server's alone; freed at the context's end.
  struct cdir_readers_s *readers;
  bool readers_tried;
  // Small-file batches on their way across directories (made on first use,
  // file_list_batch.cpp). The command server's alone; freed at the
  // context's end.
  struct cdir_batch_pipe_s *batch_pipe;
} cdir_copy_t;

struct libcdir_ctx_s {
  cdir_settings_t cfg;
  cdir_run_state_t run;
  // The two sides (CDIR_SRC, CDIR_DST): their records with the back-end
  // tables and the objects opened on them.
  cdir_side_t sides[2];
  cdir_walk_t walk;
  cdir_copy_t copy;
};

// ---- Life cycle (engine.cpp) -------------------------------

// Hard assertions (the process ends on a broken one) of the context's
// invariants at a hand-over: CDIR_CHECK_SET_UP once both sides are set up
// and before any thread of the run starts (sides bound to their own
// tables, the side combination as the tables say, no thread yet);
// CDIR_CHECK_END once the walk and the command server have ended (the
// sides and the objects on them still on one table). Pure but for the
// assertion.
#define CDIR_CHECK_SET_UP 1
#define CDIR_CHECK_END 2
void cdir_ctx_assert(const libcdir_ctx_t *ctx, int stage);
// Closes everything a (partly) opened context holds and frees it; the
// caller's error record is kept as it was but for what a listing handle
// recorded during the run (cdir_walk_t.list_err). After every thread of
// the run has ended.
void cdir_ctx_free(libcdir_ctx_t *ctx);
// Fills ctx->walk.env and the settings and run state of ctx->walk.progress
// from the context's own records. Once, before set-up (work.cpp).
void cdir_walk_bind(libcdir_ctx_t *ctx);

// ---- Side set-up and start per mode (side.cpp) ------------------------------------------

// Sets up both sides from the parameters (cdir_side_init each, a link root
// followed, the overlap refused, the POSIX flags derived). 0, or -1 with
// ctx->run.errp set. Set-up, before any thread starts.
int cdir_sides_init(libcdir_ctx_t *ctx, libcdir_param_t *param);
// Derives need_posix_id, need_posix_mode and is_posix_2_win from the sides.
// Set-up.
void cdir_init_posix_flag(libcdir_ctx_t *ctx);
// Opens what the run's kind needs (enumerators, batch channels, file-data
// objects, the destination root) and starts the work thread or the file
// thread and the progress timer. 0, or -1 with ctx->run.errp set (what was
// opened is the context's, freed by cdir_ctx_free). Set-up.
int cdir_start_run(libcdir_ctx_t *ctx, libcdir_param_t *param);
// Opens side's directory enumerator through its table (a destination root
// that does not exist is made first, private). With RDIR_FLAG_RECURSIVE
// the enumerator becomes ctx->sides[s].lister and its listing reader starts. The
// enumerator (closed with vrdir_close; the context's when recursive), or
// NULL with the failure recorded. Set-up.
vrdir_t *vrdir_open(libcdir_ctx_t *ctx, cdir_side_t *side, int is_dst, librdir_param_t *opts);
// Refuses a run whose source and destination overlap: equal roots, one
// inside the other, or a single file copied onto itself or one of its hard
// links. 0, or -1 with errp set (VERR_INVALID_PARAM) and the reason logged.
int cdir_check_overlap(libcdir_ctx_t *ctx);
