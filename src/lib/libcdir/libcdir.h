// Copy and synchronisation engine: the parameter record that configures one
// run and the setters that turn command-line words into its fields.
//
// The setters only check words; what a value does is decided where the
// engine uses it. Every word comes from the user: an unknown one is logged
// (tag "cdir", level err) and, for modes and flags, refused with -1.
//
// The record must outlive the engine context, which keeps pointers into it
// (its error record and the listing and batch options).
#pragma once

#include <stdint.h>

#include "libpal/basic/verr.h"

// The listing and batch option records belong to their services.
#include "librdir/rdir_list.h"
#include "librdir/mfile.h"

// Engine flag bits (libcdir_param_t.flags).
#define CDIR_FLAG_SYNC_REASON 0x01u  // accepted; the reasons are always logged at dbg
#define CDIR_FLAG_FILE_OPS 0x02u     // one trace line per file operation on stdout
#define CDIR_FLAG_DRY_RUN 0x04u      // trace file operations without carrying them out
#define CDIR_FLAG_PROGRESS 0x08u     // progress line once a second
#define CDIR_FLAG_SUMMARY 0x10u      // final summary on stderr
#define CDIR_FLAG_DEBUG 0x20u        // per-file throughput counting in the data copy

// Kinds of run (libcdir_param_t.kind).
#define CDIR_KIND_COPY 0u
#define CDIR_KIND_SYNC 1u
#define CDIR_KIND_LS 2u
#define CDIR_KIND_STATFS 3u
#define CDIR_KIND_RM 4u  // no mode word selects it

// libcdir_param_t.modes_named bits.
#define CDIR_PARAM_FILE_MODE 0x1u
#define CDIR_PARAM_DIR_MODE 0x2u

// Comparison rules within copy and sync (libcdir_param_t.sub_mode); 0 lets
// the engine pick COPY_OVERWRITE for copy and SYNC_DIFF_SIZE_DATE for sync.
#define CDIR_SUB_COPY_DIFF_SIZE_DATE 2u
#define CDIR_SUB_COPY_NEWER 3u
#define CDIR_SUB_COPY_OVERWRITE 4u  // copies every file without a look at the destination
#define CDIR_SUB_SYNC_DIFF_SIZE_DATE 5u
#define CDIR_SUB_SYNC_BIN 6u
#define CDIR_SUB_SYNC_HASH 7u
#define CDIR_SUB_SYNC_RSYNC 8u
#define CDIR_SUB_SYNC_AUTO_HASH_RSYNC 9u

// Entries of one directory's listing at most, by default: 2^24, far above
// any directory a file system serves well, and below what the listing's
// memory of one directory may take on a 32-bit target.
#define CDIR_MAX_DIR_ENTRIES (1u << 24)
// Bytes one directory's listing may hold by default: its items, names and
// link targets together.
#define CDIR_MAX_DIR_BYTES (1ull << 30)

// Bytes the listings a run holds at once may take together (every
// directory's items, names and link targets, both sides, the listings read
// ahead included), by default: room for a directory of several million
// entries with long names on a 64-bit target, a million on a 32-bit one.
// A listing that would take the run past it fails, named, as a directory
// with too many entries does. param=list_mem=SIZE sets another.
#define CDIR_LIST_MEM_DEFAULT (sizeof(void *) >= 8 ? (2ull << 30) : (512ull << 20))

// Size of the buffer each filter item is normalised in; longer items are
// refused.
#define CDIR_FILTER_ITEM_SIZE 4096

