// The local back-end of a side: entries resolved below the root's
// descriptor (local_at.cpp), file data through the platform file layer, the
// listing and batch services of this process. Its table is the one every
// local side holds (cdir_local_side_ops).
#include <errno.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cdir_local.h"
#include "cdir_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/os_daemon.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"

namespace {

// ---- The side ---------------------------------------------------------------------------

int errno_verr(void) { return os_verr_get(errno != 0 ? errno : EIO); }

// Which root a message names.
const char *cdir_side_word(const cdir_side_t *side) { return side->index == CDIR_SRC ? "source" : "destination"; }

// Local root path: absolute, normalised, without a trailing separator.
int local_root(cdir_side_t *side, vperror_t *errp) {
  char abs[CDIR_PATH_SIZE];
  if (path_get_absolute(side->url, NULL, abs, sizeof(abs)) == nullptr) {
    CDIR_LOG(LOG2_ERR, "path [%s] too long or unreadable", side->url);
    VPERROR_SET(errp, VERR_INVALID_NAME, "path [%s] cannot be made absolute", side->url);
    return -1;
  }
  size_t len = strlen(abs);
  while (len > 1 && abs[len - 1] == '/') abs[--len] = '\0';
  str_safecopy(side->path, sizeof(side->path), abs);
  str_safecopy(side->url, sizeof(side->url), abs);
  side->path_len = (uint32_t)len;
  return 0;
}

// The id of an owner or group name parameter into *out (left alone when the
// name is empty): 0, or -1 with errp set when the system does not know it.
int owner_id_by_name(const char *name, int (*lookup)(const char *), const char *what, int32_t *out,
                     vperror_t *errp) {
  if (name == nullptr || name[0] == '\0') return 0;
  const int id = lookup(name);
  if (id < 0) {
    // The run's one line is the error record's, which the caller shows.
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "%s name=[%s] not exist", what, name);
    const char *kind = strcmp(what, "uid") == 0 ? "user" : "group";
    VPERROR_SET(errp, VERR_NOT_FOUND, "param %s_name=[%s]: this system has no %s of that name", kind, name, kind);
    return -1;
  }
  *out = id;
  CDIR_LOG(LOG2_DBG, "ctx->default_%s=%u", what, (unsigned)id);
  return 0;
}

// A source root named through a symbolic link is its target: the entry
// becomes the target's, and a directory root takes the resolved path, so
// that the walk and the overlap check see the real tree. A single file keeps
// the name it was given (it names the copy). A dangling link is a root that
// does not exist.
int follow_root_link(cdir_side_t *side, vperror_t *errp) {
  char real[PATH_MAX];
  if (realpath(side->path, real) == nullptr || os_ldirent(real, 0, &side->root) != 0) {
    const int verr = os_verr_get(errno != 0 ? errno : ENOENT);
    if (verr == VERR_PATH_NOT_FOUND || verr == VERR_FILE_NOT_FOUND) {
      side->not_exist = 1;
      return 0;
    }
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL | LOG2_ERRNO, "realpath [%s] eno=%d error: ", side->path, verr);
    VPERROR_SET(errp, verr, "realpath [%s] (the %s root): %s", side->path, cdir_side_word(side), verr2str(verr));
    return -1;
  }
  side->is_dir = (side->root.st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR ? 1 : 0;
  if (side->is_dir) {
    if (strlen(real) >= sizeof(side->path)) {
      VPERROR_SET(errp, VERR_NAME_TOO_LONG, "realpath [%s]: %s", side->path, verr2str(VERR_NAME_TOO_LONG));
      return -1;
    }
    str_safecopy(side->path, sizeof(side->path), real);
    str_safecopy(side->url, sizeof(side->url), real);
    side->path_len = (uint32_t)strlen(real);
  }
  return 0;
}

int l_side_init(cdir_side_t *side, cdir_settings_t *cfg, int, vperror_t *errp) {
  if (local_root(side, errp) != 0) return -1;
  if (os_ldirent(side->path, 0, &side->root) != 0) {
    int verr = errno_verr();
    if (verr == VERR_PATH_NOT_FOUND || verr == VERR_FILE_NOT_FOUND) {
      side->not_exist = 1;
    } else {
      CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL | LOG2_ERRNO, "stat [%s] eno=%d error: ", side->path, verr);
      VPERROR_SET(errp, verr, "stat [%s] (the %s root): %s", side->path, cdir_side_word(side), verr2str(verr));
      return -1;
    }
  }
  // A root still to be made takes the file system of its nearest ancestor.
  char fs_path[CDIR_PATH_SIZE];
  if (side->not_exist)
    os_get_exist_path(side->path, fs_path, sizeof(fs_path));
  else
    str_safecopy(fs_path, sizeof(fs_path), side->path);
  // Only the statfs report shows the volume label; finding it scans the
  // block devices, which would cost every other run a child process per side.
  if (os_statfs_ex(fs_path, &side->fs, cfg->kind == CDIR_KIND_STATFS) != 0) {
    int verr = errno_verr();
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL | LOG2_ERRNO, "statfs [%s] eno=%d error: ", fs_path, verr);
    VPERROR_SET(errp, verr, "statfs [%s] (the file system of the %s root): %s", fs_path, cdir_side_word(side),
                verr2str(verr));
    return -1;
  }
  side->posix = 1;
  side->remote_flags = 0;
  side->times_ns = 1;
  if (side->index == CDIR_DST) {
    if (owner_id_by_name(cfg->user_name, os_get_uid_by_name, "uid", &cfg->default_uid, errp) != 0) return -1;
    if (owner_id_by_name(cfg->group_name, os_get_gid_by_name, "gid", &cfg->default_gid, errp) != 0) return -1;
  }
  if (!side->not_exist) side->is_dir = (side->root.st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR ? 1 : 0;
  if (side->not_exist || (side->root.st.type & OS_FILE_FLAG_LINK) == 0) return 0;
  if (side->index == CDIR_SRC) return follow_root_link(side, errp);
  // A destination root named through a link to a directory (a mount
  // point reached by a link, say) is that directory; a link to anything
  // else stays what the user named.
  struct stat target;
  if (stat(side->path, &target) == 0 && S_ISDIR(target.st_mode)) return follow_root_link(side, errp);
  return 0;
}

