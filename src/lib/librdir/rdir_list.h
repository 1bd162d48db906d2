// Listing service: enumerates a local directory tree on its own command
// server thread ("rdir_cmder") and hands the result to one reader as stat
// lines (rdir.h) in record queues.
//
// Per-directory mode: librdir_enum_dir lists one directory into two streams,
// files and subdirectories, each closed by the end record "\r%d" with the
// enumeration's status code. The reader gets each stream's chunks prefixed
// with 'F' or 'D'.
//
// Recursive mode (flag RDIR_FLAG_RECURSIVE): one sorted breadth-first walk
// from the root, all in the file queue: per directory "O %s\n" (path relative
// to the root, "/" for the root), "F "/"D " stat lines (subdirectories first,
// each group in name order), then "E %d\r", or "R %d\r" alone when it could
// not be opened; after the walk "X %lld\r" (subdirectories left out) and the
// last record "\r".
//
// Entries pass a filter of case-insensitive glob patterns first; the filter
// path of an entry is "<dir relative to the root>/<name>", with a trailing
// "/" for a directory.
#pragma once

#include <stdint.h>

#include "libpal/basic/verr.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_vector.h"
#include "libpal/rt/tframe/cmder.h"
#include "librdir/rdir.h"

// Listing flag bits (librdir_param_t.flags).
#define RDIR_FLAG_ON 0x01u         // always set by the engine
#define RDIR_FLAG_XATTR 0x02u      // list extended attributes
#define RDIR_FLAG_ACL 0x04u
#define RDIR_FLAG_HARDLINK 0x08u
#define RDIR_FLAG_RECURSIVE 0x200u // one recursive stream instead of per-directory streams
// The listing of a run's destination: temporary names of unfinished writes
// that an earlier run left are removed as they are met. Every listing
// leaves them out.
#define RDIR_FLAG_CLEAN_TMP 0x400u

// Messages of the service's command server.
#define RDIR_MSG_LSDIR 1   // list one directory (data: its full path)
#define RDIR_MSG_LSDIR2 2  // walk the tree from a directory (data: its full path)

// ---- Filter ----------------------------------------------------------------------

#define RDIR_FILTER_INCLUDE 0x1u  // mode bit: the include vector holds a pattern
#define RDIR_FILTER_EXCLUDE 0x2u  // mode bit: the exclude vector holds a pattern

typedef struct rdir_filter_group_s {
  str_vector_t *include;  // own copies, no duplicates
  str_vector_t *exclude;
  uint32_t mode;          // RDIR_FILTER_* bits
} rdir_filter_group_t;

typedef struct rdir_filter_s {
  rdir_filter_group_t file;
  rdir_filter_group_t dir;
} rdir_filter_t;

// Pattern lists are TAB-separated (empty pieces skipped; NULL is empty).
// NULL when memory is short.
rdir_filter_t *rdir_filter_new(const char *include, const char *exclude, const char *dir_include,
                               const char *dir_exclude);
void rdir_filter_free(rdir_filter_t *f);  // NULL does nothing
// 1 keep, 0 leave out. A directory is decided by the directory group alone;
// a file must pass the directory group (when it has patterns) and then the
// file group. A NULL filter keeps everything.
int rdir_filter_check(const rdir_filter_t *f, const char *path, int is_dir);
// One group: exclude patterns win; with include patterns only, a directory is
// also kept when a pattern begins with its path, so that the walk reaches
// directories named deeper in the pattern.
int rdir_filter_match(const rdir_filter_group_t *g, const char *path, int is_dir);

// ---- Service -----------------------------------------------------------------------

