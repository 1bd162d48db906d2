// Sides of a run and their back-ends. A side (source or destination) is a
// side record holding the ops table of its back-end, chosen once at side
// set-up (cdir_side_init): the local table (this process's file
// system, resolved below the root's descriptor by local_at.cpp) or the
// remote one (the daemon, through connections of the side's objects and one
// for entry operations). The copy path asks a side for what it needs through
// its table, never by testing what kind of side it is. The objects a side
// opens (file data, enumerator, batch channel) carry the same table.
#pragma once

#include "libcdir/cdir_base.h"
#include "libcdir/cdir_run.h"
#include "libcdir/cdir_settings.h"

struct stat;
struct cdir_side_ops_s;
typedef struct cdir_side_ops_s cdir_side_ops_t;
struct cdir_remote_entry_s;
typedef struct vrdir_s vrdir_t;
typedef struct vmfile_s vmfile_t;
// A batch request made in place: its text written straight into the
// request the channel sends, and keeps for a resend (vmfile_req_*).
typedef struct vmfile_req_s {
  void *back;  // the back-end's request and its buffer; NULL for none
} vmfile_req_t;
typedef struct vbfile_s vbfile_t;

// ---- Side record and back-end objects -------------------------------------------

typedef struct cdir_side_s cdir_side_t;

// What a side's back-end, and every object opened on the side, uses of its
// run: the settings (read-only once the sides are set up), the run state
// (failures recorded, stop tests) and the run's two side records (a local
// path resolves below whichever local root holds it; a source file's times
// compare at its side's step). Bound with the side (cdir_side_bind) and
// copied into each object as it opens; what it points to outlives them.
typedef struct cdir_side_env_s {
  const cdir_settings_t *cfg;
  cdir_run_state_t *run;
  cdir_side_t *sides;  // [CDIR_SRC], [CDIR_DST]
} cdir_side_env_t;

// One side of the run, filled once by cdir_side_init (set-up, before
// any other thread of the run starts); read-only afterwards but root_fd1
// and the objects opened on it.
struct cdir_side_s {
  // The side's back-end (cdir_side_bind): what the copy path asks of it,
  // and what it may use of the run.
  const cdir_side_ops_t *ops;
  cdir_side_env_t env;
  uint8_t index;      // CDIR_SRC or CDIR_DST
  uint8_t posix;      // local, or a daemon that is not on Windows
  uint8_t not_exist;  // the root does not exist (yet)
  uint8_t is_dir;     // the root is a directory (only when it exists)
  uint32_t remote_flags;  // 1: the daemon takes batched extent requests
  // The side's listings and attribute calls carry sub-second times (local,
  // or a daemon that said "tns=[1]").
  uint8_t times_ns;
  // How finely its times hold (cdir_side_set_time_step): nanoseconds per
  // step, or CDIR_TIME_COARSE.
  uint32_t time_step;
  os_dirent_t root;   // the root's own entry (lstat; a link root is resolved, below)
  os_statfs_t fs;     // the root's file system
  char url_as_given[CDIR_URL_SIZE];
  char url[CDIR_URL_SIZE];  // resolved URL, or the absolute local path
  char path[CDIR_PATH_SIZE];  // the root path, no trailing separator (except "/")
  uint32_t path_len;
  kmsd_cli_ctx_t *conn;  // remote: until a back-end takes it over
  // Remote: the connection of the entry operations, opened on first use and
  // serialised by its own lock (side_remote.cpp); made at side set-up,
  // freed by cdir_sides_close_conns.
  struct cdir_remote_entry_s *rent;
  // Local directory root: its descriptor + 1 (0 until the first file
  // operation below it opens it; a destination root may not exist before).
  // Every open, create, attribute change, link and delete below the root
  // resolves from here without following a link (local_at.cpp). Set once by
  // whichever thread comes first; closed by cdir_local_close_roots.
  std::atomic<int> root_fd1;
  // Local destination: the directories held open while the run writes into
  // them (local_dirs.cpp), made on the first one entered, freed by
  // side_close.
  std::atomic<struct cdir_held_dirs_s *> held;
  // The objects opened on the side: made at set-up (the lister of a
  // recursive listing before its reader starts), closed at the context's
  // end; each used by one thread at a time (the lister by the work thread
  // or its reader, the batch channel and the file-data object by the
  // command server or the file thread).
  vrdir_t *lister;
  vmfile_t *batch;
  vbfile_t *file;
  // Remote, in a run that copies ACLs: whether the daemon's sessions make
  // their entries without what a default ACL hands down (CDIR_ACL_DROP_*),
  // noted as each connection opens (remote_conn.cpp); once one did not
  // agree it stays NO. Any thread.
  std::atomic<uint8_t> acl_drop;
  // Remote: the account the side's first connection logged in to, as the
  // daemon describes it (its root's device and inode, and whether the
  // session may set owners); "" from a daemon that does not say. Written
  // at set-up, before any other connection of the side opens; every later
  // connection must reach the same (cdir_remote_conn_open).
  char account[72];
};
#define CDIR_ACL_DROP_UNKNOWN 0  // no session asked yet
#define CDIR_ACL_DROP_YES 1      // every session asked agreed
#define CDIR_ACL_DROP_NO 2       // one did not (an older daemon)