void l_side_close(cdir_side_t *side) {
  cdir_local_held_free(side);
  cdir_local_close_root(side);
}

int l_make_root(cdir_side_t *side, int dry) {
  vperror_t *errp = side->env.run->errp;
  struct stat st;
  if (lstat(side->path, &st) == 0 && !S_ISDIR(st.st_mode)) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "[%s] It is a file, must be a directory", side->path);
    VPERROR_SET(errp, VERR_GENERAL, "%s", verr2str(VERR_GENERAL));
    return -1;
  }
  if (dry) return 0;
  // A root the run makes is its own until the run is done with it, like
  // every directory below (its attributes come from the source root then).
  if (side->not_exist && os_mkdirs_parent(side->path) != 0 && errno != EEXIST) {
    int verr = os_verr_get(errno);
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL | LOG2_ERRNO, "mkdirs [%s] eno=%d error: ", side->path, verr);
    VPERROR_SET(errp, verr, "mkdirs [%s] (making the destination root): %s", side->url_as_given, verr2str(verr));
    return -1;
  }
  if ((side->not_exist ? cdir_local_mkdir_private(&side->env, side->path) : os_mkdirs(side->path)) != 0) {
    int verr = os_verr_get(errno);
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL | LOG2_ERRNO, "mkdirs [%s] eno=%d error: ", side->path, verr);
    VPERROR_SET(errp, verr, "mkdirs [%s] (making the destination root): %s", side->url_as_given, verr2str(verr));
    return -1;
  }
  return side->not_exist ? 1 : 0;
}

// A local file's open makes the directories above it.
int l_file_dirs(cdir_side_t *, const char *) { return 0; }

// ---- Entries ----------------------------------------------------------------------------

int l_lstat(cdir_side_t *side, const char *path, struct stat *st) {
  return cdir_local_lstat(&side->env, path, st);
}
// A target the user named is written through whatever it is: stat follows.
int l_stat_follow(cdir_side_t *, const char *path, struct stat *st) { return stat(path, st); }
int l_ldirent(cdir_side_t *, const char *path, os_dirent_t *out) { return os_ldirent(path, 0, out); }
int l_create(cdir_side_t *side, const char *path, const os_file_lstat_t *a) {
  return cdir_local_create(&side->env, path, a);
}
int l_dst_prepare(cdir_side_t *side, const char *path, int is_dir) {
  return cdir_local_dst_prepare(&side->env, path, is_dir);
}
int l_mkdir_private(cdir_side_t *side, const char *path) { return cdir_local_mkdir_private(&side->env, path); }
int l_mknod(cdir_side_t *side, const char *path, uint32_t mode, uint64_t dev) {
  return cdir_local_mknod(&side->env, path, mode, dev);
}
int l_set_owner(cdir_side_t *side, const char *path, uint32_t uid, uint32_t gid) {
  return cdir_local_chown(&side->env, path, uid, gid);
}
int l_set_mode(cdir_side_t *side, const char *path, uint32_t mode) {
  return cdir_local_chmod(&side->env, path, mode);
}
int l_set_times(cdir_side_t *side, const char *path, const os_file_times_t *t) {
  return cdir_local_lutime(&side->env, path, t);
}
int l_set_attrs(cdir_side_t *side, const char *path, const os_file_lstat_t *a) {
  return cdir_local_set_lstat(&side->env, path, a);
}
int l_remove(cdir_side_t *side, const char *path, int plain) {
  return cdir_local_remove(&side->env, path, plain);
}
int l_remove_tree(cdir_side_t *side, const char *path) { return cdir_local_rmtree(&side->env, path); }
int l_hard_link(cdir_side_t *side, const char *target, const char *link, uint32_t uid) {
  return cdir_local_link(&side->env, target, link, uid);
}
// Made or not, a directory is judged on the descriptor it is held by
// (made only tells whether the destination listing read it).
int l_dir_enter(cdir_side_t *side, const char *path, const os_file_lstat_t *want, int made) {
  return cdir_local_dir_enter(side, path, want, made);
}
void l_dir_leave(cdir_side_t *side, const char *path) { cdir_local_held_drop(side, path); }
int l_xattr_get(cdir_side_t *side, const char *path, const char *name, void *buf, uint32_t cap) {
  return cdir_local_lgetxattr(&side->env, path, name, buf, cap);
}
int l_xattr_set(cdir_side_t *side, const char *path, const char *name, const void *buf, int len) {
  return cdir_local_lsetxattr(&side->env, path, name, buf, len);
}
int l_xattr_summary(cdir_side_t *side, const char *path, uint32_t which, char **out) {
  return cdir_local_xattr_summary(&side->env, path, which, out);
}
int l_xattr_remove(cdir_side_t *side, const char *path, const char *name) {
  return cdir_local_lremovexattr(&side->env, path, name);
}

