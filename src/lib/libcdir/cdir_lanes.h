// Copy lanes of the engine and the fan-out of one file list's copies to
// them, with the data loop that runs on a lane.
//
// Threads: the command server ("cdir_cmder") hands file lists to the lanes
// and gets every job's result back in list order; each lane thread
// ("cdir_copy") owns its lane while a job runs on it. A lane's objects,
// buffers and error record are its own; lane 0 (the context's objects) has
// no thread. A routine that runs on a lane is given the lane, the run's
// settings (read-only) and its run state (atomics), and nothing else of the
// context.
#pragma once

#include "libcdir/cdir_base.h"
#include "libcdir/cdir_side.h"

// ---- Copy lanes and fan-out ------------------------------------------------------
//
// A lane is what one copy needs: the two side records it works on, a
// file-data object per side, two data buffers of bs bytes, the block record of a block sync and an error record. Lane 0 is the
// context's own objects (the ones the serial path and the command server
// use); lanes 1.. exist only when the run may copy in parallel (both sides
// local, no rate limit), one thread each.

struct cdir_sync_rec_s;

typedef struct cdir_lane_s {
  // The run's two sides (CDIR_SRC, CDIR_DST): their tables and roots. Set
  // when the lane is made; the records are shared and read-only on a lane
  // (but for what cdir_side_t says of its root descriptor).
  cdir_side_t *side[2];
  vbfile_t *vb[2];  // CDIR_SRC, CDIR_DST; the lane's own but on lane 0
  char *buf[2];     // bs + 1 bytes each
  // The block record and hash pool of a sync run (NULL otherwise): the
  // context's, shared by every lane; block syncs take turns on them.
  struct cdir_sync_rec_s *sync;
  thread_pool_t *pool;
  // Where the lane's file objects record a failure: err on lanes 1.. (the
  // fan-out cleans it before each job and hands what a job recorded to the
  // run's record in list order), the run's own record on lane 0, whose
  // objects are the context's and run on the collecting thread.
  vperror_t *errp;
  vperror_t err;
  uint32_t index;
  // Set by the lane's last block sync: 1 when it wrote nothing (every
  // block equal, no tail to copy, nothing to cut), else 0.
  uint8_t data_same;
  // Bytes of data and attribute values the lane wrote for the file it is
  // writing now (zeroed as a file's copy begins): a copy dropped before its
  // name is taken back out of total_write, which counts what was kept.
  uint64_t file_written;
} cdir_lane_t;

// A job of a fan-out: index is the job's position in the list; lane is the
// lane it runs on (never shared with a running job), cfg and run the run's
// settings and run state. Its result is handed to done in index order.
typedef int (*cdir_job_proc_t)(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, void *arg,
                               uint32_t index);
// Runs on the caller's thread, in index order 0..count-1, each as soon as its
// job and every earlier one has finished.
typedef void (*cdir_job_done_t)(libcdir_ctx_t *ctx, void *arg, uint32_t index, int result);

// ---- Fan-out and flow (jobs.cpp) -------------------------------------------------------

// What runs once every job of a flow list was collected (failed: the jobs
// whose result was negative), on the collecting thread, in list order.
typedef void (*cdir_flow_end_t)(libcdir_ctx_t *ctx, void *arg, int failed);
// Jobs handed to the flow and not yet collected, at most, a step without
// jobs counting one: the lists behind them hold their nodes' listings. A
// longer list goes alone.
#define CDIR_FLOW_MAX 8192u
// A flow list's jobs start only when every earlier list has ended, and no
// later list starts before them.
#define CDIR_FLOW_AFTER 1u

// Hands count jobs (0: a step that only runs end) to the copy lanes without
// waiting for them: proc runs on a lane for index 0..count-1; done gets
// each result in index order (after what the job recorded on its lane went
// to the run's record, as cdir_jobs_run) and then end runs, both on the command-server
// thread, after every earlier list's done and end calls (collected here,
// when the flow is full, and by cdir_flow_drain). Lists of several
// directories thus run side by side while the order of everything they
// report stays that of a serial run. A true stop test leaves jobs not yet
// started unrun (result -1). arg must live until end ran. Without lanes
// (or memory for the list's record) the flow is drained and the list runs
// serially before the call returns. Makes the lanes (lane_want) on the
// first list of two or more jobs. Jobs handed over and not collected stay
// under a fixed bound: the call collects the oldest lists first when it is
// reached. Always 0. Command-server thread only.
int cdir_flow_add(libcdir_ctx_t *ctx, uint32_t count, cdir_job_proc_t proc, cdir_job_done_t done, cdir_flow_end_t end,
                  void *arg, unsigned flags);