// Directory enumerator of one side.
#define CDIR_LIST_LANES 4
struct vrdir_s {
  const cdir_side_ops_t *ops;
  char *url;   // remote: resolved URL, for reconnecting
  char *root;  // remote: root path
  vperror_t *errp;
  librdir_ctx_t *local;    // local service
  kmsd_cli_ctx_t *remote;  // remote service
  librdir_param_t opts;    // remote: private copy of the options
  cdir_side_env_t env;     // its side's
  vperror_t cerr;          // remote: the connection's error record
  // Local, binary listing: the listers of the side (lane[0] is local), each
  // on its own thread; directories are posted to them in turn and read back
  // in the same turn, so several directories are listed at once while the
  // walk takes them in its order. n_lanes 0: local alone.
  librdir_ctx_t *lane[CDIR_LIST_LANES];
  uint32_t n_lanes;
  uint32_t enum_at;  // listings posted (the root's included)
  uint32_t read_at;  // listings read
  // Remote, a daemon whose service takes several directories per exchange
  // (per-directory mode): the directories asked ahead and the reply being
  // handed out (remote_objects.cpp); NULL otherwise.
  struct cdir_rlist_s *rlist;
};

// Batch channel of one side.
struct vmfile_s {
  const cdir_side_ops_t *ops;
  char *url;
  vperror_t *errp;
  libmfile_ctx_t *local;
  kmsd_cli_ctx_t *remote;
  libmfile_param_t opts;
  cdir_side_env_t env;  // its side's
  vperror_t cerr;  // remote: the connection's error record
  // remote: connections replaced so far. A reply to a request sent on an
  // earlier connection never comes: that service went with it.
  uint32_t reconnects;
  // A collection was given up before its end: results still queued belong
  // to no request any more. The next request first replaces the service
  // (and counts as a reconnect), so they are never read as its own.
  uint8_t out_of_step;
  // remote: sessions started anew after a lost one (a daemon restarted).
  uint32_t renewals;
};

// File-data object of one side: one open file at a time.
struct vbfile_s {
  const cdir_side_ops_t *ops;
  char *url;
  vperror_t *errp;   // the caller's
  cdir_side_env_t env;  // its side's (the context's for an object on no side)
  // The back-end's own state of the object (cdir_local.h, cdir_remote.h:
  // the open file, its connection, hash), made by the table's file_init
  // and freed by its file_exit; only the back-end looks inside.
  void *back;
  char name[CDIR_PATH_SIZE];  // path of the open file (for close with attributes)
  // Copy lanes hash on the pool of the context's object of their side (one
  // block compare runs at a time); NULL for the context's own objects.
  struct vbfile_s *pool_owner;
  // For the open of vbfile_open_new: the attributes the file ends with
  // (want_set 0: none given, the new file stays private until its close).
  os_file_lstat_t want;
  uint8_t want_set;
  // Set by vbfile_discard for the close it makes: what was written is not
  // kept.
  uint8_t discard;
  // For the next open for writing (cleared by it): the data to come is a
  // sparse file's, so a local file leaves its zero blocks unallocated (a
  // daemon always does).
  uint8_t sparse;
  // Set by the back-end when the object's session was lost and a new one
  // took its place (a restarted daemon): the open file and all that was
  // done through it are gone, nothing was recorded against the run, and
  // the file may be done again from its start. Cleared by the next open.
  uint8_t redo;
};

// Hash set-up of one side for the block-compare sync.
typedef struct vbfile_hash_cfg_s {
  uint32_t flags;
  uint32_t block_size;
  uint8_t threaded;
  char *state;  // state text buffer of CDIR_HASH_STATE_SIZE bytes
} vbfile_hash_cfg_t;

#define CDIR_HASH_STATE_SIZE 8192


// ---- Ops table of a side back-end ------------------------------------------------
//
// Result forms follow the call each entry stands for: 0 / -1 with errno for
// the entry calls (as the path-based platform calls), the documented form of
// the vbfile_*, vrdir_* and vmfile_* calls for the object calls. An entry a
// back-end cannot do yet returns -1 (NULL for an open) through
// cdir_remote_not_supported: "remote side not supported yet: <url>" logged
// and recorded, VERR_NOT_SUPPORTED in the run's result and errno EOPNOTSUPP.
// No entry reports success without having done the work. Tables are
// constant; entries may run on any thread that owns the object or path.
struct cdir_side_ops_s {
  const char *name;  // "local" or "remote", for logs
  // Open files are descriptors of this process (vbfile_t.file): between two
  // such sides the data path may move data in the kernel, skip holes and
  // take attributes through the descriptor.
  uint8_t local_files;
  // The block sync may batch extent reads and writes of this side (when the
  // side record's remote_flags announce them).
  uint8_t batched_extents;
  // The directory steps and hard links of a destination on this side go as
  // batch requests (cdir_side_ops_t.batch_*) rather than entry operations.
  uint8_t batched_dirs;
  // A copy or sync opens a batch channel on a side of this back-end: its
  // small files (and, for a destination, its directory steps) go through it.
  uint8_t batch_files;
  // A directory the run made gets its owner, mode and times at its done
  // step in one set_attrs, without a look first (each call is a round trip;
  // set_attrs refuses anything but a directory at the name).
  uint8_t dir_attrs_at_once;