typedef struct libcdir_param_s {
  char *i_url;    // source: local path or URL; required
  char *o_url;    // destination; required for copy and sync
  uint8_t del_flag;  // delete flag of the batch channel and the engine; 0 with del_directly
  uint32_t console;  // 1 when the command line runs the engine
  uint32_t flags;    // CDIR_FLAG_* bits
  uint32_t kind;     // CDIR_KIND_*
  uint32_t sub_mode;  // CDIR_SUB_*, or 0
  int32_t sync_cal_timeout;  // seconds one block-compare window may take
  int32_t max_read_timeout;  // seconds; also each side's URL read_timeout
  int32_t max_rate;          // bytes per second of file data, 0 = no limit
  int32_t bs;                // transfer block size
  int32_t sync_bs;           // block size of the block compare
  int32_t sync_big_bs;       // sync_bs blocks compared per window
  // Entries one directory's listing may hold (files, subdirectories and
  // attribute items together); 0 = CDIR_MAX_DIR_ENTRIES. A listing that
  // goes past it ends the run (a peer listing one directory for ever would
  // otherwise take all memory).
  uint32_t max_dir_entries;
  // Bytes one directory's listing may hold (mstat_get_bytes of its two
  // arrays); 0 = CDIR_MAX_DIR_BYTES. Past it the run ends as past the
  // entry bound (a peer's long names would take memory as many entries do).
  uint64_t max_dir_bytes;
  // Bytes all the listings the run holds at once may take (param key
  // list_mem); 0 = CDIR_LIST_MEM_DEFAULT.
  uint64_t list_mem;
  char *user_name;   // owner of the entries written on the destination, or NULL
  char *group_name;  // their group, or NULL
  uint32_t file_mode;
  uint32_t dir_mode;
  // Which of file_mode and dir_mode the user named (CDIR_PARAM_FILE_MODE,
  // CDIR_PARAM_DIR_MODE): a named one replaces the source's modes, a
  // default only those of a source that has none.
  uint32_t modes_named;
  char *olist;  // list output: NULL or "stdout", "none", or a file name
  librdir_param_t i_rdir;  // source listing options; the filter lists live here
  libmfile_param_t mfile;  // batch-channel options
  librdir_param_t o_rdir;  // destination listing options
  vperror_t err;           // filled by engine open on failure
  // The error class of that failure (as libcdir_verr_2_eno gives) where its
  // code alone does not give it: CDIR_ENO_IO for a daemon lost during set-up
  // (it had answered: the run lost it, it was not out of reach); else 0.
  int32_t err_class;
  void *thread_sigmask;    // signal mask of every engine thread, or NULL
} libcdir_param_t;

// Zeroes the whole record, then sets the defaults: del_flag 1, the timeouts
// 30 s and 300 s, bs 2 MiB, sync_bs 64 KiB, sync_big_bs 1024, file mode 0644,
// dir mode 0755; both listings timeout 5000 ms; batch options max size
// 512 KiB, timeout 5000 ms, delete flag 1, modes 0644 and 0755.
void libcdir_param_init(libcdir_param_t *param);

// Exact, case-sensitive mode word: "ls" and "statfs" set the kind only (the
// sub-mode is read for copy and sync alone); "cp", "copy_overwrite",
// "copy_no_overwrite", "copy_diff_size_date", "copy_newer", "sync",
// "sync_diff_size_date", "sync_diff_size_date_bin", "sync_diff_size_date_hash",
// "sync_diff_size_date_rsync" and "sync_diff_size_date_auto_hash_rsync" set
// both. 0, or -1 with "invalid mode [%s]" and the record unchanged.
int libcdir_set_param_mode(libcdir_param_t *param, const char *mode);

// Comma-separated flag words (list is not modified): acl, hardlinks,
// alt_stream, xattr, i_rdir, o_rdir, a_rdir (listing bits), sync_reason,
// file_ops, dry_run, debug (engine bits), del_directly (del_flag 0). An unknown
// or empty word gives "error: invalid flag [%s]: no such flag word ..." and -1 at once: engine bits and
// del_flag of earlier words stay, the listing flags and the batch delete flag
// are untouched. Otherwise both listing flag words are replaced (each with
// RDIR_FLAG_ON) and the batch delete flag becomes del_flag.
int libcdir_set_param_flag(libcdir_param_t *param, char *list);