// Options; filled by the engine and also sent to the daemon.
typedef struct librdir_param_s {
  uint32_t flags;       // RDIR_FLAG_* bits
  int32_t timeout;      // read time-out in ms; 0 means 3000
  char *include;        // file include patterns, each ended by a TAB
  char *exclude;        // file exclude patterns
  char *dir_include;    // directory include patterns
  char *dir_exclude;    // directory exclude patterns
  char *misc_exclude;   // logged and carried, not applied here
  void *reserved;       // not read here
  void *thread_sigmask; // the engine's thread signal mask; not read here
  vperror_t *errp;      // where librdir_open reports its failure
  // Attribute summaries leave out "trusted.*" attributes: set by a daemon
  // for a user who may not read them, never from a peer's options.
  uint8_t no_trusted;
  // Set by a daemon for a session that may open up its own directories,
  // never from a peer's options: before the recursive walk enters a
  // subdirectory whose owner bits lack reading, search or writing, it hands
  // closed_dir an O_PATH descriptor of it (which the hook takes). NULL:
  // none.
  void (*closed_dir)(void *user, int pin);
  void *closed_dir_user;
} librdir_param_t;

// Records of one queue held back by the service thread and queued together
// as one queue record (a batch: per record its u32 length in host order,
// then its bytes), so that the reader is woken once per batch rather than
// once per record. A batch is queued when it holds RDIR_STAGE_RECORDS
// records or RDIR_STAGE_BYTES bytes, when its first record has waited
// RDIR_STAGE_MS, and with every end record (end of a directory and of the
// stream). The reader takes batches apart again (rdir_pending_t): what
// librdir_read_item_list hands out, record by record, is unchanged.
#define RDIR_STAGE_RECORDS 256u
#define RDIR_STAGE_BYTES (32u * 1024u)
#define RDIR_STAGE_MS 20u
// Binary records are taken apart on the reader's thread without a copy:
// their batches are larger, so that a reader that keeps up with the listing
// is woken a few times per thousand entries.
#define RDIR_STAGE_ITEM_RECORDS 2048u
#define RDIR_STAGE_ITEM_BYTES (128u * 1024u)

typedef struct rdir_stage_s {
  qbuf_t *queue;       // where the records go
  char *buf;           // per record: u32 length (host order), then the data
  uint32_t max_records;  // a batch is due at this many records
  uint32_t max_bytes;    // or bytes (RDIR_STAGE_* or RDIR_STAGE_ITEM_*)
  uint32_t cap;        // 2 * max_bytes; a larger record is queued alone
  uint32_t len;
  uint32_t count;
  uint64_t first_ms;   // coarse monotonic time of the first held record
} rdir_stage_t;

// The reader's side of one queue: batches taken from the queue whose
// records have not been handed out yet.
typedef struct rdir_pending_s {
  char *buf;     // batches back to back
  uint32_t pos;  // the next record not handed out
  uint32_t len;
  uint32_t cap;
} rdir_pending_t;

typedef struct librdir_ctx_s {
  char *root;              // the opened directory, one trailing separator removed
  // Descriptor of the root directory, opened once: every directory below it
  // is opened from here without following a link in any component, so a
  // directory swapped for a link is reported, never listed through.
  int root_fd;
  uint32_t dir_flags;      // open flags of the enumeration
  uint32_t flags;          // the options' flags
  int32_t read_timeout;    // ms
  int32_t write_timeout;   // ms
  uint32_t root_len;
  vperror_t *errp;
  qbuf_t *dir_queue;
  qbuf_t *file_queue;
  cmder_t *cmder;
  rdir_filter_t *filter;
  str_builder_t *line;     // the line being built (service thread only)
  os_dir_t *dir;           // the directory being read, or NULL
  uint8_t dir_done;        // the reader has seen that stream's end record
  uint8_t file_done;
  // Per-directory listings are written as binary stat records (rdir.h) for
  // librdir_read_items; set at open, never from a peer's options.
  uint8_t items;
  uint64_t walk_dropped;   // recursive mode: subdirectories left out for their name
  void (*closed_dir)(void *user, int pin);  // the options' hook, or NULL
  void *closed_dir_user;
  rdir_stage_t file_stage; // records on their way to file_queue (service thread only)
  rdir_stage_t dir_stage;  // records on their way to dir_queue
  rdir_pending_t file_pending;  // reader only
  rdir_pending_t dir_pending;
} librdir_ctx_t;

