// A file's data from the source object of a lane to its destination
// object: the range copy (in the kernel between two local files, else
// read-ahead and write-behind through the objects, paced by the run's rate)
// and the sparse form that copies only a local source's data extents.
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "cdir_lanes.h"
#include "cdir_log.h"
#include "cdir_ops.h"
#include "cdir_run.h"
#include "cdir_stats.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_file_extent.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_thread.h"
#include "libpal/rt/utils/progress.h"

namespace {

// copy_file_range moves this much per call, so a stop request is seen
// between calls of a big file.
constexpr uint64_t kRangeChunk = 64ull << 20;

const char *show(const cdir_settings_t *cfg, const char *path, char *buf) { return cdir_pathzz_real(cfg, path, buf); }

const char *last_text(const cdir_run_state_t *run) { return verr2str(run->last_verr.load()); }

int64_t kernel_range_copy(int in, int out, uint64_t off, uint64_t len) {
  loff_t ioff = static_cast<loff_t>(off);
  loff_t ooff = ioff;
  return copy_file_range(in, &ioff, out, &ooff, static_cast<size_t>(len), 0);
}

bool both_local(const cdir_lane_t *lane) { return cdir_files_both_local(lane->vb[CDIR_SRC], lane->vb[CDIR_DST]) != 0; }

// A failure under a session started anew is the caller's to redo, not the
// file's to report.
bool redo_due(const cdir_lane_t *lane) { return cdir_files_redo(lane->vb[CDIR_SRC], lane->vb[CDIR_DST]) != 0; }

// A range of at least this many chunks of a local source has the source
// read one chunk ahead on a thread of its own, so that the page copies of
// the read overlap writing the destination (packing and sending to a
// daemon). A daemon's source needs none: its reads are already in flight
// on its connection, and a thread between them and the local write only
// adds a hand-over per chunk.
constexpr uint64_t kAheadChunks = 3;

// The source reader of one range. The lane thread posts a read into one of
// its two buffers and takes its result before it posts the next, so the
// source object is only ever used by one thread at a time, the reader's
// calls ordered by the lock. While a read is out, the source object records
// a failure in the reader's own record (the lane's record may be written
// by a failing write at the same time); the lane copies it over when it
// takes that read's failure.
struct AheadReader {
  vbfile_t *vb = nullptr;
  vperror_t *lane_errp = nullptr;
  vperror_t err{};
  std::mutex lock;
  std::condition_variable cv;
  os_thread_t *thread = nullptr;
  // The posted read, under the lock.
  bool posted = false;
  bool done = false;
  bool stop = false;
  void *buf = nullptr;
  int len = 0;
  uint64_t off = 0;
  uint64_t end = 0;
  int result = 0;
};

int ahead_thread(void *p) {
  AheadReader *r = static_cast<AheadReader *>(p);
  std::unique_lock<std::mutex> g(r->lock);
  for (;;) {
    r->cv.wait(g, [&] { return r->stop || (r->posted && !r->done); });
    if (r->stop) return 0;
    void *buf = r->buf;
    const int len = r->len;
    const uint64_t off = r->off;
    g.unlock();
    const int n = vbfile_pread_ahead(r->vb, buf, len, off, r->end);
    g.lock();
    r->result = n;
    r->done = true;
    r->cv.notify_all();
  }
}

// Starts the reader on the lane's source; NULL (the lane reads itself)
// for a source not local, with one processor only, or without memory or
// thread.
AheadReader *ahead_start(const cdir_settings_t *cfg, cdir_lane_t *lane, uint64_t end) {
  if (!lane->vb[CDIR_SRC]->ops->local_files || os_get_cpu_usable() < 2) return nullptr;
  void *mem = os_malloc0(sizeof(AheadReader));
  if (mem == nullptr) return nullptr;
  AheadReader *r = new (mem) AheadReader();
  r->vb = lane->vb[CDIR_SRC];
  r->end = end;
  r->thread = os_thread_init2("cdir_ahead", ahead_thread, r, 0, cfg->thread_sigmask);
  if (r->thread == nullptr) {
    r->~AheadReader();
    os_free(r);
    return nullptr;
  }
  r->lane_errp = r->vb->errp;
  r->vb->errp = &r->err;
  return r;
}

void ahead_post(AheadReader *r, void *buf, int len, uint64_t off) {
  {
    std::lock_guard<std::mutex> g(r->lock);
    r->buf = buf;
    r->len = len;
    r->off = off;
    r->posted = true;
    r->done = false;
  }
  r->cv.notify_all();
}

// The read of len bytes at off into buf: the posted one once it is done,
// when it is that read; else made here (nothing posted after a short read).
int ahead_take(AheadReader *r, void *buf, int len, uint64_t off) {
  std::unique_lock<std::mutex> g(r->lock);
  r->cv.wait(g, [&] { return !r->posted || r->done; });
  const bool mine = r->posted && r->buf == buf && r->len == len && r->off == off;
  r->posted = false;
  int n = r->result;
  if (!mine) {
    g.unlock();
    n = vbfile_pread_ahead(r->vb, buf, len, off, r->end);
    g.lock();
  }
  if (n < 0 && r->lane_errp != nullptr) *r->lane_errp = r->err;
  return n;
}

// Waits for a read still out, ends the thread and gives the source object
// its record back.
void ahead_stop(AheadReader *r) {
  if (r == nullptr) return;
  {
    std::unique_lock<std::mutex> g(r->lock);
    r->cv.wait(g, [&] { return !r->posted || r->done; });
    r->stop = true;
  }
  r->cv.notify_all();
  os_thread_wait_kill_exit(r->thread, -1, nullptr);
  r->vb->errp = r->lane_errp;
  r->~AheadReader();
  os_free(r);
}

}  // namespace