  // The side itself. side_init: the rest of cdir_side_init once the side's
  // URL is resolved and this table bound (root path and entry, a missing
  // root setting not_exist, file system, POSIX flag, time precision; for a
  // destination the settings that depend on it in cfg, the run's own
  // settings, which set-up alone writes: default owner ids, and a daemon's
  // owner rules; a local root named through a link is followed, a
  // destination's only to a directory): 0, or -1 with errp set. Set-up.
  // side_close: closes what the side record holds (root descriptor, daemon
  // connections no object took over); again is harmless. The context's
  // end, no operation running.
  int (*side_init)(cdir_side_t *side, cdir_settings_t *cfg, int read_timeout_s, vperror_t *errp);
  void (*side_close)(cdir_side_t *side);
  // Readies a copy's destination root: refuses one that is not a
  // directory and makes a missing one, private (0700) until the run is done
  // with it; a dry run makes nothing. 1 when this call made the root, 0
  // when there was nothing to make (it exists, a dry run, or the side's
  // lister made it), -1 logged and recorded in the run's errp. Set-up.
  int (*make_root)(cdir_side_t *side, int dry);
  // Readies dir, the directory a single new file goes into: made now with
  // every missing parent, or (local) by the file's own open. 0, or -1
  // with errno (logged); the file's open reports what is still missing.
  // Set-up.
  int (*file_dirs)(cdir_side_t *side, const char *dir);

  // Entries by path (a full path below or at the side's root).
  int (*lstat)(cdir_side_t *side, const char *path, struct stat *st);
  // stat following links: only for a single-file target the user named.
  int (*stat_follow)(cdir_side_t *side, const char *path, struct stat *st);
  // The entry of path itself as an os_dirent_t (links not followed).
  int (*ldirent)(cdir_side_t *side, const char *path, os_dirent_t *out);
  // An entry from its attributes (file, link, directory, attribute item).
  int (*create)(cdir_side_t *side, const char *path, const os_file_lstat_t *a);
  // cdir_dst_prepare: 1 removed, 0 left, -1 with errno.
  int (*dst_prepare)(cdir_side_t *side, const char *path, int is_dir);
  // A directory the run makes, private (0700) until the run is done with it.
  int (*mkdir_private)(cdir_side_t *side, const char *path);
  int (*mknod)(cdir_side_t *side, const char *path, uint32_t mode, uint64_t dev);
  int (*set_owner)(cdir_side_t *side, const char *path, uint32_t uid, uint32_t gid);
  int (*set_mode)(cdir_side_t *side, const char *path, uint32_t mode);
  int (*set_times)(cdir_side_t *side, const char *path, const os_file_times_t *t);
  // Owner, mode and times at once (times last).
  int (*set_attrs)(cdir_side_t *side, const char *path, const os_file_lstat_t *a);
  // plain: remove(3) of the entry (an empty directory goes too).
  int (*remove)(cdir_side_t *side, const char *path, int plain);
  int (*remove_tree)(cdir_side_t *side, const char *path);
  // A hard link at link to target, both on this side. uid: the owner the
  // run gives the linked file, (uint32_t)-1 when not known; a local side
  // links only a regular file that this owner or the running user holds,
  // the very inode it judged.
  int (*hard_link)(cdir_side_t *side, const char *target, const char *link, uint32_t uid);
  // Extended attribute name of the entry path: the value's length (get with
  // cap 0 asks for it), or -1 with errno.
  int (*xattr_get)(cdir_side_t *side, const char *path, const char *name, void *buf, uint32_t cap);
  int (*xattr_set)(cdir_side_t *side, const char *path, const char *name, const void *buf, int len);
  // The attribute summary of the entry path itself (os_file_xattr.h; the
  // kinds in which, OS_XATTR_INFO_*): 0 with *out the text (os_free it;
  // NULL when it has none), or -1 with errno and *out NULL (EOPNOTSUPP from
  // a daemon that cannot tell). xattr_remove: the attribute name of path
  // itself goes; 0, or -1 with errno (ENODATA when it has none, EOPNOTSUPP
  // from a daemon that cannot remove one).
  int (*xattr_summary)(cdir_side_t *side, const char *path, uint32_t which, char **out);
  int (*xattr_remove)(cdir_side_t *side, const char *path, const char *name);
  // Before the run writes entries into the directory path: a back-end that
  // resolves names itself opens the directory without following a link,
  // judges it (os_beneath_dir_guard with want's owner and mode; want NULL:
  // no judgement) and holds it open, so the entries made in it until
  // dir_leave go through that very directory. 1 when it changed the
  // directory (took it over: the running user's and private; or closed it
  // to group and others beyond want's mode) until the run gives it want's
  // attributes, 0 when it was right (or is held already), -1 with errno.
  // made: the run made the directory (a back-end whose server was told its
  // owner then may skip the look). A daemon's back-end readies the
  // directory by requests and asks the daemon whether its user may write
  // there: -1 with EACCES (or the daemon's refusal) when not. The command
  // server's thread.
  int (*dir_enter)(cdir_side_t *side, const char *path, const os_file_lstat_t *want, int made);
  // Lets go of a directory dir_enter held (once every entry written into it
  // is done); harmless when none is held. NULL with dir_enter.
  void (*dir_leave)(cdir_side_t *side, const char *path);