// Checks that dir opens, starts the service and posts the root's listing.
// NULL on failure with the options' errp set (status code of errno and the
// system's text; VERR_NO_MEMORY when a queue cannot be made).
librdir_ctx_t *librdir_open(const char *dir, const librdir_param_t *options);
// librdir_open for a reader in this process. items holds RDIR_ITEMS_* bits:
// RDIR_ITEMS, every per-directory listing is written as binary stat records,
// taken with librdir_read_items (librdir_read_item_list must not be used
// then; the recursive stream stays text); RDIR_ITEMS_NO_ROOT, the root's
// listing is not posted (a further lister of a tree already opened). Same
// results as librdir_open.
#define RDIR_ITEMS 0x1
#define RDIR_ITEMS_NO_ROOT 0x2
librdir_ctx_t *librdir_open_items(const char *dir, const librdir_param_t *options, int items);
// Posts the listing of one directory (full path) / the walk from it. 0, or
// the command server's negative code (logged). A directory below the root is
// opened from the root's descriptor: a link anywhere on its path (the
// directory swapped for a link after its parent was listed) ends its listing
// with VERR_LINK_LOOP, a path outside the root with VERR_NOT_SAME_DEVICE.
int librdir_enum_dir(librdir_ctx_t *ctx, const char *dir);
int librdir_enum_dir2(librdir_ctx_t *ctx, const char *dir);
// Whole records into buf (not NUL-terminated), at most cap bytes and, past
// the first record, no more than about 64 KiB; 0 when nothing arrived
// within the read time-out; -1 for bad arguments.
// Per-directory mode: one stream's records with the prefix 'F' or 'D'; all
// of a stream's records up to its end record, then the other stream. The
// subdirectory stream's end record, which ends a directory's text, comes
// after the file stream's.
int librdir_read_item_list(librdir_ctx_t *ctx, char *buf, int cap);
int librdir_read_item_list1(librdir_ctx_t *ctx, char *buf, int cap);
int librdir_read_item_list2(librdir_ctx_t *ctx, char *buf, int cap);
// Per-directory mode with binary records: adds the records of the current
// directory's file stream to files, then those of its subdirectory stream
// to dirs (rec_2_stat with drop, which may be NULL), as far as they have
// come. Waits up to the read time-out only while nothing is pending. The
// count of records taken (end records included), with *done set to 1 once
// both streams have ended (the next call starts the next directory) and
// *status set to each non-zero end code; 0 when nothing came within the
// time-out; -1 for bad arguments or a record that is not a stat record
// (logged; the directory's remaining records are not taken).
int librdir_read_items(librdir_ctx_t *ctx, mstat_t *files, mstat_t *dirs, const stat_drop_ctx_t *drop, int32_t *status,
                       uint8_t *done);
// Waits until the server is idle, stops it and frees everything. NULL does
// nothing.
void librdir_close(librdir_ctx_t *ctx);

// ---- Internals, exposed for the tests ------------------------------------------

int librdir_msg_proc(int id, void *data, cmder_proc_ctx_t *pctx);
int librdir_cmd_lsdir(librdir_ctx_t *ctx, const char *path);
int librdir_cmd_lsdir2(librdir_ctx_t *ctx, const char *path);
int rdir_qbuf_write(librdir_ctx_t *ctx, qbuf_t *queue, const void *data, uint32_t len);
// Holds one record for stage's queue, queueing the batch when it is due
// (see rdir_stage_t). 0, or the failed write's result (logged; a record
// that cannot be held or queued is lost, as with rdir_qbuf_write).
int rdir_stage_put(librdir_ctx_t *ctx, rdir_stage_t *stage, const void *data, uint32_t len);
// Queues every held record of stage as one batch. 0, or the failed write's
// result (the batch is lost, logged).
int rdir_stage_flush(librdir_ctx_t *ctx, rdir_stage_t *stage);
// 1 keep, 0 leave out ("." and ".." included); a kept link gets size 0.
int rdir_dirent_need_add(librdir_ctx_t *ctx, os_dirent_t *entry, const char *rel_dir);
int pl_lsdir_func(const char *dir, int event, int verr, const void *entry, void *user);