cdir_range_copy_proc_t cdir_range_copy = kernel_range_copy;

int cdir_lane_copy_data(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, const char *src_path,
                        const char *dst_path, uint64_t offset, uint64_t size, uint64_t *copied) {
  CDIR_LOG(LOG2_DBG, "[%s]->[%s] off=%lld size=%lld", src_path, dst_path, static_cast<long long>(offset),
           static_cast<long long>(size));
  *copied = 0;
  if (size == 0) return 0;
  char pbuf[CDIR_PATH_SIZE];
  const bool debug = (cfg->flags & CDIR_FLAG_DEBUG) != 0;

  // Between two local files the kernel moves the data itself. A refusal
  // (another file system, no support) or a failure there hands the rest to
  // the read-and-write loop, which tells which side failed; so does a copy
  // that stops short, since some file systems report an end the file does
  // not have: the loop reads on and finds the real end.
  if (both_local(lane) && cfg->max_rate == 0 && !debug) {
    // An update's new file is built here (a failure leaves it to the loop
    // below, which says so).
    os_file_t *const of = vbfile_local_file(lane->vb[CDIR_DST]);
    const int in = os_file_get_fd(vbfile_local_file(lane->vb[CDIR_SRC]));
    const int out = of != nullptr ? os_file_get_fd(of) : -1;
    while (in >= 0 && out >= 0 && *copied < size) {
      const uint64_t left = size - *copied;
      const uint64_t want = left < kRangeChunk ? left : kRangeChunk;
      const int64_t n = cdir_range_copy(in, out, offset + *copied, want);
      if (n <= 0 || static_cast<uint64_t>(n) > want) break;
      *copied += static_cast<uint64_t>(n);
      run->stat.total_read += static_cast<uint64_t>(n);
      run->stat.total_write += static_cast<uint64_t>(n);
      lane->file_written += static_cast<uint64_t>(n);
      if (cdir_need_exit(run)) return -1;
    }
    if (*copied >= size) return 0;
  }

  speed_show_t *ss = NULL;
  if (debug) {
    speed_show_param_t sp;
    memset(&sp, 0, sizeof sp);
    sp.mode = 1;
    sp.total = size;
    ss = speed_show_init(&sp);
  }
  int rc = 0;
  // Under a rate limit the chunks are small enough that pacing after each
  // keeps every second's data at the limit.
  const int bs = static_cast<int>(cdir_pace_step(run, static_cast<uint32_t>(cfg->bs)));
  const uint64_t end = offset + size;
  const uint64_t from = offset + *copied;
  AheadReader *ahead = end - from >= kAheadChunks * static_cast<uint64_t>(bs) ? ahead_start(cfg, lane, end) : nullptr;
  // With a reader the lane's two buffers take turns: one is written out
  // while the next chunk is read into the other.
  char *cur = lane->buf[CDIR_SRC];
  char *next = lane->buf[CDIR_DST];
  auto chunk_at = [&](uint64_t at) { return end - at < static_cast<uint64_t>(bs) ? static_cast<int>(end - at) : bs; };
  if (ahead != nullptr) ahead_post(ahead, cur, chunk_at(from), from);
  for (;;) {
    const uint64_t left = size - *copied;
    if (left == 0) break;
    const int n = chunk_at(offset + *copied);
    const uint64_t off = offset + *copied;
    const int r =
        ahead != nullptr ? ahead_take(ahead, cur, n, off) : vbfile_pread_ahead(lane->vb[CDIR_SRC], cur, n, off, end);
    // The next chunk is read while this one is written; after a short
    // read the source has ended and the loop stops below.
    if (ahead != nullptr && r == n && off + static_cast<uint64_t>(n) < end) {
      const uint64_t at = off + static_cast<uint64_t>(n);
      ahead_post(ahead, next, chunk_at(at), at);
    }
    if (r < 0) {
      if (!redo_due(lane)) {
        CDIR_LOG(cdir_file_fail_level(run), "i_read [%s] error: %s", show(cfg, src_path, pbuf), last_text(run));
        cdir_run_stat_i_fail(cfg, run, 0, src_path);
      }
      rc = -1;
      break;
    }
    run->stat.total_read += static_cast<uint64_t>(r);
    if (r > 0 && vbfile_pwrite_behind(lane->vb[CDIR_DST], cur, r, off) != r) {
      // The read out is waited for before the source's state is looked at.
      ahead_stop(ahead);
      ahead = nullptr;
      if (!redo_due(lane)) {
        CDIR_LOG(cdir_file_fail_level(run), "o_write [%s] error: %s", show(cfg, dst_path, pbuf), last_text(run));
        cdir_run_stat_o_fail(cfg, run, 0, dst_path);
      }
      rc = -1;
      break;
    }
    run->stat.total_write += static_cast<uint64_t>(r);
    lane->file_written += static_cast<uint64_t>(r);
    *copied += static_cast<uint64_t>(r);
    if (ss != NULL) speed_show_count(ss, static_cast<uint64_t>(r));
    if (r == 0) break;  // the source ended early
    // The last chunk is paced too: a file of one chunk would otherwise pass
    // at full speed.
    const int paced = cdir_pace(run, static_cast<uint64_t>(r));
    if (*copied >= size) break;
    if (paced != 0 || cdir_need_exit(run)) {
      rc = -1;
      break;
    }
    if (ahead != nullptr) {
      char *t = cur;
      cur = next;
      next = t;
    }
  }
  // A read still out is waited for: the source object is the lane's again.
  ahead_stop(ahead);
  // Writes still in flight are done, or the copy is not.
  if (vbfile_flush(lane->vb[CDIR_DST]) != 0 && rc == 0) {
    if (!redo_due(lane)) {
      CDIR_LOG(cdir_file_fail_level(run), "o_write [%s] error: %s", show(cfg, dst_path, pbuf), last_text(run));
      cdir_run_stat_o_fail(cfg, run, 0, dst_path);
    }
    rc = -1;
  }
  if (ss != NULL) {
    CDIR_LOG(LOG2_DBG, "%s", speed_show_summary(ss));
    speed_show_exit(ss);
  }
  // Fewer bytes than listed: the source shrank under the copy, and what
  // was written is not the file.
  if (rc == 0 && *copied < size) {
    CDIR_LOG(LOG2_ERR, "i_read [%s] error: changed during the copy (ended at %llu of %llu bytes)",
             show(cfg, src_path, pbuf), static_cast<unsigned long long>(offset + *copied),
             static_cast<unsigned long long>(offset + size));
    cdir_run_stat_i_fail(cfg, run, 0, src_path);
    rc = -1;
  }
  return rc;
}