// ---- File data ---------------------------------------------------------------------------

constexpr os_pf_flags_t k_read_flags =
    OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT;
constexpr os_pf_flags_t k_write_flags =
    OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_FORCE_OPEN | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT;
constexpr os_pf_flags_t k_keep_flags = OS_PF_RW | OS_PF_CREAT | OS_PF_FORCE_OPEN | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT;

cdir_lfile_t *lf(const vbfile_t *vb) { return cdir_lfile(vb); }

int report_errno(vbfile_t *vb) {
  int verr = os_verr_get(errno != 0 ? errno : EIO);
  cdir_verr_check(vb->env.run, verr);
  return -1;
}

int l_file_close(vbfile_t *vb, const os_file_lstat_t *st);

// Drops what vb held open (a file still open is discarded) and names it
// path, before a new open.
void open_reset(vbfile_t *vb, const char *path) {
  if (lf(vb)->file != nullptr) {
    vb->discard = 1;
    l_file_close(vb, nullptr);
    vb->discard = 0;
  }
  str_safecopy(vb->name, sizeof(vb->name), path);
  lf(vb)->blocks = -1;
  errno = 0;
}

int open_imp(vbfile_t *vb, const char *path, os_pf_flags_t flags) {
  open_reset(vb, path);
  // Zero blocks of a sparse file's data are skipped in a new file and
  // punched out of a kept one, never of a target that is no file of ours
  // (a device the user named takes every byte).
  const os_pf_flags_t sparse = vb->sparse && (flags & (OS_PF_WO | OS_PF_RW)) ? OS_PF_SPARSE_W : 0;
  if (flags & OS_PF_TRUNC) {
    // A file written whole goes to a new inode, put in place by the close:
    // until then the old file is untouched, and whoever holds it open
    // keeps reading the old data.
    const int r =
        cdir_local_new_open(&vb->env, path, flags | sparse, vb->want_set ? &vb->want : nullptr, &lf(vb)->repl);
    if (r < 0) return report_errno(vb);
    if (r > 0) {
      lf(vb)->file = lf(vb)->repl.file;
      lf(vb)->repl_open = 1;
      lf(vb)->repl.path = vb->name;  // the caller's path may go before the close
      return 0;
    }
  }
  // A file read goes through the directory its reader held for the files
  // before it.
  lf(vb)->file = (flags & OS_PF_RO) != 0 && (flags & (OS_PF_CREAT | OS_PF_TRUNC)) == 0
                     ? cdir_local_file_open_held(&vb->env, path, flags, &lf(vb)->read_dir)
                     : cdir_local_file_open(&vb->env, path, (flags & OS_PF_TRUNC) ? flags : flags | sparse);
  if (lf(vb)->file == nullptr) {
    // Only a socket or a device without its driver answers a read open
    // with ENXIO: an entry that is no regular file, refused as one, not as
    // an I/O error that would stop the whole run.
    if (errno == ENXIO && (flags & (OS_PF_WO | OS_PF_RW)) == 0) errno = EOPNOTSUPP;
    return report_errno(vb);
  }
  return 0;
}

int l_file_open_read(vbfile_t *vb, const char *path) { return open_imp(vb, path, k_read_flags); }

}  // namespace

// A block update's copy of the old file's data into its new file. Without
// a rate limit it runs on a thread of its own while the blocks are
// compared, which read the old file meanwhile (the same data): a write to
// the new file waits until the copy has passed its range, and the close
// until the copy is done. With a rate limit it runs at the open, paced, so
// that the copy and the blocks share the one rate.
struct cdir_lcopy_s {
  os_file_t *old = nullptr;  // the old file: the copy's source, hashed meanwhile
  int out = -1;              // the new file's descriptor (the object's handle's)
  os_thread_t *thread = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t done_to = 0;  // guarded by mu, as the two below
  int state = 0;         // 0 running, 1 done, -1 failed
  int err = 0;           // errno of the failure
  std::atomic<int> stop{0};
  cdir_run_state_t *run = nullptr;
};

namespace {

int copy_pace(void *user, uint64_t bytes, uint64_t done_to) {
  cdir_lcopy_s *c = static_cast<cdir_lcopy_s *>(user);
  const int paced = cdir_pace(c->run, bytes);
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->done_to = done_to;
  }
  c->cv.notify_all();
  return paced != 0 || c->stop.load() || cdir_need_exit(c->run);
}

int copy_run(cdir_lcopy_s *c) {
  // Paced, the copy goes in the run's steps (0 without a limit: the
  // copy's own).
  const uint64_t step = c->run->pace_limit != 0 ? cdir_pace_step(c->run, UINT32_MAX) : 0;
  const int rc = os_fd_copy_data_steps(os_file_get_fd(c->old), c->out, step, copy_pace, c, nullptr);
  const int e = errno;
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->state = rc == 0 ? 1 : -1;
    c->err = e != 0 ? e : EIO;
  }
  c->cv.notify_all();
  return rc;
}