  // File data: one open file per vbfile_t (see the vbfile_* calls below).
  // file_init: makes the back-end's state of a new object (vb->back,
  // nothing open): 0, or -1 (no memory). file_attach: what a new object of
  // the side's needs from it (a daemon side's: the set-up connection when
  // no other object took it, else one of its own): 0, or -1 with the
  // object's errp set. file_exit: frees what init, attach or the object's
  // use left (its state, connection, hash pool); the file is closed
  // already; an object whose init failed holds no state.
  int (*file_init)(vbfile_t *vb);
  int (*file_attach)(vbfile_t *vb, cdir_side_t *side);
  void (*file_exit)(vbfile_t *vb);
  // The open file as a file of this process (a back-end with local_files),
  // NULL when none is open or the back-end has none. file_blocks: its
  // 512-byte blocks as the open's listing check read them, -1 when not
  // known. The object's thread.
  os_file_t *(*file_local)(const vbfile_t *vb);
  int64_t (*file_blocks)(const vbfile_t *vb);
  // The text the far end gave with the object's last failure (a daemon's
  // reply: whose access was refused), NULL when it gave none or the
  // back-end has no far end. Valid until the object's next request; the
  // object's thread.
  const char *(*file_fail_text)(const vbfile_t *vb);
  int (*file_open_read)(vbfile_t *vb, const char *path);
  int (*file_open_write)(vbfile_t *vb, const char *path, int keep);
  // 0 when the open source is the entry item listed, -1 (logged, recorded).
  int (*file_check_listed)(vbfile_t *vb, const mstat_item_t *item, const char *path);
  // 1 when the open file no longer has item's size or time, 0 when it has
  // (or cannot tell), -1 on failure.
  int (*file_changed)(vbfile_t *vb, const mstat_item_t *item);
  // Both checks at once, after a whole read of the open source: 0 when it
  // is the entry listed and still has item's size and time (or cannot
  // tell), 1 when its size or time moved on, -2 when it is not the entry
  // listed (logged and recorded as file_check_listed says), -1 on failure.
  // A back-end that can looks at the file once.
  int (*file_read_check)(vbfile_t *vb, const mstat_item_t *item, const char *path);
  int (*file_pread)(vbfile_t *vb, void *buf, int len, uint64_t offset);
  int (*file_pwrite)(vbfile_t *vb, const void *buf, int len, uint64_t offset);
  // vbfile_pread_ahead, vbfile_pwrite_behind and vbfile_flush: a back-end
  // without requests in flight reads and writes at once (and has nothing
  // to flush).
  int (*file_pread_ahead)(vbfile_t *vb, void *buf, int len, uint64_t offset, uint64_t end);
  int (*file_pwrite_behind)(vbfile_t *vb, const void *buf, int len, uint64_t offset);
  int (*file_flush)(vbfile_t *vb);
  int (*file_truncate)(vbfile_t *vb, uint64_t length);
  int (*file_close)(vbfile_t *vb, const os_file_lstat_t *st);
  // Sets an extended attribute (an ACL included) on the new file being
  // written, before the close gives it its name: 0, or -1 with errno
  // (EOPNOTSUPP where there is no such new file, as an update whose blocks
  // all compared equal keeps the old one, or where a daemon has no such
  // command). The object's thread.
  int (*file_xattr_set)(vbfile_t *vb, const char *name, const void *buf, int len);
  int (*file_cancel)(vbfile_t *vb);
  int (*hash_init)(vbfile_t *vb, const vbfile_hash_cfg_t *cfg);
  int (*hash_window)(vbfile_t *vb, uint64_t offset, int len, char *out, int cap);
  int (*hash_block_list)(vbfile_t *vb, char *out, int cap);
  int (*extent_read)(vbfile_t *vb, const void *req, int req_len, void *out, int cap);
  int (*extent_write)(vbfile_t *vb, const void *req, int req_len, void *out, int cap);