// Waits for every list of the flow and runs their done and end calls.
// Command-server thread, or the context's end once the server stopped.
void cdir_flow_drain(libcdir_ctx_t *ctx);
// 1 when lists of the flow are not yet ended, else 0. Command-server thread.
int cdir_flow_busy(libcdir_ctx_t *ctx);
// Runs proc for index 0..count-1 and waits for them: the flow is drained
// first, then the jobs go as one list (on the copy lanes when there are
// several, else serially on lane 0 of the calling thread); done gets each
// result in index order on the calling thread. A true stop test leaves the
// jobs not yet started unrun (done still gets them, with result -1). What
// a job recorded on its lane goes to the run's record (ctx->run.errp)
// before its done, so the run's record ends as a serial run leaves it.
// Returns the number of jobs whose result was negative. Called from the
// command-server thread only.
int cdir_jobs_run(libcdir_ctx_t *ctx, uint32_t count, cdir_job_proc_t proc, cdir_job_done_t done, void *arg);
// A thread's own error record (a lane's, a batch reader's, a listing's):
// cleaned before each job, and tested after it for whether the job wrote
// it. Pure.
void cdir_err_clean(vperror_t *e);
int cdir_err_written(const vperror_t *e);
// What the job wrote in e after it, kept for the thread that hands it to
// the run's record: an os_malloc'd copy (the caller frees it), or NULL when
// e holds nothing or there is no memory (the run's record then misses this
// one text, nothing else). Any thread.
vperror_t *cdir_err_keep(const vperror_t *e);
// Makes the copy lanes (n lanes with objects of their own beside lane 0,
// the context's objects, which stay the command server's) and one thread
// per lane ("cdir_copy"). 0 / -1. cdir_flow_add calls it with lane_want on
// its first list of two or more jobs.
int cdir_lanes_init(libcdir_ctx_t *ctx, uint32_t n);
// Drains the flow, stops the lane threads and frees the lanes (not lane
// 0's objects, which are the context's). The context's end, once the
// command server stopped. 0; -1 when a cancelled lane thread still runs
// (logged): the lanes then stay allocated, and what their jobs use (the
// run, its sides) must too.
int cdir_lanes_exit(libcdir_ctx_t *ctx);
// Fills lane 0 (lane, zeroed first) with the context's own sides, objects,
// buffers, block record and the run's error record. Set-up of the lanes,
// or the command server.
void cdir_lane_fill_main(libcdir_ctx_t *ctx, cdir_lane_t *lane);
// The lane of the serial path: lane 0 when lanes exist, else scratch filled
// by cdir_lane_fill_main. Command-server or file thread.
cdir_lane_t *cdir_lane_main(libcdir_ctx_t *ctx, cdir_lane_t *scratch);

// ---- Copying on a lane (lane_copy.cpp, file_ops.cpp, block_sync.cpp) ---------------------

// Copies size bytes at offset from the lane's open source to its open
// destination (in the kernel between two local files, else through the
// lane's buffer). *copied: the bytes moved. 0, or -1 (logged, counted): a
// failed read or write, a stop, or a source that ended early. Thread that
// owns the lane.
int cdir_lane_copy_data(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, const char *src_path,
                        const char *dst_path, uint64_t offset, uint64_t size, uint64_t *copied);
// cdir_lane_copy_data of the range [offset, offset + size) that ends at the
// end of the source, leaving a sparse local source's holes out: only its
// data runs are copied and the destination is then cut or extended to
// offset + size. So the destination must hold no data in the range (a new
// file, or the part past its end). Any other source is copied as
// cdir_lane_copy_data does. 0, or -1 (logged, counted). Thread that owns
// the lane.
int cdir_lane_copy_holes(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, const char *src_path,
                         const char *dst_path, uint64_t offset, uint64_t size);
// Copies or syncs one listed entry end to end through the sides' tables:
// attributes only, a special file, an empty file, an attribute's value, or
// a file's data (block compare when a sync finds a destination to keep),
// with attributes applied last. as_given: an explicit single-file target,
// written through whatever the user named. 0 (also for a source changed
// under the copy, counted as failed), -1 (logged, counted, recorded).
// Thread that owns the lane.
int cdir_lane_copy_sync_file(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, mstat_item_t *item,
                             const char *src_path, const char *dst_path, int as_given);
