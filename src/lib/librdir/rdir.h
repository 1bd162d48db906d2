// Listing and batch text: the stat item and the stat array of one listing,
// the 16-field stat line with its writer and reader, the hard-link table the
// reader fills, the batch command lines and the read-reply frame.
//
// Names and link targets stay tab-escaped everywhere in this text and in the
// items read from it; a path is decoded only where it is used
// (path_build_unescape_name). Item names are escaped zz names: the escaped
// entry name followed by the four characters \0\0.
//
// Every line read here comes from a peer or a file: field counts, lengths
// and numbers are checked before anything is stored, and a malformed line is
// logged (tag "rdir", level err) and refused.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_array.h"
#include "libpal/basic/pl_map.h"
#include "libpal/memory/mem_alloc_mgr.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_builder.h"

// ---- Stat item and stat array ---------------------------------------------------

// Flags word of an item: the low byte is the engine's state code (0 from a
// listing); this bit marks a further hard link of a regular file met earlier.
#define MSTAT_ITEM_HARDLINK 0x100u
#define MSTAT_ITEM_STATE_MASK 0xffu

// Fields ordered so that none is padded on a 64-bit target (a directory's
// listing holds one item per entry).
typedef struct mstat_item_s {
  char *name;  // escaped zz name, owned by the array (its arena)
  char *link;  // escaped link target, or the escaped zz first-link path of a
               // hard-link item; NULL when there is none
  uint32_t type;
  uint32_t mode;
  uint32_t mode_alt;
  uint32_t uid;
  uint32_t gid;
  uint16_t flags;
  uint64_t size;  // 0 for links and hard-link items; the value size of an attribute item
  uint64_t nlink;
  uint64_t ino;
  uint64_t file_id;
  uint64_t dev;
  uint64_t dst_size;  // written by the compare, never read from lines
  // An attribute item's value digest from the attribute list (hash_xxh64);
  // 0 when the list gave none (a peer that sends three fields, an entry).
  uint64_t digest;
  int64_t atime;
  int64_t mtime;
  int64_t ctime;
  // Sub-second parts of atime and mtime (0 .. 999999999); 0 from a line
  // that does not carry them (whole seconds).
  uint32_t atime_ns;
  uint32_t mtime_ns;
} mstat_item_t;

// Pool configuration of stat arrays: a name and the pool type (only 0).
typedef struct mstat_pool_conf_s {
  const char *name;
  int type;
  // When not NULL: the bytes every array made with this configuration
  // holds (its items' room and its name blocks) are added here and taken
  // off again as they are freed, atomically, so that a run can bound what
  // all its listings hold together. Must outlive the arrays.
  uint64_t *held;
} mstat_pool_conf_t;

typedef struct mstat_arena_block_s mstat_arena_block_t;

typedef struct mstat_s {
  int32_t ref;              // extra references, changed atomically; 0 = one owner
  uint32_t item_size;       // sizeof(mstat_item_t)
  uint32_t count;           // items held
  uint32_t hardlink_count;  // MSTAT_ITEM_HARDLINK items offered to mstat_cp_alloc
  // The items, contiguous: room for cap, the first count set. Grown by
  // doubling without touching the new room, so that only the items stored
  // take memory.
  mstat_item_t *items;
  uint32_t cap;
  uint32_t fail_count;      // items that could not be stored
  // Every name and link of the array, packed back to back in blocks (no
  // allocation of its own each); freed with the array.
  mstat_arena_block_t *arena;
  uint64_t text_bytes;      // bytes of the names and links in the arena
  uint64_t *held;           // the configuration's count of bytes held, or NULL
  uint64_t held_bytes;      // this array's share of it
} mstat_t;

