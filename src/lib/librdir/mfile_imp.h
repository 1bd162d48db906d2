// Inside the batch file-operation service: the request directory held open
// and the work on one list item, always through that directory's descriptor.
//
// Every item of a list is one entry of the request directory (a hard link's
// existing file: a path below it). Nothing is ever looked up by a full path
// string: entries are opened with O_NOFOLLOW from the directory descriptor
// and changed through the descriptor so opened, or made, linked and removed
// with the *at calls on their parent's descriptor. A link or a directory
// swapped in by someone else is then either refused or acted on as itself,
// inside the directory; nothing outside it can be reached.
//
// Item calls report failures through errno (0 / -1), or return the reply
// record they made. They take no lock: the workers of a list run them at
// once on different items of the same directory.
#pragma once

#include <stdint.h>

#include <atomic>

#include "libpal/os/os_stat.h"
#include "libpal/string/path.h"
#include "librdir/mfile.h"

// A decoded name holds up to a path, a kind and a stream, each NUL-ended,
// and the closing NUL of the list.
#define MFILE_ZZ_SIZE (PL_PATH_SIZE + 520)
#define MFILE_REPLY_TEXT_SIZE 32

// The directory of a request, opened once when the request names it.
// Created and released by the service thread only (refs is not atomic): the
// context holds one reference, every item handed to a worker one more, so
// the descriptor stays open until the last of the list's lines is out even
// when the next request already names another directory.
typedef struct mfile_dir_s {
  int fd;   // O_RDONLY | O_DIRECTORY; -1 when it could not be opened
  int err;  // errno of that failure
  int refs;
  // Its identity: two requests that name one directory get two of these.
  uint64_t dev;
  uint64_t ino;
  // What the system gives a new file made here, learned from the first one
  // any thread makes (see mfile_write_item): new_state 0 not yet, 1 being
  // learned, 2 known, and then new_uid, new_gid and new_perm (the
  // permission bits a file asked for with 0777 gets: the umask or the
  // directory's default ACL) are set.
  // A cache beside the descriptor, filled through const handles.
  mutable std::atomic<int> new_state;
  mutable uint32_t new_uid;
  mutable uint32_t new_gid;
  mutable uint32_t new_perm;
  char path[MFILE_ROOT_SIZE];  // for messages only, never opened again
} mfile_dir_t;

// true when a and b are the same directory (both opened).
bool mfile_dir_same(const mfile_dir_t *a, const mfile_dir_t *b);

// Opens path as the directory of a request (make: the commands that create
// it first make it when it is missing). The path is opened as given, but
// below a descriptor named through /proc ("/proc/self/fd/N/a/b") the rest
// is resolved (and made) without following a link. Never NULL for a path
// that fits:
// a directory that could not be opened gives fd -1 and err, so every line
// reports why. NULL only when memory is short (errno ENOMEM).
mfile_dir_t *mfile_dir_open(const char *path, int make);
// true when path names a descriptor through /proc ("/proc/self/fd/...").
bool mfile_names_fd(const char *path);
// The directory of a hard-link request's new links: dir below d (no link
// nor ".." on the way), or a descriptor named "/proc/self/fd/N[/rest]" that
// the caller opened (the rest resolved below it the same way). A
// descriptor, or -1 with errno.
int mfile_link_dir_open(const mfile_dir_t *d, const char *dir);
// Drops one reference; the last one closes the descriptor. NULL does nothing.
void mfile_dir_release(mfile_dir_t *d);

// One item name of a list, decoded: the entry name and, for an attribute
// item (a double-NUL name), its kind and attribute name.
typedef struct mfile_item_s {
  char buf[MFILE_ZZ_SIZE];
  const char *name;  // one entry name of the request directory
  int zz;            // os_pathzz_type of the whole name: 0 plain, 3 attribute, ...
  const char *attr;  // attribute name (zz 3), else ""
} mfile_item_t;

// Decodes an escaped list name that must be one entry of the directory.
// 0, or MFILE_BAD_NAME (logged with dir_path) for a name that is empty,
// ".", "..", holds "/" or does not fit.
int mfile_item_decode(const char *dir_path, const char *ename, mfile_item_t *it);