// key=value pairs joined by "&"; values are backslash-unescaped and the last
// duplicate wins. user_name and group_name store a copy (os_free), file_mode
// and dir_mode are octal (at most 07777; each sets its bit in modes_named),
// max_rate a size text (capped at
// INT32_MAX; "0" is no limit). 0. -1 with the record unchanged when a key is
// none of these (each logged as "error: invalid key=[%s]: no such param key ...",
// err): a misspelt max_rate must not become a run without a rate limit. -1
// with the record unchanged for an item that is no KEY=VALUE pair ("max_rate",
// "=1", the empty item of "a=1&" or "&"), each logged as "error: invalid param [%s]:
// param= takes KEY=VALUE pairs ..." (err); "" sets nothing and gives 0. -1 at
// the first value its key cannot take, logged as "error: invalid value [%s=%s]"
// (err), with that field unchanged (the fields of pairs before it are set).
int libcdir_set_param_kv(libcdir_param_t *param, char *list);

// Comma-separated filter patterns into the include, exclude, dir_include and
// dir_exclude lists of i_rdir (TAB-separated globs, os_malloc strings; the
// lists it replaces are freed, an empty list is NULL). A leading "-" makes an
// exclude pattern, a trailing "/" a directory pattern, a leading "/" anchors
// the pattern at the root. 0; or -1 with every list unchanged when an item
// has CDIR_FILTER_ITEM_SIZE bytes or more ("error: filter item too long ...",
// err), a pattern cannot be read ("error: invalid filter [...]: ...", err)
// or memory is short: a filter applied in part is another filter.
int libcdir_set_filter(libcdir_param_t *param, const char *list);

// The names of copy_overwrite, copy_diff_size_date and sync_diff_size_date
// that begin with prefix ("cp" reads as "copy"; cut to 255 characters), each
// followed by "\n", into out (emptied first; names that do not fit are left
// out). 0.
int libcdir_list_modes(const char *prefix, char *out, int size);

// Word families of libcdir_param_word.
#define CDIR_WORDS_MODE 0       // every word libcdir_set_param_mode takes
#define CDIR_WORDS_FLAG 1       // every word libcdir_set_param_flag takes
#define CDIR_WORDS_PARAM_KEY 2  // every key libcdir_set_param_kv takes

// The i-th word (from 0) of a family, in the setter's own table order, so a
// usage text lists exactly what the setters take. A static string; NULL past
// the last word, for a negative i or an unknown family. No lock.
const char *libcdir_param_word(int family, int i);

// ---- Engine run ---------------------------------------------------------------------

typedef struct libcdir_ctx_s libcdir_ctx_t;

// Process-wide set-up (client configuration, daemon client) before the first
// open, and tear-down after the last close. 0.
int libcdir_init(void);
void libcdir_exit(void);

// Checks the parameters, resolves both sides, opens the back-ends the mode
// needs and starts the run. The context, or NULL with the reason in
// param->err (its status code and message) and, where the code alone does
// not give the run's class, param->err_class. param must outlive the context.
// Main thread.
libcdir_ctx_t *libcdir_open(libcdir_param_t *param);

// Waits for the run to end: 0 completed, 2 completed with warnings (a
// failure or drop counter is non-zero: entries were left undone), 3..8 the
// error class that stopped or failed the run, 7 cancelled. With console 1
// the final summary goes to stderr whenever the run has such failures (or
// CDIR_FLAG_SUMMARY is set). Main thread.
int libcdir_wait_stop(libcdir_ctx_t *ctx);

// Stops whatever still runs and frees the context. Main thread, after wait
// (or never, when open failed: open frees its own context).
void libcdir_close(libcdir_ctx_t *ctx);

// Asks the run to end (user cancel); NULL is ignored. Any thread, also a
// signal handler. 0.
int libcdir_stop(libcdir_ctx_t *ctx);

// Error class (-1, -3..-8) of a status code, or 0 for a code of no class.
int libcdir_verr_2_eno(int verr);