// A new empty array (capacity 16); NULL when memory is short (nothing left
// allocated) or conf asks for a pool type other than 0. conf may be NULL.
mstat_t *mstat_new(const mstat_pool_conf_t *conf);
// One more holder. A NULL array is a hard assertion ("h!=NULL"). 0.
int mstat_ref_add(mstat_t *m);
// Drops one extra reference, or frees everything when none is left. 0; -1
// for NULL.
int mstat_free(mstat_t *m);
// Stores a copy of item (name and non-empty link copied into the arena, an
// empty link stored as NULL) at the end; the stored item, or NULL with the
// fail count raised. A hard-link item is counted before anything is copied.
mstat_item_t *mstat_cp_alloc(mstat_t *m, const mstat_item_t *item);
// Gives back the items' room beyond those stored (the doubling leaves up to
// half of it unused), for an array that is complete; the items may move.
// Nothing changes when memory is short.
void mstat_shrink(mstat_t *m);
// The first item (items are contiguous) and, in *count, how many there are.
mstat_item_t *mstat_get_item(mstat_t *m, uint32_t *count);
// Empties the array and the arena and zeroes the fail count; the hard-link
// count is kept.
void mstat_clear(mstat_t *m);
uint32_t mstat_get_fail_count(mstat_t *m);
// Bytes the array holds: its items and their names and links (each with
// its NUL). 0 for NULL.
uint64_t mstat_get_bytes(const mstat_t *m);
uint32_t mstat_get_hardlink_count(mstat_t *m);
// Moves the hard-link items out of the array into a new map (string keys
// compared by strcmp, neither copied nor freed): escaped zz name -> first-link
// path; the other items keep their order. NULL, with the array unchanged,
// when memory is short. Free the map with pl_map_exit before the array.
pl_map_t *mstat_split_hardlinks(mstat_t *m);

// ---- Hard-link table -------------------------------------------------------------

#define HARDLINK_TAB_SIZE 311u

typedef struct hardlink_key_s {
  uint64_t dev;
  uint64_t ino;
  uint64_t file_id;
  uint8_t tag;  // 0 for listing readers
} hardlink_key_t;

typedef struct hardlink_entry_s {
  hardlink_key_t key;
  struct hardlink_entry_s *next;
  char path[];  // first-link path, NUL-terminated
} hardlink_entry_t;

// Lives from engine set-up to close and is used by one thread (no lock).
typedef struct hardlink_tab_s {
  hardlink_entry_t *bucket[HARDLINK_TAB_SIZE];
} hardlink_tab_t;

hardlink_tab_t *hardlink_tab_new(void);
void hardlink_tab_free(hardlink_tab_t *t);  // NULL does nothing
// The first-link path stored under key (the newest of equal keys), or NULL.
const char *hardlink_tab_find(const hardlink_tab_t *t, const hardlink_key_t *key);
// Stores a copy of path ("" for NULL); NULL t or key, or short memory, adds nothing.
void hardlink_tab_add(hardlink_tab_t *t, const hardlink_key_t *key, const char *path);
// (dev ^ ino ^ (file_id << 16)) over their low 32 bits, modulo 311.
uint32_t hardlink_tab_bucket(const hardlink_key_t *key);

// ---- Names from peers ---------------------------------------------------------------

// 1 when the tab-escaped name ename decodes (exactly as the listing writes
// names, str_unescape_tab_buf) to one entry of a directory that can be
// joined to it without leaving it: not empty, not "." or "..", no "/". A backslash is an ordinary character. With allow_zz a decoded NUL ends
// the entry name (the rest is the kind and attribute name of a zz item name,
// not checked here); without it the whole decoded text must be the name.
// 0 otherwise, also for NULL and for escaped names of 8 KiB or more.
// Every reader of listing and batch text calls it on each name before use:
// a stat line whose name fails makes str_2_stat fail; a batch line whose
// name fails is answered with VERR_NAME_TOO_LONG and nothing is done for it.
// The engine calls it (allow_zz 1) on item names before building paths.
int rdir_name_is_safe(const char *ename, int allow_zz);

// ---- Stat lines --------------------------------------------------------------------

// What a listing from a peer may hold: an entry name of at most this many
// bytes (decoded; no file system takes a longer one) and attribute values
// of at most this size (the largest a file system stores). A line past
// either makes str_2_stat and rec_2_stat fail.
#define RDIR_NAME_MAX 255u
#define RDIR_ATTR_VALUE_MAX 65536u

// Reader context of one side. NULL in place of a context turns off dropping
// and hard-link detection.
typedef struct stat_drop_ctx_s {
  uint8_t windows_target;  // drop entries a Windows target cannot hold
  uint8_t hardlinks;       // detect hard links through tab
  uint64_t *drop_files;    // caller-owned counters of dropped entries
  uint64_t *drop_dirs;
  const char *dir;  // listed directory relative to the side's root; "" for the root
  hardlink_tab_t *tab;
} stat_drop_ctx_t;