  // Directory enumerator (see the vrdir_* calls).
  vrdir_t *(*dir_open)(cdir_side_t *side, int is_dst, librdir_param_t *opts);
  int (*dir_enum)(vrdir_t *h, const char *dir);
  int (*dir_read)(vrdir_t *h, char *buf, int blen);
  // Reads the current directory's listing straight into files and dirs,
  // as cdir_dir_read_node's text path does (drop may be NULL), *status the
  // listing's end code: 1. 0 when this enumerator lists as text (nothing
  // read: the caller reads it with dir_read). -1 on failure, stop or
  // time-out (recorded). The reading thread of the enumerator.
  int (*dir_read_items)(vrdir_t *h, mstat_t *files, mstat_t *dirs, const stat_drop_ctx_t *drop, int32_t *status);
  int (*dir_cancel)(vrdir_t *h);
  void (*dir_close)(vrdir_t *h);

  // Batch channel (see the vmfile_* calls); cmd is an MFILE_CMD_*.
  vmfile_t *(*batch_open)(cdir_side_t *side, libmfile_param_t *opts);
  int (*batch_call)(vmfile_t *h, int cmd, const char *path, const char *list);
  int (*batch_result)(vmfile_t *h, char *buf, int blen, const char *name);
  int (*batch_cancel)(vmfile_t *h);
  void (*batch_close)(vmfile_t *h);
  // Batch requests made in place (see the vmfile_req_* calls); NULL where
  // the back-end makes none (the text then goes through batch_call).
  char *(*batch_req_begin)(vmfile_t *h, vmfile_req_t *r, int cmd, const char *path, uint32_t room);
  int (*batch_req_send)(vmfile_t *h, vmfile_req_t *r, uint32_t len);
  void (*batch_req_reclaim)(vmfile_t *h, vmfile_req_t *r);
  void (*batch_req_free)(vmfile_req_t *r);
};

// A new entry of the side starts with none of the ACLs its directory's
// default ACL hands down, in a run that copies ACLs: a local side drops
// them as it makes the entry (not the batch service of a table whose
// directory steps go as batches); a daemon does where every session of
// the run agreed to. Otherwise the run removes them from each entry it
// made. Asked after the entry is made (a connection opened meanwhile may
// have turned it off). Any thread.
static inline bool cdir_side_drops_inherited_acls(const cdir_side_t *side) {
  return (side->ops->local_files != 0 && side->ops->batched_dirs == 0) || side->acl_drop.load() == CDIR_ACL_DROP_YES;
}

// The two back-ends (side_local.cpp, side_remote.cpp).
extern const cdir_side_ops_t cdir_local_side_ops;
extern const cdir_side_ops_t cdir_remote_side_ops;

// Gives side s of ctx its back-end: table, what it may use of the run
// (cdir_side_env_t) and index. Set-up only
// (before any thread of the run uses the side); the context's allocation
// binds both sides to the local table, side set-up rebinds a remote side.
void cdir_side_bind(libcdir_ctx_t *ctx, int s, const cdir_side_ops_t *ops);
// 1 when both files of a copy are open local descriptors (the data path's
// in-kernel copy, hole skipping and descriptor attributes), else 0.
int cdir_files_both_local(const vbfile_t *in, const vbfile_t *out);
// 1 when either file's session was replaced since its open (vbfile_t.redo):
// a failure of the copy between them is no failure of the file, which is
// done again from its start; 0 otherwise.
int cdir_files_redo(const vbfile_t *in, const vbfile_t *out);
// The object's open file as a file of this process (its descriptor for the
// in-kernel copy, its holes), NULL when none is open or the side's files
// are not this process's. / The 512-byte blocks of that file as the open's
// listing check read them, -1 when not known (a sparse source tells itself
// by them). The object's thread.
os_file_t *vbfile_local_file(const vbfile_t *vb);
int64_t vbfile_blocks(const vbfile_t *vb);
// The reason for the object's last failure as the line for it prints: the
// far end's own text when it gave one, else the message of the run's last
// status code. Never NULL; valid until the object's next request. The
// object's thread.
const char *vbfile_fail_text(const vbfile_t *vb, const cdir_run_state_t *run);

// ---- Side records, enumerators, batch channels (side_back.cpp) ---------------------------

// Fills side (ctx->sides[CDIR_SRC] or [CDIR_DST]) from url: resolved URL,
// back-end table (cdir_side_bind, the one place the kind of a side is
// looked at), root path and entry (a missing root sets not_exist), file
// system, POSIX flag, and for the destination the default owner ids. 0, or
// -1 with errp set. Set-up.
int cdir_side_init(libcdir_ctx_t *ctx, const char *url, int read_timeout_s, cdir_side_t *side,
                   vperror_t *errp);