int copy_thread(void *arg) { return copy_run(static_cast<cdir_lcopy_s *>(arg)); }

// Waits until the new file holds the old data below end (UINT64_MAX: all
// of it). 0, or -1 with errno of the copy's failure.
int copy_wait(cdir_lcopy_s *c, uint64_t end) {
  if (c == nullptr) return 0;
  std::unique_lock<std::mutex> g(c->mu);
  c->cv.wait(g, [&] { return c->state != 0 || (end != UINT64_MAX && c->done_to >= end); });
  if (c->state >= 0) return 0;
  errno = c->err;
  return -1;
}

// Ends the copy (asked to stop when stop) and frees it: 0 when it had
// completed, else -1 with errno.
int copy_end(vbfile_t *vb, bool stop) {
  cdir_lcopy_s *c = lf(vb)->copy;
  if (c == nullptr) return 0;
  lf(vb)->copy = nullptr;
  if (stop) c->stop.store(1);
  if (c->thread != nullptr) {
    os_thread_wait(c->thread, -1, nullptr);
    os_thread_exit(c->thread);
  }
  const int rc = c->state == 1 ? 0 : -1;
  const int e = c->err;
  os_file_close(c->old);
  c->~cdir_lcopy_s();
  os_free(c);
  errno = e;
  return rc;
}

// A block update: the blocks go to a new file that starts as a copy of the
// old one and replaces it at the close; until then the old file stays as
// it was, whatever stops the run. Zero blocks written over old data are
// punched. The new file is built by the first write (update_build): while
// every block compares equal the old file is all there is, read where the
// new one would be, and the close sets its times and attributes in place.
int open_update(vbfile_t *vb, const char *path) {
  open_reset(vb, path);
  os_file_t *old = nullptr;
  if (cdir_local_update_open(&vb->env, path, &old, &lf(vb)->repl) != 0) return report_errno(vb);
  lf(vb)->file = old;
  lf(vb)->upd_old = old;
  lf(vb)->upd_flags = k_keep_flags | (vb->sparse ? OS_PF_SPARSE_W : 0);
  lf(vb)->repl_open = 1;
  lf(vb)->repl.path = vb->name;
  return 0;
}

// Builds the new file of an update whose blocks so far all compared equal
// and starts the copy of the old data into it. 0 (also when built before),
// or -1 with errno recorded (the update then holds its old file still,
// for the close to drop).
int update_build(vbfile_t *vb) {
  cdir_lfile_t *f = lf(vb);
  if (f->upd_old == nullptr) return 0;
  void *mem = os_malloc0(sizeof(cdir_lcopy_s));
  cdir_lcopy_s *c = mem != nullptr ? new (mem) cdir_lcopy_s() : nullptr;
  if (c == nullptr) {
    errno = ENOMEM;
    return report_errno(vb);
  }
  if (cdir_local_update_build(&f->repl, f->upd_flags) != 0) {
    const int e = errno;
    c->~cdir_lcopy_s();
    os_free(c);
    errno = e;
    return report_errno(vb);
  }
  c->old = f->upd_old;
  f->upd_old = nullptr;
  f->file = f->repl.file;
  c->out = os_file_get_fd(f->file);
  c->run = vb->env.run;
  f->copy = c;
  if (c->run->pace_limit == 0)
    c->thread = os_thread_init2("cdir_update_copy", copy_thread, c, 0, vb->env.cfg->thread_sigmask);
  // No thread (a rate limit, or none to be had): the copy runs now; a
  // failure of it fails the writes that wait for it and the close.
  if (c->thread == nullptr && copy_run(c) != 0) return report_errno(vb);
  return 0;
}

int l_file_open_write(vbfile_t *vb, const char *path, int keep) {
  return keep ? open_update(vb, path) : open_imp(vb, path, k_write_flags);
}

int l_file_check_listed(vbfile_t *vb, const mstat_item_t *item, const char *path) {
  if (lf(vb)->file == nullptr) return 0;
  return cdir_local_check_listed(&vb->env, lf(vb)->file, item, path, &lf(vb)->blocks);
}

int l_file_changed(vbfile_t *vb, const mstat_item_t *item) {
  if (lf(vb)->file == nullptr) return 0;
  os_stat_t now;
  if (os_file_get_stat(lf(vb)->file, &now) != 1) return 0;
  return cdir_source_moved_on(&vb->env.sides[CDIR_SRC], &now, item);
}

// One look at the file after its read serves both checks: what was read
// is the entry listed, unchanged, only when the file still is that entry
// with its listed size and time once the read is over.
int l_file_read_check(vbfile_t *vb, const mstat_item_t *item, const char *path) {
  const int fd = lf(vb)->file != nullptr ? os_file_get_fd(lf(vb)->file) : -1;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 0;  // nothing local to compare
  if (cdir_local_is_listed(&vb->env, &st, item, path) != 0) return -2;
  os_stat_t now;
  os_stat_from_posix(&st, &now);
  return cdir_source_moved_on(&vb->env.sides[CDIR_SRC], &now, item);
}

int l_file_pread(vbfile_t *vb, void *buf, int len, uint64_t offset) {
  if (lf(vb)->file == nullptr) return -1;
  if (copy_wait(lf(vb)->copy, offset + static_cast<uint64_t>(len > 0 ? len : 0)) != 0) return report_errno(vb);
  errno = 0;
  int n = os_file_pread(lf(vb)->file, buf, (uint32_t)len, (int64_t)offset);
  if (n < 0) return report_errno(vb);
  return n;
}