// Field 5 of a stat line: 0x80 without OS_FILE_FLAG_MODE_ALT, else 0755 for
// a directory and 0644 for anything else.
uint32_t stat_mode_alt(uint32_t type);

// A stat line may carry two fields after the sixteenth: the nanoseconds of
// mtime and of atime ("%x" each, below 1000000000). Readers that know only
// sixteen fields ignore them; a line without them (or with other text
// there) reads as whole seconds.
#define STAT_LINE_FIELDS 16
#define STAT_LINE_FIELDS_NS 18

// Clears sb and writes the line of e ("\n"-ended) with the two nanosecond
// fields, preceded by "F " or "D " when with_kind is set. 0, or -1 when memory is short or a name
// cannot be escaped (sb left empty).
int stat_2_str(const os_dirent_t *e, int with_kind, str_builder_t *sb);

// Binary stat record of one entry, for a listing whose reader is in the
// same process: STAT_REC_TAG (never the CR of an end record), the numbers
// of the stat line as variable-length integers (with the three lengths
// that follow), then the escaped name, the escaped link target and the
// attribute summary, each NUL-ended. It carries exactly what the
// line carries, so an entry read from either is the same item; it never
// goes to a peer or a file.
#define STAT_REC_TAG 'B'

// Clears sb and writes the binary record of e. 0, or -1 when memory is
// short or a name cannot be escaped (sb left empty).
int stat_2_rec(const os_dirent_t *e, str_builder_t *sb);

// Adds the item(s) of one binary record of len bytes (its attribute summary
// is cut up in place) to m, as str_2_stat does for the line of the same
// entry. 0, or -1 (logged) for a record that is not one whole record or
// whose name fails rdir_name_is_safe.
int rec_2_stat(char *rec, uint32_t len, const stat_drop_ctx_t *ctx, mstat_t *m);

// 1 when ctx asks for a Windows target and the escaped name holds a
// backslash or the type is exactly OS_FILE_TYPE_SPECIAL (logged, and counted
// in *drop_dirs or *drop_files); else 0.
int libdir_stat_is_drop(const stat_drop_ctx_t *ctx, const char *name, uint32_t type, uint32_t mode);

// Adds the items of every "\n"-separated line of text (cut up in place;
// blank lines skipped) to m. 0, or -1 at the first malformed line (logged);
// items of earlier lines stay. A line whose name fails rdir_name_is_safe
// (allow_zz 0) is malformed, and an entry that cannot be stored (memory
// short) fails the same way, never left out in silence. A seventeenth
// field alone gives mtime's nanoseconds.
int str_2_stat(char *text, const stat_drop_ctx_t *ctx, mstat_t *m);

// ---- Batch lines ---------------------------------------------------------------------

// Directory line of batch command 2.
typedef struct mfile_dir_line_s {
  char *name;  // escaped, points into the scanned line
  os_file_lstat_t st;  // link NULL
} mfile_dir_line_t;

// File line of batch command 3.
typedef struct mfile_write_line_s {
  char *name;  // escaped, points into the scanned line
  char *data;  // Base64 file data, "" when none
  os_file_lstat_t st;  // link: escaped target in the line, "" when none
} mfile_write_line_t;

// Reply line of one written file: result 0 done, 1 open or create failed,
// 2 write failed; code the bytes written or the failure's status code.
typedef struct mfile_write_ret_s {
  int32_t result;
  int32_t code;
} mfile_write_ret_t;

// "%s\t%x\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u": escaped name, type, mode,
// mode_alt, ctime, mtime, atime, uid, gid. 0, or -1 with buf empty when the
// line does not fit size.
int libmfile_dir_sprintf(const char *name, const os_file_lstat_t *st, char *buf, int size);
// "%s\t%s\t%x\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u\t%s": escaped name, escaped
// link, type, mode, mode_alt, ctime, mtime, atime, uid, gid, Base64 data
// (NULL link and data as ""). 0, or -1 with buf empty when it does not fit.
int libmfile_write_sprintf(const char *name, const os_file_lstat_t *st, const char *data, char *buf, int size);
// Appends to sb the line libmfile_write_sprintf makes of the n bytes of data
// encoded, and its "\n". 0, or -1 when memory is short (sb as it was).
int libmfile_write_append(str_builder_t *sb, const char *name, const os_file_lstat_t *st, const void *data,
                          uint32_t n);
