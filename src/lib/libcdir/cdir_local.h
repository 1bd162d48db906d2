// The local back-end's own calls (local_at.cpp, side_local.cpp): the
// operations below a side's root that cdir_local_side_ops is made of.
// Private to the back-end; the engine reaches them through the side's
// table only.
#pragma once

#include <sys/stat.h>

#include "libcdir/cdir_side.h"
#include "libpal/os/os_data_copy.h"
#include "libpal/os/os_replace.h"

// A local whole-file write under way (cdir_local_new_open): the new file,
// unnamed or open under a temporary name in the destination's directory.
typedef struct cdir_local_new_s {
  os_file_t *file;
  int dir_fd;  // the directory, -1 when none
  // The held directory dir_fd is borrowed from (cdir_local_held_borrow),
  // NULL when dir_fd is this record's own; held_side its side.
  void *held_ref;
  cdir_side_t *held_side;
  // The temporary's name, renamed to leaf by the commit; "" while none.
  char tmp[OS_REPLACE_TMP_SIZE];
  // 1 while the new file has no name at all: the commit links the handle's
  // descriptor at leaf before it closes it. 0 when it has a temporary name.
  int unnamed;
  // The new file's owner and mode as they stand (made_known 1), so that the
  // close sets only what differs; made_known 0 when not looked at.
  int made_known;
  struct stat made;
  char leaf[256];  // the name it goes to (OS_BENEATH_NAME_MAX + 1)
  // The roots and path of the write (the path kept by the caller while the
  // write is open), for its messages.
  const cdir_side_env_t *env;
  const char *path;
} cdir_local_new_t;

// The local back-end's state of a file-data object (vbfile_t.back): made
// by the table's file_init, freed by its file_exit; the object's thread.
// A directory below a root held open (O_PATH, reached without following a
// link) for the opens of its entries one after another; fd -1 for none.
// The owner's thread; closed by cdir_local_dir_held_close.
typedef struct cdir_local_dir_held_s {
  int fd;
  int root_fd;              // the root it lies below
  char rel[CDIR_PATH_SIZE]; // its path below that root
} cdir_local_dir_held_t;

typedef struct cdir_lfile_s {
  os_file_t *file;    // the open file, or NULL
  file_hash_t *hash;  // while a block hash is open
  vperror_t err;      // the hasher's own
  // Hash pool, made on the first block hash (lanes use their side
  // object's: vbfile_t.pool_owner).
  thread_pool_t *pool;
  // 512-byte blocks of the open source as its listing check read them
  // (the copy tells a sparse file by them), -1 when not known.
  int64_t blocks;
  // A whole-file write goes to a new file (unnamed, or under a temporary
  // name) in the destination's directory, put in place by the close
  // (repl_open 1; repl.file is then file).
  cdir_local_new_t repl;
  uint8_t repl_open;
  // A block update's copy of the old file's data into the new one while
  // the blocks are compared (side_local.cpp), or NULL.
  struct cdir_lcopy_s *copy;
  // A block update whose new file is not built yet (no block differed so
  // far): the old file, read only, which file points to; NULL otherwise.
  // upd_flags: the new file's open flags, for its build.
  os_file_t *upd_old;
  os_pf_flags_t upd_flags;
  // The directory of the files last opened for reading, held for the next
  // ones (a reader goes through a directory's files in turn).
  cdir_local_dir_held_t read_dir;
} cdir_lfile_t;

static inline cdir_lfile_t *cdir_lfile(const vbfile_t *vb) { return static_cast<cdir_lfile_t *>(vb->back); }

// ---- Local operations below a root (local_at.cpp) -------------------------------------------
//
// The body of the local back-end: side_local.cpp puts these in
// cdir_local_side_ops.
//
// The engine builds full paths from a side's root. A path below the root of
// a local directory side (source or destination: roots never overlap) is
// resolved from the root's descriptor without following a symbolic link in
// any component (os_beneath.h), so a tree changed under the run cannot steer
// an operation outside it. A path that is no such path (a single-file run's
// own root, an attribute's double-NUL name) is used as given, as before.
// Refused links are logged as "changed during the run" at err level; the
// caller counts the failure as for any other. Results and errno as the
// path-based call each replaces. env is the calling side's or object's
// (cdir_side_env_t): the roots paths resolve below, the run a failure is
// recorded in. Any thread.

// The side's root descriptor (opened on first use), or -1 with errno.
int cdir_local_root_fd(cdir_side_t *side);
// Closes the side's root descriptor (again is harmless); the context's
// end, no operation running.
void cdir_local_close_root(cdir_side_t *side);
// os_file_open of path (flags as there) below its root.
os_file_t *cdir_local_file_open(const cdir_side_env_t *env, const char *path, os_pf_flags_t flags);
// cdir_local_file_open, each entry of the directory held in dir opened by
// its single name there: the directory is looked up once for a run of its
// entries, not again for each (dir is moved to path's directory first).
// Where that cannot be (a path outside any root, a name that is not a
// single entry of a directory), as cdir_local_file_open.
os_file_t *cdir_local_file_open_held(const cdir_side_env_t *env, const char *path, os_pf_flags_t flags,
                                     cdir_local_dir_held_t *dir);