// A local read or write is done when it returns: nothing goes ahead or
// stays behind.
int l_file_pread_ahead(vbfile_t *vb, void *buf, int len, uint64_t offset, uint64_t) {
  return l_file_pread(vb, buf, len, offset);
}

int l_file_pwrite(vbfile_t *vb, const void *buf, int len, uint64_t offset);

int l_file_init(vbfile_t *vb) {
  void *mem = os_malloc0(sizeof(cdir_lfile_t));
  if (mem == nullptr) return -1;
  cdir_lfile_t *f = new (mem) cdir_lfile_t{};
  f->read_dir.fd = -1;
  vb->back = f;
  return 0;
}

// A local object needs nothing of its side but its table.
int l_file_attach(vbfile_t *, cdir_side_t *) { return 0; }

// The hash pool is the object's own.
void l_file_exit(vbfile_t *vb) {
  cdir_lfile_t *f = lf(vb);
  if (f == nullptr) return;
  // A worker that outlived its cancel may still hash into the object.
  if (thread_ctx_exit(f->pool) != 0) return;
  cdir_local_dir_held_close(&f->read_dir);
  f->~cdir_lfile_t();
  os_free(f);
  vb->back = nullptr;
}

// The file is handed out whole: an update's copy is done first (a failed
// one fails the close).
os_file_t *l_file_local(const vbfile_t *vb) {
  // Handed out to be written (the kernel's copy of a tail): an update
  // builds its new file first. Only a destination's object has one.
  if (lf(vb)->upd_old != nullptr && update_build(const_cast<vbfile_t *>(vb)) != 0) return nullptr;
  copy_wait(lf(vb)->copy, UINT64_MAX);
  return lf(vb)->file;
}

int64_t l_file_blocks(const vbfile_t *vb) { return lf(vb)->blocks; }

int l_file_pwrite_behind(vbfile_t *vb, const void *buf, int len, uint64_t offset) {
  return l_file_pwrite(vb, buf, len, offset);
}

int l_file_flush(vbfile_t *) { return 0; }

int l_file_pwrite(vbfile_t *vb, const void *buf, int len, uint64_t offset) {
  if (len <= 0) return 0;
  if (lf(vb)->file == nullptr || update_build(vb) != 0) return -1;
  if (copy_wait(lf(vb)->copy, offset + static_cast<uint64_t>(len)) != 0) return report_errno(vb);
  const char *p = (const char *)buf;
  int done = 0;
  while (done < len) {
    errno = 0;
    int n = os_file_pwrit(lf(vb)->file, p + done, (uint32_t)(len - done), (int64_t)(offset + (uint64_t)done));
    if (n < 0) return report_errno(vb);
    if (n == 0) {
      // No progress and no error: the device took nothing more.
      cdir_verr_check(vb->env.run, VERR_DISK_FULL);
      return -1;
    }
    done += n;
  }
  return done;
}

int l_file_truncate(vbfile_t *vb, uint64_t length) {
  if (lf(vb)->file == nullptr) return -1;
  // An update cut to the length its old file has changes nothing.
  if (lf(vb)->upd_old != nullptr) {
    const int64_t now = os_file_size(lf(vb)->upd_old);
    if (now >= 0 && static_cast<uint64_t>(now) == length) return 0;
    if (update_build(vb) != 0) return -1;
  }
  if (copy_wait(lf(vb)->copy, UINT64_MAX) != 0) return report_errno(vb);
  errno = 0;
  if (os_file_ftruncate(lf(vb)->file, (int64_t)length) == 0) return report_errno(vb);  // 1 on success
  return 0;
}