// The status code of errno e for a reply: never 0.
int mfile_fail_code(int e);
// The non-empty lines of a list text from pos on (NULL: none).
uint64_t mfile_lines_left(const char *pos);
// 1 once libmfile_cancel was called on ctx.
int mfile_cancelled(const libmfile_ctx_t *ctx);
// A reply line into out (MFILE_REPLY_TEXT_SIZE bytes); its length.
uint32_t mfile_reply_text(char *out, const char *fmt, int a);
// An 8-byte failure frame of type MFILE_FRAME_* with the status code; 8.
uint32_t mfile_fail_frame(char *out, int type, int code);
// The status code an 8-byte failure frame (mfile_fail_frame) carries.
int32_t mfile_fail_frame_code(const char *frame);

// Read line: up to count bytes of the item (a regular file opened
// O_NOFOLLOW | O_NONBLOCK, or an attribute value) behind the 4 header bytes
// of frame. *rec is then the data frame in frame, or a failure frame in
// fail (8 bytes). Returns the record's length. A directory gives a
// read-failure frame (EISDIR); a FIFO, device or socket an open-failure
// frame (EOPNOTSUPP) without a byte read. listed: count is the size the
// reader listed, which a service with exact_size holds the file to; a
// compare reading one byte past it passes false and judges the size itself.
uint32_t mfile_read_item(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it, uint32_t count,
                         char *frame, char *fail, const char **rec, bool listed = true);
// Compare line: the digest line of the item (see libmfile_hash_get_info)
// into out (MFILE_HASH_LINE_MAX bytes), its length returned. frame is a
// buffer of count + 5 bytes: the file is read one byte past count, so
// that one that grew since it was listed shows another size.
uint32_t mfile_hash_item(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it, uint32_t count,
                         char *frame, char *out);
// Write line: the reply line ("%d\t%d\n") into out, its length returned.
// With data (n bytes, has_data) or as an empty regular file, the file goes
// to a new inode, owner and mode set before the data, times after it, and
// only then takes the name: linked there when the inode was made unnamed
// and the name is free, else made under a temporary name and renamed over
// it. A failure leaves what was there as it was. The owner and mode are set
// by a call of their own only where the inode was not made with them
// already (d's new_* once known). A link or a directory at the name is refused (ELOOP,
// EISDIR). Without data, a directory, link, FIFO or socket line makes that
// entry; an attribute item stores its value whole.
uint32_t mfile_write_item(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it,
                          const os_file_lstat_t *st, int has_data, const char *data, uint32_t n, char *out);
// Directory line (command 2): makes the entry the line's type and mode
// describe (never a link: the line has no target). A directory already
// there keeps its owner, set-ID bits and what of its mode the line's
// mode_alt (the mode it ends with) keeps from group and others (one
// another user holds is taken over where owners are applied, as
// os_beneath_dir_guard does); the client's done step gives it its
// attributes. 0 / -1 with errno.
int mfile_make_entry(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it,
                     const os_file_lstat_t *st);
// Removes one entry (a file, a link, an empty directory) or, for an
// attribute item, that attribute. 0 / -1 with errno.
int mfile_remove_entry(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it);
// Removes the entry name with everything below it; links are removed as
// links. 0 / -1 with errno.
int mfile_remove_tree(const mfile_dir_t *d, const char *name);
// "C" line: the directory name with the service's uid and gid, private
// (dir_mode's owner bits) until the client sets its attributes; an
// existing directory is success, readied first (os_beneath_dir_guard: one
// another user than the service's uid, or the daemon's, holds is taken
// over) where owners are applied; anything else there fails with EACCES.
int mfile_make_sync_dir(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const char *name);
// Hard link: the entry name of the directory link_fd becomes a link to the
// existing file target, a "/"-separated path below the request directory
// (no link in any of its directories; a link as its last component is
// linked itself). Whatever stood at name is removed first, unless it is
// that file already. 0, -1 with errno (EACCES for a file of another owner
// under MFILE_DENY_FOREIGN_LINKS, or than both ctx->link_owner and the
// thread's file-system user; EINVAL for no regular file where
// ctx->link_owner is given), or -2 with errno when the target's
// directory could not be resolved below the request's (EXDEV for "..",
// ELOOP for a link in the way, ENOENT, ...).
int mfile_hardlink(const libmfile_ctx_t *ctx, const mfile_dir_t *d, int link_fd, const char *name,
                   const char *target);
