// Settings of one run: what libcdir_open and side set-up fix before any
// thread of the run starts; read by the engine and by the back-ends of its
// sides.
#pragma once

#include "libcdir/cdir_base.h"

// Settings of the run: fixed at open (libcdir_open, from the parameter
// record) and at side set-up, before any thread of the run starts;
// read-only afterwards, read from any thread. No lock.
typedef struct cdir_settings_s {
  uint32_t kind;          // CDIR_KIND_*
  uint32_t i_rdir_flags;  // RDIR_FLAG_* of the source listing
  uint32_t flags;         // CDIR_FLAG_*
  uint32_t console;
  uint32_t sub_mode;      // CDIR_SUB_*
  int side;               // CDIR_SIDE_*: which tables the sides hold
  uint8_t is_file;        // the source is not a directory
  int sync_cal_timeout;   // ms
  int max_read_timeout;   // ms
  uint8_t need_dst_list;
  uint8_t del_flag;
  uint8_t need_posix_id;
  uint8_t need_posix_mode;
  uint8_t is_posix_2_win;
  char *user_name;
  char *group_name;
  int32_t default_uid;
  int32_t default_gid;
  uint32_t file_mode;
  uint32_t dir_mode;
  int sync_bs;
  int sync_win;  // sync_bs * sync_big_bs
  uint64_t start_ms;
  int batch_bs;  // bs, at most CDIR_BATCH_MAX: the text of one batch request
  int half_bs;   // batch_bs / 2: the largest file that goes in a batch
  int bs;
  uint64_t max_rate;
  mstat_pool_conf_t mstat_conf;
  // Signal mask of every thread the run starts (the caller's, kept by it
  // for the run), or NULL.
  void *thread_sigmask;
  // The progress line is drawn on this stream (stderr).
  FILE *progress_fp;
  // Standard error is a terminal: only then is the progress line drawn and
  // are its lines coloured.
  uint8_t stderr_tty;
  // The run may give entries any owner (it runs as root): owners are
  // compared and set.
  uint8_t may_chown;
  // The destination clears the set-user-ID and set-group-ID bits of every
  // entry it makes or changes (a daemon session confined to its user): the
  // bits are not wanted there, so their absence is no difference.
  uint8_t dst_drops_setid;
  // The destination root did not exist when the run began: the run makes it
  // and gives it the source root's attributes at the end.
  uint8_t dst_root_made;
} cdir_settings_t;