// With st, the attributes go on through the open descriptor (times last),
// which spares the path lookups of setting them by name.
int l_file_close(vbfile_t *vb, const os_file_lstat_t *st) {
  if (lf(vb)->hash != nullptr) {
    file_hash_close(lf(vb)->hash);
    lf(vb)->hash = nullptr;
  }
  if (lf(vb)->file == nullptr) return 0;
  if (lf(vb)->upd_old != nullptr) {
    // An update that found every block equal: the old file stays, with the
    // times and attributes given (times last), through its descriptor.
    os_file_t *old = lf(vb)->upd_old;
    lf(vb)->upd_old = nullptr;
    lf(vb)->file = nullptr;
    lf(vb)->repl_open = 0;
    struct stat now;
    const int known = fstat(os_file_get_fd(old), &now) == 0;
    if (st != nullptr && !vb->discard && os_file_set_lstat_on(old, st, known ? &now : nullptr) != 0)
      CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "set_lstat[%s] err: ", vb->name);
    os_file_close(old);
    cdir_local_new_abort(&lf(vb)->repl);
    return 0;
  }
  // An update's copy ends first: a close waits for it, a discard stops it.
  // A copy that failed (a full disk) fails the file: the old one stays.
  if (lf(vb)->copy != nullptr && copy_end(vb, vb->discard != 0) != 0 && !vb->discard) {
    const int e = errno;
    os_file_close(lf(vb)->file);
    lf(vb)->file = nullptr;
    lf(vb)->repl_open = 0;
    cdir_local_new_abort(&lf(vb)->repl);
    errno = e;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_write [%s] error: ", vb->name);
    return report_errno(vb);
  }
  // A sparse write that ended in a skipped zero run leaves the file short
  // of its length until the close extends it; that must come before the
  // times are set, or the extension would date the file now.
  if (st != nullptr && !vb->discard && lf(vb)->file->sparse) {
    const int64_t now = os_file_size(lf(vb)->file);
    if (now >= 0 && now < lf(vb)->file->size) os_file_ftruncate(lf(vb)->file, lf(vb)->file->size);
  }
  // A new file of ours skips the owner and mode it was made with.
  const struct stat *made = lf(vb)->repl_open && lf(vb)->repl.made_known ? &lf(vb)->repl.made : nullptr;
  if (st != nullptr && !vb->discard && os_file_set_lstat_on(lf(vb)->file, st, made) != 0)
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "set_lstat[%s] err: ", vb->name);
  if (lf(vb)->repl_open && !vb->discard) {
    // The commit closes the file: an unnamed one is given its name first.
    lf(vb)->file = nullptr;
    lf(vb)->repl_open = 0;
    const int rc = cdir_local_new_commit(&lf(vb)->repl);
    if (rc == 0) return 0;
    // A close that failed may have lost data: the old file stays.
    if (rc == -1) CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_close [%s] error: ", vb->name);
    else CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_rename [%s] error: ", vb->name);
    return report_errno(vb);
  }
  os_file_close(lf(vb)->file);
  lf(vb)->file = nullptr;
  if (!lf(vb)->repl_open) return 0;
  lf(vb)->repl_open = 0;
  cdir_local_new_abort(&lf(vb)->repl);
  return 0;
}

int l_file_cancel(vbfile_t *) { return 0; }

