// How finely the times of two sides can be told apart: the step of each
// side's times (from its file system and its root's own times), and the
// compare of two times at the coarser step of the two; and the run's
// monotonic clock.
#include <strings.h>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_log.h"
#include "libpal/env/pl_alloc.h"

namespace {

// File systems whose times are two seconds apart (or whose clients round
// them so): their copies are never exactly the source's time.
bool fs_is_coarse(const char *fs_name) {
  static constexpr const char *kCoarse[] = {"msdos", "vfat", "fat", "exfat"};
  for (const char *n : kCoarse)
    if (strcasecmp(fs_name, n) == 0) return true;
  return false;
}

// The largest power of ten (up to a second) that divides ns: a time the
// file system keeps to the step s is always a multiple of s.
uint32_t pow10_of(uint32_t ns) {
  if (ns == 0) return OS_NSEC_PER_SEC;
  uint32_t step = 1;
  while (step < OS_NSEC_PER_SEC && ns % (step * 10u) == 0) step *= 10u;
  return step;
}

}  // namespace

uint32_t cdir_ns_part(const os_timespec_t &t) {
  return t.nsec >= 0 && static_cast<uint32_t>(t.nsec) < OS_NSEC_PER_SEC ? static_cast<uint32_t>(t.nsec) : 0u;
}

int cdir_times_equal(int64_t a_sec, uint32_t a_ns, int64_t b_sec, uint32_t b_ns, uint32_t step) {
  if (step == CDIR_TIME_COARSE) {
    // The distance as an unsigned value: far dates must not overflow.
    const uint64_t d = a_sec > b_sec ? static_cast<uint64_t>(a_sec) - static_cast<uint64_t>(b_sec)
                                     : static_cast<uint64_t>(b_sec) - static_cast<uint64_t>(a_sec);
    return d < CDIR_TIME_SLACK_SEC ? 1 : 0;
  }
  if (a_sec != b_sec) return 0;
  // Steps are powers of ten up to a second: the parts agree when their
  // multiples of the step do.
  return a_ns / step == b_ns / step ? 1 : 0;
}

int cdir_source_moved_on(const cdir_side_t *src, const os_stat_t *now, const mstat_item_t *item) {
  // A coarse side changes within its slack too: a second is what it can tell.
  const uint32_t step = src->time_step;
  return static_cast<uint64_t>(now->size) != item->size ||
                 !cdir_times_equal(now->mtime.sec, cdir_ns_part(now->mtime), item->mtime, item->mtime_ns,
                                   step == CDIR_TIME_COARSE ? OS_NSEC_PER_SEC : step)
             ? 1
             : 0;
}

uint32_t cdir_side_time_step(const char *fs_name, const os_stat_t *root, int times_ns) {
  if (fs_name != NULL && fs_is_coarse(fs_name)) return CDIR_TIME_COARSE;
  if (!times_ns) return OS_NSEC_PER_SEC;
  if (root == NULL) return CDIR_TIME_EXACT;
  // The finest of the root's three times: the change time is the kernel's
  // own, so a file system that keeps whole seconds (or tenths of a
  // microsecond) shows it there, and one that keeps nanoseconds almost
  // never gives all three a round value.
  uint32_t step = pow10_of(cdir_ns_part(root->ctime));
  const uint32_t m = pow10_of(cdir_ns_part(root->mtime));
  const uint32_t a = pow10_of(cdir_ns_part(root->atime));
  if (m < step) step = m;
  if (a < step) step = a;
  return step;
}

void cdir_side_set_time_step(cdir_side_t *side) {
  side->time_step = cdir_side_time_step(side->fs.fs_name, side->not_exist ? NULL : &side->root.st, side->times_ns);
  CDIR_LOG(LOG2_DBG, "[%s] fs=%s time_step=%u", side->path, side->fs.fs_name, side->time_step);
}

uint32_t cdir_time_step(const libcdir_ctx_t *ctx) {
  const uint32_t s = ctx->sides[CDIR_SRC].time_step;
  const uint32_t d = ctx->sides[CDIR_DST].time_step;
  if (s == CDIR_TIME_COARSE || d == CDIR_TIME_COARSE) return CDIR_TIME_COARSE;
  return s > d ? s : d;
}

uint64_t cdir_now_ms(void) { return os_monotonic_ms(); }