// Closes what both side records still hold (cdir_side_ops_t.side_close:
// root descriptors, daemon connections no object took over). The
// context's end, after every thread of the run and the objects opened on
// the sides.
void cdir_sides_close(libcdir_ctx_t *ctx);
// 1 when the side as the user wrote it names a directory to write into
// (its path, a URL's path part, ends with a separator), else 0.
int cdir_side_names_dir(const cdir_side_t *side);

// Asks for the listing of directory dir. 0 / -1. Work thread.
int vrdir_enum(vrdir_t *h, const char *dir);
// Reads the next part of the listing into buf (blen bytes, NUL-terminated):
// its length, or -1 (failure, stop or max_read_timeout; recorded). The
// reading thread of the enumerator.
int vrdir_read_item_list(vrdir_t *h, char *buf, int blen, int ignored);
// Interrupts the enumerator's wait (a remote one's connection: its
// blocking reads give up); a local one stops at its next stop check. 0, or
// -1 for NULL. Any thread.
int vrdir_cancel(vrdir_t *h);
// Closes and frees the enumerator; NULL is ignored.
void vrdir_close(vrdir_t *h);

// Opens side's batch channel through its table. The channel (closed with
// vmfile_close), or NULL with the failure recorded. Set-up.
vmfile_t *vmfile_open(cdir_side_t *side, libmfile_param_t *opts);
// Batch requests (MFILE_CMD_*) for the entries of list below path: 0, or
// -1 (recorded). Their results come back through vmfile_list_ret. One
// thread at a time per channel.
int vmfile_read_file_list(vmfile_t *h, const char *path, const char *list);
int vmfile_create_dir_list(vmfile_t *h, const char *path, const char *list);
int vmfile_write_file_list(vmfile_t *h, const char *path, const char *list);
int vmfile_del_list(vmfile_t *h, const char *path, const char *list, int is_dir);
int vmfile_del_dir_entries(vmfile_t *h, const char *path, int is_dir);
int vmfile_init_sync_list(vmfile_t *h, const char *path, const char *list);
int vmfile_create_hardlink_list(vmfile_t *h, const char *path, const char *list);
int vmfile_hash_file_list(vmfile_t *h, const char *path, const char *list);
// Starts in r a request of cmd for the entries below path, made in place:
// where its text goes, room bytes in str_escape_tab's form (no TAB, LF or
// CR), valid until the send; r's buffer is reused. NULL when the channel's
// back-end makes no such requests or memory is short (nothing recorded:
// the caller sends its text with the calls above). Touches r only, never
// the channel: any thread that owns r.
char *vmfile_req_begin(vmfile_t *h, vmfile_req_t *r, int cmd, const char *path, uint32_t room);
// Sends r's request holding the len bytes of text written at its room, as
// the calls above send theirs (its results come back the same way). The
// buffer goes with the request, for the channel to keep until answered; r
// may hold it again afterwards (kept no copy). 0, or -1 (recorded). One
// thread at a time per channel.
int vmfile_req_send(vmfile_t *h, vmfile_req_t *r, uint32_t len);
// Gives an r holding no buffer one of a made request the channel has done
// with, when it has one. The channel's thread.
void vmfile_req_reclaim(vmfile_t *h, vmfile_req_t *r);
// Frees what r holds (r itself stays; back is NULL again). Any thread that
// owns r; h may be NULL when r holds nothing.
void vmfile_req_free(vmfile_t *h, vmfile_req_t *r);
// The next result text of request name into buf (blen bytes,
// NUL-terminated): its length, or -1 (failure, stop or max_read_timeout;
// recorded). A -1 that comes with reconnects moved is no failure: the
// channel lost its session and goes on on a new one; the requests sent on
// the old one get no results and are to be done again.
int vmfile_list_ret(vmfile_t *h, char *buf, int blen, const char *name);
// The caller gives up collecting results before their end (a time-out, a
// reply not understood, a stop): marks the channel so that its next request
// goes to a fresh service. NULL is ignored.
void vmfile_abandon(vmfile_t *h);
// Interrupts the channel's wait, as vrdir_cancel. 0, or -1 for NULL. Any
// thread.
int vmfile_cancel(vmfile_t *h);
// Closes and frees the channel; NULL is ignored.
void vmfile_close(vmfile_t *h);

// ---- Shared by the engine and the back-ends ------------------------------------------