int l_file_xattr_set(vbfile_t *vb, const char *name, const void *buf, int len) {
  // Only a new file: the old one of an update that found every block
  // equal keeps its inode, and its attributes are set as the entry's.
  if (lf(vb)->file == nullptr || lf(vb)->upd_old != nullptr || !lf(vb)->repl_open || len < 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return fsetxattr(os_file_get_fd(lf(vb)->file), name, len != 0 ? buf : nullptr, static_cast<size_t>(len), 0);
}

int l_hash_init(vbfile_t *vb, const vbfile_hash_cfg_t *cfg) {
  if (lf(vb)->hash != nullptr) {
    file_hash_close(lf(vb)->hash);
    lf(vb)->hash = nullptr;
  }
  // The hash pool is made on the first block hash: runs that never compare
  // blocks keep no idle workers.
  vbfile_t *owner = vb->pool_owner != nullptr ? vb->pool_owner : vb;
  if (lf(owner)->pool == nullptr && cfg->threaded) {
    thread_pool_param_t tp;
    memset(&tp, 0, sizeof(tp));
    // Both sides of a window hash at once, each on its own pool, and a
    // local window is a few blocks of page-cache reads: two workers a side
    // keep up with the reads, and every further one only adds a stack and
    // wake-ups.
    const int cpus = os_get_cpu_usable();
    tp.num = cpus > 3 ? 2 : 1;
    tp.name = "cdir_hash_thread_pool";
    tp.sigmask = vb->env.cfg->thread_sigmask;
    lf(owner)->pool = thread_pool_init(&tp);
    if (lf(owner)->pool == nullptr) {
      CDIR_LOG(LOG2_ERR, "thread_pool_init failed\n");
      cdir_verr_check(vb->env.run, VERR_NO_MEMORY);
      return -1;
    }
  }
  file_hash_param_t p;
  memset(&p, 0, sizeof(p));
  p.flags = cfg->flags;
  // An update's new file may not hold the old data yet: its blocks are the
  // old file's.
  p.handle = lf(vb)->copy != nullptr ? lf(vb)->copy->old : lf(vb)->file;
  p.block_size = (int)cfg->block_size;
  // Blocks are read whole: a read of a full block bypasses the read-ahead
  // buffer, which would only add a copy (the page cache reads ahead).
  p.ra_size = (int)cfg->block_size;
  p.threaded = cfg->threaded;
  p.inline_only = cfg->threaded ? 0 : 1;
  p.timeout = vb->env.cfg->sync_cal_timeout;
  p.thread_pool = lf(owner)->pool;
  memset(&lf(vb)->err, 0, sizeof(lf(vb)->err));
  lf(vb)->hash = file_hash_open(&p, &lf(vb)->err);
  if (lf(vb)->hash == nullptr) {
    cdir_verr_check(vb->env.run, lf(vb)->err.code != 0 ? lf(vb)->err.code : VERR_GENERAL);
    return -1;
  }
  return 0;
}

int l_hash_window(vbfile_t *vb, uint64_t offset, int len, char *out, int cap) {
  if (lf(vb)->hash == nullptr) return VERR_INVALID_STATE;
  if (file_hash_cal(lf(vb)->hash, offset, len) != 0) return lf(vb)->err.code != 0 ? lf(vb)->err.code : VERR_GENERAL;
  if (file_hash_get_state(lf(vb)->hash, out, cap) != 0) return VERR_BUFFER_TOO_SMALL;
  return 0;
}

int l_hash_block_list(vbfile_t *vb, char *out, int cap) {
  if (lf(vb)->hash == nullptr || file_hash_get_block_list(lf(vb)->hash, out, cap) != 0) {
    cdir_verr_check(vb->env.run, lf(vb)->err.code != 0 ? lf(vb)->err.code : VERR_GENERAL);
    return -1;
  }
  return 0;
}

// Batched extent transfers are the daemon's; a local file has none, so
// they refuse rather than report an empty success.
int l_extent_read(vbfile_t *vb, const void *, int, void *, int) {
  return cdir_remote_not_supported(vb->env.run, vb->url, vb->errp);
}
int l_extent_write(vbfile_t *vb, const void *, int, void *, int) {
  return cdir_remote_not_supported(vb->env.run, vb->url, vb->errp);
}

// ---- Enumerator ----------------------------------------------------------------------------

// As read_service: the listing service waits for data itself, and a wait
// that brings nothing for max_read_timeout, or a stop, ends the read.
// A recursive listing is one stream of text, read by dir_read.
int l_dir_read_items(vrdir_t *h, mstat_t *files, mstat_t *dirs, const stat_drop_ctx_t *drop, int32_t *status) {
  if (h->n_lanes == 0) return 0;
  const cdir_side_env_t *env = &h->env;
  uint64_t start = os_monotonic_ms();
  for (;;) {
    uint8_t done = 0;
    librdir_ctx_t *lister = h->n_lanes != 0 ? h->lane[h->read_at % h->n_lanes] : h->local;
    const int n = librdir_read_items(lister, files, dirs, drop, status, &done);
    if (n < 0) {
      cdir_verr_check(env->run, VERR_INVALID_DATA);
      return -1;
    }
    if (done) {
      h->read_at++;
      return 1;
    }
    if (cdir_need_exit(env->run)) return -1;
    if (n > 0) {
      start = os_monotonic_ms();
      continue;
    }
    if (os_monotonic_ms() - start >= (uint64_t)env->cfg->max_read_timeout) {
      CDIR_LOG(LOG2_ERR, "read_timeout max_read_timeout=%d", env->cfg->max_read_timeout);
      cdir_verr_check(env->run, VERR_TIMEOUT);
      return -1;
    }
  }
}

vrdir_t *l_dir_open(cdir_side_t *side, int is_dst, librdir_param_t *opts) {
  const cdir_side_env_t *env = &side->env;
  vrdir_t *h = (vrdir_t *)os_malloc0(sizeof(vrdir_t));
  if (h == nullptr) return nullptr;
  h->ops = &cdir_local_side_ops;
  h->errp = opts->errp != nullptr ? opts->errp : env->run->errp;
  h->env = *env;
  if (side->not_exist && is_dst) {
    // The root the run makes stays its own until the run is done with it.
    if ((os_mkdirs_parent(side->path) != 0 && errno != EEXIST) || cdir_local_mkdir_private(env, side->path) != 0) {
      int verr = errno_verr();
      CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL | LOG2_ERRNO, "mkdirs [%s] eno=%d error: ", side->url_as_given, verr);
      cdir_verr_check(env->run, verr);
      VPERROR_SET(h->errp, verr, "mkdirs [%s] (making the destination root): %s", side->url_as_given,
                  verr2str(verr));
      os_free(h);
      return nullptr;
    }
    side->not_exist = 0;
    side->is_dir = 1;
  }
  // The recursive stream is parsed by its reader thread as text; a
  // per-directory listing comes as binary records, read on the work thread.
  const int items = (opts->flags & RDIR_FLAG_RECURSIVE) == 0 ? RDIR_ITEMS : 0;
  h->local = librdir_open_items(side->path, opts, items);
  if (h->local == nullptr) {
    cdir_verr_check(env->run, h->errp->code != 0 ? h->errp->code : VERR_GENERAL);
    os_free(h);
    return nullptr;
  }
  if (items) {
    h->lane[0] = h->local;
    h->n_lanes = 1;
    h->enum_at = 1;  // the root's listing, posted by the open
    // Listing is lstat after lstat: a second lister per side keeps two
    // directories under way on a machine with the cores for it. One that
    // cannot be opened only leaves fewer.
    const uint32_t want = os_get_cpu_usable() >= 4 ? 2 : 1;
    while (h->n_lanes < want) {
      librdir_ctx_t *more = librdir_open_items(side->path, opts, RDIR_ITEMS | RDIR_ITEMS_NO_ROOT);
      if (more == nullptr) break;
      h->lane[h->n_lanes++] = more;
    }
  }
  return h;
}

int l_dir_enum(vrdir_t *h, const char *dir) {
  if (h->n_lanes == 0) return librdir_enum_dir(h->local, dir);
  const int r = librdir_enum_dir(h->lane[h->enum_at % h->n_lanes], dir);
  if (r == 0) h->enum_at++;
  return r;
}

// Reads from a local service into buf (blen - 1 bytes and a NUL) until it
// hands something out: its length; -1 when the service fails, a stop comes
// or max_read_timeout passes (timed_out logs which read). pause_ms between
// empty reads for a service that does not wait for data itself.
template <typename Read, typename Log>
int read_service(const cdir_side_env_t *env, char *buf, int blen, int pause_ms, Read read, Log timed_out) {
  const uint64_t start = os_monotonic_ms();
  for (;;) {
    const int n = read(buf, blen - 1);
    if (n < 0) {
      cdir_verr_check(env->run, VERR_GENERAL);
      return -1;
    }
    if (n > 0) {
      buf[n] = '\0';
      return n;
    }
    if (pause_ms > 0) usleep((useconds_t)pause_ms * 1000);
    if (cdir_need_exit(env->run)) return -1;
    if (os_monotonic_ms() - start >= (uint64_t)env->cfg->max_read_timeout) {
      timed_out();
      cdir_verr_check(env->run, VERR_TIMEOUT);
      return -1;
    }
  }
}