int cdir_lane_copy_holes(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, const char *src_path,
                         const char *dst_path,
                         uint64_t offset, uint64_t size) {
  uint64_t copied = 0;
  vbfile_t *in = lane->vb[CDIR_SRC];
  // Only a local source tells where its holes are.
  os_file_t *local = vbfile_local_file(in);
  if (!in->ops->local_files || local == nullptr)
    return cdir_lane_copy_data(cfg, run, lane, src_path, dst_path, offset, size, &copied);
  const uint64_t end = offset + size;
  // The open's listing check has read the blocks already, mostly.
  int64_t blocks = vbfile_blocks(in);
  os_stat_t ss;
  if (blocks < 0 && os_file_get_stat(local, &ss) == 1) blocks = static_cast<int64_t>(ss.blocks);
  const bool sparse = blocks >= 0 && static_cast<uint64_t>(blocks) * 512 < end;
  if (!sparse) return cdir_lane_copy_data(cfg, run, lane, src_path, dst_path, offset, size, &copied);
  uint64_t from = offset;
  while (from < end) {
    int64_t a = 0;
    int64_t b = 0;
    const int r = os_file_data_extent(local, static_cast<int64_t>(from), &a, &b);
    if (r == 0) break;
    if (r < 0) {  // the file system cannot tell: the rest is data
      a = static_cast<int64_t>(from);
      b = static_cast<int64_t>(end);
    }
    if (static_cast<uint64_t>(a) >= end) break;
    const uint64_t stop = static_cast<uint64_t>(b) < end ? static_cast<uint64_t>(b) : end;
    if (stop <= static_cast<uint64_t>(a)) break;
    if (cdir_lane_copy_data(cfg, run, lane, src_path, dst_path, static_cast<uint64_t>(a), stop - static_cast<uint64_t>(a),
                            &copied) != 0)
      return -1;
    from = stop;
  }
  if (vbfile_ftruncate(lane->vb[CDIR_DST], end) != 0) {
    if (redo_due(lane)) return -1;
    char pbuf[CDIR_PATH_SIZE];
    CDIR_LOG(cdir_file_fail_level(run), "o_write [%s] error: %s", show(cfg, dst_path, pbuf), last_text(run));
    cdir_run_stat_o_fail(cfg, run, 0, dst_path);
    return -1;
  }
  return 0;
}