// -1 always: logs and records the refusal (the URL without its password)
// in errp and, when run is set, in the run's result; errno EOPNOTSUPP.
// Any thread.
int cdir_remote_not_supported(cdir_run_state_t *run, const char *what, vperror_t *errp);
// url itself for a local path; for a URL, out (CDIR_URL_SIZE bytes) holding
// it without its password. For log lines and error texts.
const char *cdir_url_for_log(const char *url, char *out);
// 1 for the status codes after which a request is worth one reconnect
// (time-out, unknown network error, connection abort and reset, protocol
// error, and a connection the daemon closed: dropped on reset, broken
// pipe), else 0. Pure.
int cdir_side_need_reconnect(int code);
// The daemon of url is lost for good (a reconnect failed with cerr): one
// line "kmsd [URL without password] lost: TEXT" on the first call of the
// run (later ones go to the log only), and the run stops: with the time-out
// class when the daemon stopped answering, else as an I/O failure. The
// batch channels, which the engine drives, report it too. Any thread.
void cdir_side_lost(cdir_run_state_t *run, const char *url, const vperror_t *cerr);
// The account a run logs in as on a daemon changed under it (cerr's code
// VERR_AUTHENTICATION_FAILED: a recovery found the user's context refused
// or their login refused, or a new connection reached another root or
// identity): a run never carries on in another account. One line "TEXT"
// on the first call (cerr's text, which names the daemon and says the
// account changed; later calls go to the log only), and the run stops with
// the class of an access refusal. Any thread.
void cdir_side_account_changed(cdir_run_state_t *run, const vperror_t *cerr);
// The same loss met while the run is still being set up: no line of its
// own, since set-up's failure is printed once by the caller; errp instead
// reads "kmsd [URL without password] lost: TEXT" with cerr's code, and the
// run is marked as having lost its daemon. Set-up.
void cdir_side_lost_at_set_up(cdir_run_state_t *run, const char *url, const vperror_t *cerr, vperror_t *errp);
// How two daemon sides overlap, by their connections (set-up, before a
// back-end takes them): CDIR_OVERLAP_*. Sides on one daemon (its
// "root_id") compare by the identities of their roots and of the
// directories above them, whatever host text, user or path form names
// them; a daemon without "root_id" only by the same login and the path
// text. target, when not NULL, is the file a single-file run writes: then
// only CDIR_OVERLAP_SAME_FILE or CDIR_OVERLAP_NONE. Round trips on both
// connections; no error is reported (what cannot be looked at does not
// overlap).
#define CDIR_OVERLAP_NONE 0
#define CDIR_OVERLAP_SAME 1
#define CDIR_OVERLAP_DST_IN_SRC 2
#define CDIR_OVERLAP_SRC_IN_DST 3
#define CDIR_OVERLAP_SAME_FILE 4
int cdir_remote_overlap(const cdir_side_t *src, const cdir_side_t *dst, const char *target);

// What every back-end applies alike (dst_prepare.cpp, time_step.cpp).
// The kind of entry about to be written (the is_dir of the calls below and
// of dst_prepare): a regular file, a directory, or any other entry (a
// FIFO, device or socket, made where nothing may stand).
#define CDIR_NEW_FILE 0
#define CDIR_NEW_DIR 1
#define CDIR_NEW_OTHER 2
// 1 when an entry with this lstat must be removed before a new entry of
// that kind is written in its place (the rule of cdir_dst_prepare).
int cdir_dst_must_go(const struct stat *st, int is_dir);
// Makes a destination path (a plain one, outside any root held open)
// ready to be written as a new entry: a directory where anything else is
// written goes (rmdir: one still holding entries fails with ENOTEMPTY), and
// where a regular file is written, a symbolic link, a device, a FIFO or
// socket, or a regular file with other names goes; where a directory is
// written, anything but a directory goes; for CDIR_NEW_OTHER, anything.
// 1 removed, 0 left (missing, a directory kept for a directory, or a plain
// single-name file kept for a file), -1 with errno.
int cdir_dst_prepare(const char *path, int is_dir);
// The nanoseconds of t, 0 for a part out of range. Pure.
uint32_t cdir_ns_part(const os_timespec_t &t);
// 1 when a source file's stat taken after its copy (now) is no longer what
// its listing item said: another size, or another time at the source's
// step (a second on a coarse side); src is the source side's record. Pure.
int cdir_source_moved_on(const cdir_side_t *src, const os_stat_t *now, const mstat_item_t *item);

// ---- File-data objects (file_data.cpp) ---------------------------------------------------------
//
// One open file at a time per object. Every call goes to the object's
// table; failures are recorded with cdir_verr_check (and logged by the
// caller). An object is used by one thread at a time (its lane's).