void cdir_local_dir_held_close(cdir_local_dir_held_t *dir);
// Starts a whole-file write of path: a new file in path's directory
// (reached below the root without following a link; a path outside any
// root through its directory as given), opened with flags less CREAT and
// TRUNC. It is unnamed until the commit links it at path (os_unnamed.h);
// where the file system has no unnamed files, or this process cannot link
// one, it has a temporary name the commit renames. With want, the file gets
// its owner (when the run may set owners) and permission bits (no set-ID
// bits: writes clear them) before any data; else it stays private (0600)
// until the close.
// 1 with *out filled (finish with cdir_local_new_commit or _abort), 0 when
// path is to be opened as before (an attribute name, an entry that is no
// regular file: a device or link the user named, a directory; or a path
// outside any root whose directory the open is to make), -1
// with errno (nothing left behind). Any thread.
int cdir_local_new_open(const cdir_side_env_t *env, const char *path, os_pf_flags_t flags, const os_file_lstat_t *want,
                        cdir_local_new_t *out);
// Starts a block update of the regular file at path: the old file itself,
// opened for reading into *old, and its directory (reached as for
// cdir_local_new_open) in *out, with no new file yet (out->file NULL): a
// file whose blocks all compare equal is never rebuilt, and
// cdir_local_update_build makes the new one when a block differs. The old
// file stays as it is until cdir_local_new_commit puts the new one in its
// place; cdir_local_new_abort lets go of the directory when none was built.
// 0 with *out and *old filled; -1 with errno (ELOOP for an entry that is no
// longer the regular file the listing saw), nothing left behind. Any
// thread.
int cdir_local_update_open(const cdir_side_env_t *env, const char *path, os_file_t **old, cdir_local_new_t *out);
// The new file of an update started by cdir_local_update_open: empty,
// under a temporary name in the old one's directory, private (0600) until
// the close gives it its attributes, opened with flags less CREAT and
// TRUNC, without the ACL its directory would give it (the caller copies the
// old data in, os_fd_copy_data). 0 with out->file set; -1 with errno,
// nothing left behind. The update's thread.
int cdir_local_update_build(cdir_local_new_t *out, os_pf_flags_t flags);
// Closes the finished file's handle (n->file, open until now) and puts the
// file in place of the entry at its name: an unnamed file is ended
// (os_file_finish) and linked there before the close where nothing stands,
// else the file goes by a temporary renamed over the entry (a directory
// refuses it). 0; -1 with errno when the end of the data or the close
// failed (the data may be lost: the name it was linked at is removed
// again), -2 with errno when it could not be given its name; either way
// the new file is gone and the old entry as it was. Closes n's directory
// either way.
int cdir_local_new_commit(cdir_local_new_t *n);
// Drops the new file (its handle already closed by the caller: an unnamed
// one goes with it, a temporary is removed) and closes the directory,
// keeping errno; a record with no directory is left alone.
void cdir_local_new_abort(cdir_local_new_t *n);
// 0 when the opened source file f is the object its listing described
// (regular file, same device and inode where the listing carries them);
// else -1 with the change logged and VERR_FILE_CHANGED recorded. *blocks
// (when not NULL): the file's 512-byte blocks as the check found them, -1
// when it could not read them.
int cdir_local_check_listed(const cdir_side_env_t *env, os_file_t *f, const mstat_item_t *item, const char *path,
                            int64_t *blocks);
// The comparison of cdir_local_check_listed on what a look at the open file
// found (seen): 0, or -1 logged and recorded as there.
int cdir_local_is_listed(const cdir_side_env_t *env, const struct stat *seen, const mstat_item_t *item,
                         const char *path);
