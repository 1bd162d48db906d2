// Settings of one run: what libcdir_open and side set-up fix before any
// thread of the run starts; read by the engine and by the back-ends of its
// sides.
#pragma once

#include "libcdir/cdir_base.h"

// Settings of the run: fixed at open (libcdir_open, from the parameter
// record) and at side set-up (cdir_sides_init and the sides' own set-up),
// before any thread of the run starts; read-only afterwards, read from any
// thread. No lock. "open" below is libcdir_open, "set-up" cdir_sides_init.
typedef struct cdir_settings_s {
  uint32_t kind;          // CDIR_KIND_*; open
  uint32_t i_rdir_flags;  // RDIR_FLAG_* of the source listing; open
  uint32_t flags;         // CDIR_FLAG_*; open
  uint32_t console;       // 1: the summary may go to standard error; open
  // CDIR_SUB_*: open; set-up gives a copy or sync without one its default.
  uint32_t sub_mode;
  int side;               // CDIR_SIDE_*: which tables the sides hold; set-up
  uint8_t is_file;        // the source is not a directory; set-up
  int sync_cal_timeout;   // ms a window's hashes may take; open
  int max_read_timeout;   // ms a listing or batch read may wait; open
  // The walk lists the destination too (not for a plain overwriting
  // copy); set-up.
  uint8_t need_dst_list;
  uint8_t del_flag;        // open
  // Derived from the sides by cdir_init_posix_flag at set-up: every entry
  // written takes the parameters' owner ids (need_posix_id: the source is
  // not POSIX, or the sides are not both this machine's) and modes
  // (need_posix_mode: the source is not POSIX, both; use_file_mode and
  // use_dir_mode: the user named that mode and a side is a daemon),
  // applied by cdir_lstat_take_settings; is_posix_2_win: a POSIX
  // source, a destination that is not.
  uint8_t need_posix_id;
  uint8_t need_posix_mode;
  uint8_t use_file_mode;
  uint8_t use_dir_mode;
  uint8_t is_posix_2_win;
  // Owner names of new entries on a destination that needs them (the
  // parameter record's text, kept by the caller for the run); open.
  char *user_name;
  char *group_name;
  // Their ids, -1 for none: -1 at open, resolved by the destination's side
  // set-up.
  int32_t default_uid;
  int32_t default_gid;
  uint32_t file_mode;  // open
  uint32_t dir_mode;   // open
  uint32_t modes_named;  // CDIR_PARAM_FILE_MODE, CDIR_PARAM_DIR_MODE; open
  int sync_bs;         // block of the block compare; open
  int sync_win;        // sync_bs * sync_big_bs, at most 1 GiB; open
  uint64_t start_ms;   // when the run was opened (cdir_now_ms); open
  int batch_bs;  // bs, at most CDIR_BATCH_MAX: the text of one batch request; open
  int half_bs;   // batch_bs / 2: the largest file that goes in a batch; open
  int bs;        // size of a data buffer; open
  uint64_t max_rate;  // bytes per second, 0: no limit; open
  uint32_t max_dir_entries;  // of one directory's listing, 0: CDIR_MAX_DIR_ENTRIES; open
  uint64_t max_dir_bytes;    // of one directory's listing, 0: CDIR_MAX_DIR_BYTES; open
  uint64_t list_mem;         // bytes all listings held may take together (run.list_held); open
  mstat_pool_conf_t mstat_conf;  // of the listings' item pools; open
  // Signal mask of every thread the run starts (the caller's, kept by it
  // for the run), or NULL; open.
  void *thread_sigmask;
  // The progress line is drawn on this stream (stderr); open.
  FILE *progress_fp;
  // Standard error is a terminal: only then is the progress line drawn and
  // are its lines coloured; open.
  uint8_t stderr_tty;
  // The run may give entries any owner (it runs as root): owners are
  // compared and set. Set-up; a destination daemon's set-up may clear it.
  uint8_t may_chown;
  // The destination clears the set-user-ID and set-group-ID bits of every
  // entry it makes or changes (a daemon session confined to its user): the
  // bits are not wanted there, so their absence is no difference. The
  // destination's side set-up.
  uint8_t dst_drops_setid;
  // The destination root did not exist when the run began: the run makes it
  // and gives it the source root's attributes at the end. Set-up.
  uint8_t dst_root_made;
} cdir_settings_t;