// The listing service waits for data itself.
int l_dir_read(vrdir_t *h, char *buf, int blen) {
  const cdir_side_env_t *env = &h->env;
  return read_service(
      env, buf, blen, 0, [h](char *b, int n) { return librdir_read_item_list(h->local, b, n); },
      [env] { CDIR_LOG(LOG2_ERR, "read_timeout max_read_timeout=%d", env->cfg->max_read_timeout); });
}

int l_dir_cancel(vrdir_t *) { return 0; }

void l_dir_close(vrdir_t *h) {
  for (uint32_t i = 1; i < h->n_lanes; i++) librdir_close(h->lane[i]);
  librdir_close(h->local);
}

// ---- Batch channel ---------------------------------------------------------------------------

vmfile_t *l_batch_open(cdir_side_t *side, libmfile_param_t *opts) {
  const cdir_side_env_t *env = &side->env;
  vmfile_t *h = (vmfile_t *)os_malloc0(sizeof(vmfile_t));
  if (h == nullptr) return nullptr;
  h->ops = &cdir_local_side_ops;
  h->errp = opts->errp != nullptr ? opts->errp : env->run->errp;
  h->env = *env;
  h->opts = *opts;
  h->local = libmfile_open(opts);
  if (h->local == nullptr) {
    cdir_verr_check(env->run, h->errp->code != 0 ? h->errp->code : VERR_GENERAL);
    os_free(h);
    return nullptr;
  }
  return h;
}

int l_batch_call(vmfile_t *h, int cmd, const char *path, const char *list) {
  if (h->out_of_step) {
    // Results nobody will read are dropped with the service that holds them.
    libmfile_close(h->local);
    h->local = libmfile_open(&h->opts);
    h->reconnects++;
    h->out_of_step = 0;
    if (h->local == nullptr) {
      cdir_verr_check(h->env.run, VERR_GENERAL);
      return -1;
    }
  }
  // An empty path keeps the directory of the previous request; the hard-link
  // command's path is an escaped pair, which the service checks itself.
  char dir[CDIR_PATH_SIZE + 32];
  const bool named = path != nullptr && path[0] != '\0' && cmd != MFILE_CMD_CREATE_HARDLINK_LIST;
  if (named && !cdir_local_batch_dir(&h->env, path, dir, sizeof dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int r = libmfile_call_cmd(h->local, cmd, named ? dir : path, list);
  if (r < 0) {
    cdir_verr_check(h->env.run, VERR_GENERAL);
    return r;
  }
  return 0;
}

int l_batch_result(vmfile_t *h, char *buf, int blen, const char *name) {
  const cdir_side_env_t *env = &h->env;
  return read_service(
      env, buf, blen, 1, [h, name](char *b, int n) { return libmfile_get_list_ret(h->local, b, n, name); },
      [env, name] {
        CDIR_LOG(LOG2_ERR, "%s read_timeout max_timeout=%d", name != nullptr ? name : "", env->cfg->max_read_timeout);
      });
}

int l_batch_cancel(vmfile_t *) { return 0; }

void l_batch_close(vmfile_t *h) { libmfile_close(h->local); }

}  // namespace

const cdir_side_ops_t cdir_local_side_ops = {
    "local",
    1,  // local_files
    0,  // batched_extents
    0,  // batched_dirs
    0,  // batch_files
    0,  // dir_attrs_at_once
    l_side_init,
    l_side_close,
    l_make_root,
    l_file_dirs,
    l_lstat,
    l_stat_follow,
    l_ldirent,
    l_create,
    l_dst_prepare,
    l_mkdir_private,
    l_mknod,
    l_set_owner,
    l_set_mode,
    l_set_times,
    l_set_attrs,
    l_remove,
    l_remove_tree,
    l_hard_link,
    l_xattr_get,
    l_xattr_set,
    l_xattr_summary,
    l_xattr_remove,
    l_dir_enter,
    l_dir_leave,
    l_file_init,
    l_file_attach,
    l_file_exit,
    l_file_local,
    l_file_blocks,
    nullptr,  // file_fail_text: the status code says it all
    l_file_open_read,
    l_file_open_write,
    l_file_check_listed,
    l_file_changed,
    l_file_read_check,
    l_file_pread,
    l_file_pwrite,
    l_file_pread_ahead,
    l_file_pwrite_behind,
    l_file_flush,
    l_file_truncate,
    l_file_close,
    l_file_xattr_set,
    l_file_cancel,
    l_hash_init,
    l_hash_window,
    l_hash_block_list,
    l_extent_read,
    l_extent_write,
    l_dir_open,
    l_dir_enum,
    l_dir_read,
    l_dir_read_items,
    l_dir_cancel,
    l_dir_close,
    l_batch_open,
    l_batch_call,
    l_batch_result,
    l_batch_cancel,
    l_batch_close,
    // The local service takes its lists as text.
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