// cdir_dst_prepare below the root.
int cdir_local_dst_prepare(const cdir_side_env_t *env, const char *path, int is_dir);
// os_create_file_or_dir_zz below the root (a directory only when its parent
// exists).
int cdir_local_create(const cdir_side_env_t *env, const char *path, const os_file_lstat_t *a);
// os_set_file_lstat / os_lutime / os_mkdir2 below the root.
int cdir_local_set_lstat(const cdir_side_env_t *env, const char *path, const os_file_lstat_t *a);
int cdir_local_lutime(const cdir_side_env_t *env, const char *path, const os_file_times_t *t);
// The directory text a local batch request names for path: below a root
// held open, "/proc/self/fd/<root>/<rel>", which the batch service resolves
// below that descriptor without following a link (a directory swapped for a
// link since the listing is refused, never followed); the path itself
// elsewhere or without /proc. Into out (cap bytes); false when it does not
// fit.
bool cdir_local_batch_dir(const cdir_side_env_t *env, const char *path, char *out, size_t cap);
int cdir_local_mkdir2(const cdir_side_env_t *env, const char *path, uint32_t mode, int uid, int gid);
// os_remove2 / os_rmdir2 below the root: unlinkat on the parent's
// descriptor, a link removed as a link.
int cdir_local_remove(const cdir_side_env_t *env, const char *path, int plain);
int cdir_local_rmtree(const cdir_side_env_t *env, const char *path);
// os_link: both names below the same root, the target never followed.
// Below a root the target is opened once and judged on that descriptor (a
// regular file held by uid or the running user; uid (uint32_t)-1: any
// owner), and the link is made to that inode (os_beneath_link_fd): EACCES
// for another owner's file, EINVAL for no regular file.
int cdir_local_link(const cdir_side_env_t *env, const char *target, const char *link, uint32_t uid);
// lstat, mknod (a FIFO for S_IFIFO), lchown and lchmod of path itself below
// the root.
int cdir_local_lstat(const cdir_side_env_t *env, const char *path, struct stat *st);
int cdir_local_mknod(const cdir_side_env_t *env, const char *path, uint32_t mode, uint64_t dev);
int cdir_local_chown(const cdir_side_env_t *env, const char *path, uint32_t uid, uint32_t gid);
int cdir_local_chmod(const cdir_side_env_t *env, const char *path, uint32_t mode);
// os_lgetxattr / os_lsetxattr (create or replace) of path itself below the
// root: the value's length, or 0 / -1 with errno.
int cdir_local_lgetxattr(const cdir_side_env_t *env, const char *path, const char *name, void *buf, uint32_t cap);
int cdir_local_lsetxattr(const cdir_side_env_t *env, const char *path, const char *name, const void *buf, int len);
// os_lremovexattr and the attribute summary (os_get_file_xattr_info_of) of
// path itself, reached as the two calls above reach it: 0 / -1 with errno;
// the summary's text goes to *out (os_free it; NULL: none).
int cdir_local_lremovexattr(const cdir_side_env_t *env, const char *path, const char *name);
int cdir_local_xattr_summary(const cdir_side_env_t *env, const char *path, uint32_t which, char **out);
// The side table's dir_enter (cdir_side_ops_t): path below side's root
// (its parent through the held parent when there is one), or the root
// itself, opened O_RDONLY | O_DIRECTORY without following a link, judged
// by os_beneath_dir_guard when want is given, and held (local_dirs.cpp).
// 1 when the guard changed it, 0, or -1 with errno. On the first entry
// the temporaries no writer holds go (os_replace_clear_dir), unless the
// run's listing of its destination read the directory (made 0 in a mode
// that lists it: that listing cleared them) or the run made it (see
// cdir_local_held_note_made).
int cdir_local_dir_enter(cdir_side_t *side, const char *path, const os_file_lstat_t *want, int made);
// A directory the run makes, owned by the running user with mode 0700 until
// the run is done with it (cdir_dir_finish); whatever that is not a
// directory stands at path goes first, an existing directory is kept. 0 /
// -1 with errno.
int cdir_local_mkdir_private(const cdir_side_env_t *env, const char *path);

// ---- Held directories (local_dirs.cpp) ----------------------------------------------------
typedef struct cdir_held_dirs_s cdir_held_dirs_t;
//
// The directories of a local side the run holds open, by full path (the
// engine's own form: node paths, and a file's path less its last
// component). Any thread; one lock per side.

// Holds fd (the table takes it over) for dir: 0; -2 when the run entered
// that directory (device and inode) under another name before; -1 when dir
// is held already or memory is short. On failure fd stays the caller's.
int cdir_local_held_add(cdir_side_t *side, const char *dir, int fd);
// 1 when dir is held, else 0.
int cdir_local_held_has(cdir_side_t *side, const char *dir);
// The held descriptor of the directory named by dir's first len bytes, *ref
// set for the release; -1 (*ref NULL) when none is held. The descriptor
// stays open until cdir_local_held_release, a drop meanwhile included.
int cdir_local_held_borrow(cdir_side_t *side, const char *dir, size_t len, void **ref);
void cdir_local_held_release(cdir_side_t *side, void *ref);
// Lets go of dir (closed once its last borrower released it); harmless
// when not held.
void cdir_local_held_drop(cdir_side_t *side, const char *dir);
// Records dir as made by this run (mkdirat succeeded), until
// cdir_local_held_take_made: it holds nothing an earlier run left. Memory
// short: not recorded.
void cdir_local_held_note_made(cdir_side_t *side, const char *dir);
// 1 when dir was recorded as made (and forgets it), else 0.
int cdir_local_held_take_made(cdir_side_t *side, const char *dir);
// Lets go of every held directory and frees the table; the side's close,
// no operation running.
void cdir_local_held_free(cdir_side_t *side);