// The line libmfile_write_append makes, and its "\n", as str_escape_tab
// escapes them (the form a batch request's text takes on the wire), written
// into out (size bytes, a NUL after it when it has room): its length, or
// -1 when it does not fit (out then holds an unfinished part) or an
// argument is invalid. Any thread.
int libmfile_write_line_esc(char *out, uint32_t size, const char *name, const os_file_lstat_t *st, const void *data,
                            uint32_t n);
// The most bytes libmfile_write_line_esc writes for a name and a link
// target of those lengths and n bytes of data, the NUL behind it included.
uint64_t libmfile_write_esc_max(uint32_t name_len, uint32_t link_len, uint32_t n);
// Scan one line in place; 0, or -1 (logged) for a field count other than 9
// (11) or a field that is not a number.
int libmfile_dir_scanf(char *line, mfile_dir_line_t *out);
int libmfile_write_scanf(char *line, mfile_write_line_t *out);
// Reads the first "%d\t%d" line of text (its "\n" replaced by NUL); *used is
// the bytes up to and including the "\n" (strlen + 1 without one). 0, or -1
// (logged) for a malformed line.
int libmfile_write_get_info(char *text, int len, int *used, mfile_write_ret_t *out);

// ---- Digest lines (command 10) --------------------------------------------------------
// A small file's data digest: XXH3-128 of the bytes, its 16 bytes as 32
// lowercase hex digits. Both ends of a compare compute it the same way.
#define MFILE_DIGEST_TEXT_SIZE 33
// Writes the digest of data[0..len) into out (MFILE_DIGEST_TEXT_SIZE bytes,
// NUL-ended). Any thread.
void libmfile_data_digest(const void *data, uint32_t len, char *out);

// Reply line of one hashed file: "0\tSIZE\tDIGEST\n" (SIZE the bytes read,
// at most one past the count asked, decimal) or "CODE\n", the negative
// status code of why it could not be read.
typedef struct mfile_hash_ret_s {
  int32_t code;  // 0, or the failure's status code
  uint64_t size;
  char digest[MFILE_DIGEST_TEXT_SIZE];
} mfile_hash_ret_t;
// Parses the first line of text[0..len) (not NUL-ended). 0 with *used the
// bytes of the line and its "\n"; 1 when no "\n" is within len bytes (the
// caller reads more; a line is at most 64 bytes); -1 (logged) for a line
// that is malformed: a code that is no negative number or 0, a size that
// is no decimal of 64 bits, a digest that is not 32 lowercase hex digits.
int libmfile_hash_get_info(const char *text, uint32_t len, uint32_t *used, mfile_hash_ret_t *out);
// The longest reply line of a hashed file, its "\n" included.
#define MFILE_HASH_LINE_MAX 64

// ---- Read-reply frames ----------------------------------------------------------------
// A big-endian u32 header: bit 31 open failed, bit 30 read failed, bits 29..0
// the payload length. A flagged frame carries exactly 4 bytes: the status
// code as a big-endian i32. Otherwise the payload is the file's data.

#define RDIR_MAX_MLEN 0x3fffffffu
#define RDIR_FRAME_OPEN_FAILED 0x80000000u
#define RDIR_FRAME_READ_FAILED 0x40000000u

#define MFILE_FRAME_DATA 0
#define MFILE_FRAME_OPEN_ERR 1
#define MFILE_FRAME_READ_ERR 2

typedef struct mfile_frame_s {
  uint8_t open_failed;
  uint8_t read_failed;
  int32_t code;   // status code of a flagged frame
  uint32_t len;   // payload length
  char *data;     // copy of a data frame's payload (os_free); NULL when len is 0
} mfile_frame_t;

// Writes the 4-byte header of a frame of type MFILE_FRAME_* (other types
// are plain data). 0, or -1 when len > RDIR_MAX_MLEN (soft assertion).
int libmfile_read_set_data_len_err(void *header, uint32_t len, int type);
// Decodes the frame at buf (avail bytes; bits 31 and 30 of its header are
// cleared in the buffer). 0 with *used = 8 for a flagged frame or len + 4 for
// a data frame; -1 (logged, buffer untouched) for a frame that is short, a
// flagged frame whose length is not 4, or short memory.
int libmfile_read_get_data_len_err(char *buf, uint32_t avail, uint32_t *used, mfile_frame_t *out);