// The file-data object of a side: its table, and what the table's
// file_attach gives it (a daemon side's connection). Closed with
// vbfile_exit. NULL (no memory, or the connection failed:
// recorded).
vbfile_t *vbfile_open_side(libcdir_ctx_t *ctx, cdir_side_t *side, vperror_t *errp);
// An object on table ops, attached to no side (a remote one connects on
// its first open). Closed with vbfile_exit. NULL (no memory).
vbfile_t *vbfile_init_imp(libcdir_ctx_t *ctx, const char *url, const cdir_side_ops_t *ops, vperror_t *errp);
// A file-data object for a copy lane, on side's table; it hashes on the
// pool of the side's own object (side->file). A remote lane holds a
// connection of its own. NULL as vbfile_open_side.
vbfile_t *vbfile_open_lane(libcdir_ctx_t *ctx, cdir_side_t *side, vperror_t *errp);
// Opens path for reading / for writing (keep: the data stays, for a block
// sync; else it is cut), closing a file still open (without keeping a
// whole-file write of it). 0 / -1.
int vbfile_open_read(vbfile_t *vb, const char *path);
int vbfile_open_write(vbfile_t *vb, const char *path, int keep);
// Opens path for a whole-file write: the data goes to a new file under a
// temporary name in path's directory (a local one gets owner and
// permission bits of st, when given, before any data) and only the close
// with success puts it in place of whatever stood at path; vbfile_discard,
// a failed close, a new open on vb and vbfile_exit remove it, leaving the
// old file as it was. A daemon does the same on its side. A local path
// that names no regular file (a device the user named as the target) is
// written in place. 0 / -1 as vbfile_open_write.
int vbfile_open_new(vbfile_t *vb, const char *path, const os_file_lstat_t *st);
// Closes the open file without keeping a whole-file write (nothing else to
// drop: a file written in place keeps what was written). 0, or -1 when the
// back-end could not drop it (reported).
int vbfile_discard(vbfile_t *vb);
// Bytes read (0 at the end of the file), or -1 (reported).
int vbfile_pread(vbfile_t *vb, void *buf, int len, uint64_t offset);
// vbfile_pread in a loop that goes on reading the file in pieces of len up
// to end: a remote file asks for the pieces that follow before they are
// wanted, so they are on the way while this one is used.
int vbfile_pread_ahead(vbfile_t *vb, void *buf, int len, uint64_t offset, uint64_t end);
// Writes all len bytes: len, or -1 (reported). A write that makes no
// progress is a failure (disk full), never a short success.
int vbfile_pwrite(vbfile_t *vb, const void *buf, int len, uint64_t offset);
// vbfile_pwrite that need not wait for the write to be done: a remote file
// sends it and reads the daemon's answer later, a few writes behind (buf
// may be reused at once). len, or -1 (reported) when this write or an
// earlier one of the file failed. A copy that used it ends with
// vbfile_flush, whose 0 alone says every write was done.
int vbfile_pwrite_behind(vbfile_t *vb, const void *buf, int len, uint64_t offset);
// Waits for the writes still in flight: 0, or -1 (reported) when one failed.
int vbfile_flush(vbfile_t *vb);
// Batched extent read and write (the request and reply forms of
// file_chain.h): the reply's length, or -1 (reported). Only a remote side
// does them; a local one refuses with VERR_NOT_SUPPORTED
// (cdir_remote_not_supported). The block sync asks for them only on a
// remote side that announces them.
int vbfile_cpread(vbfile_t *vb, const void *req, int req_len, void *out, int cap);
int vbfile_cpwrite(vbfile_t *vb, const void *req, int req_len, void *out, int cap);
// Sets the open file's length. 0 / -1.
int vbfile_ftruncate(vbfile_t *vb, uint64_t length);
// cdir_side_ops_t.file_check_listed and .file_changed of the open file.
int vbfile_check_listed(vbfile_t *vb, const mstat_item_t *item, const char *path);
int vbfile_changed(vbfile_t *vb, const mstat_item_t *item);
// cdir_side_ops_t.file_read_check of the open file.
int vbfile_read_check(vbfile_t *vb, const mstat_item_t *item, const char *path);
// Closes the open file (and its hash); with st the attributes (times last)
// are applied first, a failure there logged. A whole-file write is then
// put in place. 0 (also for NULL or nothing open); -1 when the back-end
// cannot apply st or the file could not be put in place (reported; the old
// file stays, the temporary is gone).
int vbfile_close(vbfile_t *vb, const os_file_lstat_t *st);
// cdir_side_ops_t.file_xattr_set of the open file, written data flushed
// first (a daemon's writes in flight go before it). 0 / -1 with errno.
int vbfile_xattr_set(vbfile_t *vb, const char *name, const void *buf, int len);
// Closes and frees the object with its connection and hash pool; NULL is
// ignored.
void vbfile_exit(vbfile_t *vb);
// Interrupts the object's request in progress (a remote connection's). 0,
// or -1 for NULL. Any thread.
int vbfile_cancel(vbfile_t *vb);
// Opens the block hash of the open file (cfg: block size, flags, threaded
// on the owner's pool, made on first use). 0; -1 (reported); -2 when the
// side has no block hashing at all (a daemon without it; logged at warn,
// not reported): the caller copies the whole file instead.
int vbfile_hash_init(vbfile_t *vb, const vbfile_hash_cfg_t *cfg);
// Hashes the window [offset, offset + len) and writes its state text into
// out (cap bytes). 0, or a status code (not -1): VERR_INVALID_STATE without
// an open hash, VERR_BUFFER_TOO_SMALL, the hasher's code.
int vbfile_hash_cal(vbfile_t *vb, uint64_t offset, int len, char *out, int cap);
// The block list of the last window into out (cap bytes). 0 / -1.
int vbfile_hash_get_block_list(vbfile_t *vb, char *out, int cap);