// Stores the whole value buf[0..len) of the attribute item at dst_path (a
// zz path {entry, "X", attribute}) with one set through the table of dst,
// the run's destination: an attribute is never written in pieces. 0, or -1
// (logged as "o_write", counted, its status code recorded). Any engine
// thread (a lane's, or a helper writing a batch).
int cdir_attr_value_set(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_side_t *dst, const char *dst_path,
                        const void *buf, int len);
// In-kernel copy of len bytes at off between two local descriptors, the
// same offset on both sides (copy_file_range): the bytes copied, 0 when the
// source ends at off, or -1 with errno. The data loop takes whatever it
// copies and moves the rest with reads and writes, so a refused or short
// copy never loses data. Tests put a stand-in here; set it only while no
// copy runs.
typedef int64_t (*cdir_range_copy_proc_t)(int in, int out, uint64_t off, uint64_t len);
extern cdir_range_copy_proc_t cdir_range_copy;
// Block-compare sync of one file, both files open in the lane's objects
// (item: the sizes of both sides) with the lane's block record: differing
// blocks of the common part move, then the tail is copied or the
// destination cut. 0, or -1 (logged and counted; -1 also without a block
// record). Block syncs of several lanes take turns on the record.
int cdir_sync_file_on(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, mstat_item_t *item,
                      const char *src_path, const char *dst_path);

// ---- Readers of a batched upload (batch_readers.cpp) ------------------------------------------
//
// Small files going to a remote destination in batches are read, and their
// request text made, on helper threads while the command server sends the
// chunks before them and collects results; coming from a remote source,
// they are written there. Each helper has a file-data object of its own on
// the local side, and an error record of its own that this object records
// into. The helpers are made on first use (at most three, one fewer than
// the usable processors) and live until the context's end; a run with both
// sides remote or both local has none.

typedef struct cdir_readers_s cdir_readers_t;

// A posted job as its poster sees it. done becomes 1 once the job ran; err
// then holds a copy of what the job recorded on the helper's record (NULL:
// nothing, or no memory for the copy), which cdir_readers_wait hands to the
// run's record and frees. The poster's; it must live until that wait.
typedef struct cdir_read_ticket_s {
  int done;
  vperror_t *err;
} cdir_read_ticket_t;

// Work of one post, given what it may touch of the run: env (the settings,
// the run state, the two sides) and vb, the calling helper's object on the
// local side (failures recorded in the helper's own record). A caller that
// runs a job itself passes its own object.
typedef void (*cdir_read_job_t)(const cdir_side_env_t *env, vbfile_t *vb, void *arg);
// The helpers of the run, made on the first call (creation is tried once):
// NULL when it has none (one processor, both sides local or both remote,
// threads or memory short). Command-server thread.
cdir_readers_t *cdir_readers_of(libcdir_ctx_t *ctx);
// Helpers of r; 0 for NULL. Command-server thread.
uint32_t cdir_readers_count(const cdir_readers_t *r);
// Queues job(arg) for a helper of r and sets up ticket (done 0, no
// record). 0, or -1 when r is NULL or its queue is full: the caller runs
// the job itself. Every job posted must be waited for with
// cdir_readers_wait. Command-server thread.
int cdir_readers_post(cdir_readers_t *r, cdir_read_job_t job, void *arg, cdir_read_ticket_t *ticket);
// Waits until the job of ticket ran, then copies what it recorded into the
// run's record (when the run has one) and frees the copy. Waited for in the
// order their work is reported, jobs leave the run's record as they would
// run one after the other on the caller's thread. Command-server thread.
void cdir_readers_wait(cdir_readers_t *r, cdir_read_ticket_t *ticket);
// Whether the job of ticket has run (1) or not yet (0), without the lock:
// a look before deciding to wait. Any thread.
int cdir_readers_ran(cdir_read_ticket_t *ticket);
// Stops the helpers (jobs still queued run first) and frees them. The
// context's end, before the sides' objects close. 0; -1 when a cancelled
// helper still runs (logged): the helpers stay allocated, and what their
// jobs use (the run, its sides) must too.
int cdir_readers_exit(libcdir_ctx_t *ctx);
