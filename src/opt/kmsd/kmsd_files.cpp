// The handle table of a session's context and the requests on its files
// and directories: open, read, write, seek, truncate, information, times,
// locks, listings and close. Paths resolve below the session's root; a
// read may pass links that stay inside the tree, anything that writes
// passes none.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kmsd.h"
#include "libpal/os/os_beneath.h"
#include "libpal/os/os_data_copy.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/os_misc.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/os/os_replace.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_zz.h"

namespace kmsd_files {
namespace {

// The largest data block of one read or write request.
constexpr uint32_t kIoMax = 2u * 1024 * 1024;

int status_of(int e) { return e == ENOENT ? VERR_FILE_NOT_FOUND : os_verr_get(e); }

// A string field's text; NULL when it holds a NUL before its end.
const char *field_str(const blob_attr_t *a) {
  const char *s = blobmsg_get_string(a);
  const uint32_t n = blobmsg_attr_data_len(a);
  if (s == nullptr || n == 0 || s[n - 1] != '\0' || strlen(s) != n - 1) return nullptr;
  return s;
}

// Takes a handle's share of the user's and the server's budgets into c;
// false (reply filled) when the context holds all the handles it may or a
// budget is spent. Every handle counts as a descriptor (an attribute's holds
// its value instead, which this bounds as well); a write that replaces the
// file holds two, its new file and the directory it is renamed in.
bool room_for_handle(KmsdSession *s, KmsdCharge *c, int fds = 1) {
  if (s->ctx->handles.size() >= KMSD_HANDLES_MAX) {
    kmsd_reply_error(s, VERR_TOO_MANY_OPEN_FILES, "too many open handles");
    return false;
  }
  return kmsd_budget_take(s, 1, fds, c);
}

uint64_t add_handle(KmsdSession *s, std::unique_ptr<KmsdHandle> h, KmsdCharge *c) {
  h->charge = std::move(*c);
  const uint64_t id = s->ctx->next_handle++;
  s->ctx->handles[id] = std::move(h);
  return id;
}

void reply_fd(KmsdSession *s, uint64_t id) {
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_msg_add_i64(&s->rb, "fd", id);
}

// After a failed call below the root: a link or an escape on the way is a
// refusal ("not found", logged with the peer), anything else its status.
void reply_resolve_error(KmsdSession *s, const char *path, int e) {
  if (e == ELOOP || e == EXDEV)
    kmsd_reply_path_error(s, path, VERR_FILE_NOT_FOUND);
  else
    kmsd_reply_path_error(s, nullptr, status_of(e));
}

// An extended attribute of path opened as a small file (the double-NUL
// name {path, "X", attribute}). Its value is read at open when reading; a
// truncating open stores it empty; a write stores the whole value written
// so far.
void open_xattr(KmsdSession *s, const std::string &path, const std::string &name, uint32_t flags, bool write,
                KmsdCharge *charge) {
  if (!kmsd_path_is_clean(path.c_str(), (int)path.size())) {
    kmsd_reply_path_error(s, path.c_str(), VERR_FILE_NOT_FOUND);
    return;
  }
  const char *why = "";
  if (const int rc = kmsd_identity_xattr_check(s, s->root_fd, path.c_str(), name.c_str(), write, &why); rc != 0) {
    KMSD_LOG(LOG2_WARN, "peer %s: user [%.64s] attribute [%.128s] refused\n", s->peer.c_str(), s->user.c_str(),
             StrShown(name).c_str());
    kmsd_reply_error(s, rc, why);
    return;
  }
  auto h = std::make_unique<KmsdHandle>();
  h->xattr = true;
  h->xattr_rel = path;
  h->xattr_name = name;
  h->path = path;
  h->flags = flags;
  h->writable = write;
  if (!write) {
    std::vector<char> buf(65536);
    const int n = os_beneath_lgetxattr(s->root_fd, path.c_str(), name.c_str(), buf.data(), (uint32_t)buf.size());
    if (n < 0) {
      reply_resolve_error(s, path.c_str(), errno);
      return;
    }
    h->value.assign(buf.data(), (size_t)n);
  } else {
    struct stat st;
    if (os_beneath_lstat(s->root_fd, path.c_str(), &st) != 0) {
      reply_resolve_error(s, path.c_str(), errno);
      return;
    }
    // A truncating open stores the empty value at once, as a file's would:
    // an empty value is written by no write at all.
    if ((flags & OS_PF_TRUNC) != 0 &&
        os_beneath_lsetxattr(s->root_fd, path.c_str(), name.c_str(), "", 0, PL_XATTR_CREATE_OR_REPLACE) != 0) {
      reply_resolve_error(s, path.c_str(), errno);
      return;
    }
  }
  reply_fd(s, add_handle(s, std::move(h), charge));
}

// Directories remembered as cleared, at most; past that the record starts
// again (a directory cleared twice costs one listing more).
constexpr size_t kTmpClearedMax = 4096;

// Before a context's first file write into the directory dfd: the
// temporaries there that no writer holds go (a write cut off with a run or
// a daemon killed under it left its temporary, which no later run would
// finish).
void clear_stale_tmps(KmsdSession *s, int dfd) {
  struct stat ds;
  if (fstat(dfd, &ds) != 0) return;
  auto &seen = s->ctx->tmp_cleared;
  if (seen.size() >= kTmpClearedMax) seen.clear();
  if (!seen.insert({(uint64_t)ds.st_dev, (uint64_t)ds.st_ino}).second) return;
  const int n = os_replace_clear_dir(dfd);
  if (n > 0)
    KMSD_LOG(LOG2_INFO, "peer %s: cleared %d temporar%s left by an unfinished write\n", s->peer.c_str(), n,
             n == 1 ? "y" : "ies");
}

// An open of path for writing that does not append (o: the open flags)
// writes a new file under a temporary name in path's directory, private
// until its close sets attributes, put at the name by the close: a whole
// file when it truncates, else a block update, whose new file starts as a
// copy of the old one's data (shared or copied in the kernel, holes kept).
// The entry there must be one the session could have opened for writing
// (a regular file it may write or owns, or none with O_CREAT): links are
// refused as any write through one. The descriptor (h filled) or -1 with
// the reply filled (the disk-full status when there is no room for the
// copy; nothing left behind).
int open_replace(KmsdSession *s, const std::string &path, int o, KmsdHandle *h) {
  char leaf[OS_BENEATH_NAME_MAX + 1];
  const int dfd = os_beneath_open_parent(s->root_fd, path.c_str(), leaf);
  if (dfd < 0) {
    reply_resolve_error(s, path.c_str(), errno);
    return -1;
  }
  const size_t slash = path.find_last_of('/');
  if (kmsd_dir_judge(s, slash != std::string::npos ? path.substr(0, slash) : "", dfd) != 0) {
    const int je = errno;
    close(dfd);
    reply_resolve_error(s, path.c_str(), je);
    return -1;
  }
  const bool update = (o & O_TRUNC) == 0;
  struct stat cur;
  int e = 0;
  int old = -1;  // the old file, for an update's copy
  if (fstatat(dfd, leaf, &cur, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(cur.st_mode)) {
      e = ELOOP;
    } else if (S_ISDIR(cur.st_mode)) {
      close(dfd);
      kmsd_reply_error(s, VERR_IS_DIRECTORY, "is a directory");
      return -1;
    } else if (!S_ISREG(cur.st_mode)) {
      close(dfd);
      kmsd_reply_error(s, VERR_NOT_SUPPORTED, "unsupported: not a regular file");
      return -1;
    } else {
      // A new file takes the name, as a copy tool run by the user would
      // put it there: what the user may do in the directory decides (the
      // rename answers for a sticky one), not whether it could write the
      // old file, which stays untouched (read-only, or another user's in
      // the user's own directory).
      h->plain_mode = cur.st_mode & 0777u;
      if (e == 0 && update) {
        old = kmsd_identity_open_own(s, dfd, leaf, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        struct stat now;
        if (old < 0)
          e = errno;
        else if (fstat(old, &now) != 0 || now.st_dev != cur.st_dev || now.st_ino != cur.st_ino)
          e = ELOOP;  // swapped since the look: refused as a link would be
      }
    }
  } else if (errno != ENOENT || (o & O_CREAT) == 0) {
    e = errno;
  }
  if (e == 0) clear_stale_tmps(s, dfd);
  struct stat ds;
  if (e == 0 && fstat(dfd, &ds) == 0) {
    h->srv = s->srv;
    h->dir_dev = (uint64_t)ds.st_dev;
    h->dir_ino = (uint64_t)ds.st_ino;
    h->was_ino = e == 0 && fstatat(dfd, leaf, &cur, AT_SYMLINK_NOFOLLOW) == 0 ? (uint64_t)cur.st_ino : 0;
  }
  if (e == 0 && old >= 0) {
    // A block update builds its new file when a block differs: until then
    // the old file is read, and one whose blocks all compare equal is never
    // rewritten.
    h->dir_fd = dfd;
    h->leaf = leaf;
    h->build_pending = true;
    h->build_rdwr = (o & O_ACCMODE) == O_RDWR;
    return old;
  }
  char tmp[OS_REPLACE_TMP_SIZE];
  int fd = e == 0 ? os_replace_open_tmp(dfd, 0600, (o & O_ACCMODE) == O_RDWR, tmp) : -1;
  if (fd < 0 && e == 0) e = errno;
  // Before a byte of data is in it: the file takes no ACL from its
  // directory when the client sets the source's.
  if (fd >= 0 && s->ctx->drop_inherited_acls && os_fdrop_posix_acls(fd) != 0) {
    e = errno;
    close(fd);
    fd = -1;
    os_replace_abort(dfd, tmp);
  }
  if (old >= 0) close(old);
  if (fd < 0) {
    close(dfd);
    reply_resolve_error(s, path.c_str(), e);
    return -1;
  }
  h->dir_fd = dfd;
  h->tmp = tmp;
  h->leaf = leaf;
  return fd;
}

// A file the session owns but its mode keeps from reading
// (kmsd_identity_open_own), reached again from its parent's descriptor; or
// denied, the status the plain open had.
int open_own_for_reading(KmsdSession *s, const std::string &path, int denied) {
  char leaf[OS_BENEATH_NAME_MAX + 1];
  bool refused = false;
  const int dfd = kmsd_path_open_parent(s->root_fd, path.c_str(), leaf, (int)sizeof leaf, &refused);
  if (dfd < 0) return denied;
  const int fd = kmsd_identity_open_own(s, dfd, leaf, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  close(dfd);
  return fd >= 0 ? fd : denied;
}

// open (10) and open2 (25): flags are the platform's open flags.
void on_open(KmsdSession *s, const char *raw, uint32_t flags) {
  KmsdCharge charge;
  const bool replaces = (flags & (OS_PF_WO | OS_PF_RW | OS_PF_TRUNC)) != 0 && (flags & OS_PF_APPEND) == 0;
  if (!room_for_handle(s, &charge, replaces ? 2 : 1)) return;
  std::string path = raw;
  if (flags & OS_PF_NAME_ZZ_END) {
    // The list travels escaped: {path, kind, name}.
    std::vector<char> buf(KMSD_PATH_MAX + 512);
    uint32_t olen = 0;
    if (str_unescape_tab_buf(raw, buf.data(), (uint32_t)buf.size() - 1, &olen) != 0) olen = 0;
    buf[buf.size() - 1] = '\0';
    char *parts[3] = {nullptr, nullptr, nullptr};
    uint32_t size = 0;
    const int n = olen > 1 ? str_split_zz(buf.data(), parts, 3, &size) : 0;
    if (n <= 0) {
      kmsd_reply_error(s, VERR_INVALID_PARAM, "bad name list");
      return;
    }
    if (n > 1) {
      if (strcmp(parts[1], "X") != 0 || n < 3 || parts[2][0] == '\0') {
        kmsd_reply_error(s, VERR_NOT_SUPPORTED, "unsupported stream kind");
        return;
      }
      const bool write = (flags & OS_PF_RO) == 0 && (flags & (OS_PF_WO | OS_PF_RW)) != 0;
      kmsd_op_begin(s, write ? "attribute write" : "attribute read", parts[0]);
      if (write && s->read_only) {
        kmsd_reply_read_only(s);
        return;
      }
      open_xattr(s, parts[0], parts[2], flags, write, &charge);
      return;
    }
    path = parts[0];
  }
  if (!kmsd_path_is_clean(path.c_str(), (int)path.size())) {
    kmsd_reply_path_error(s, path.c_str(), VERR_FILE_NOT_FOUND);
    return;
  }
  const bool write = ((flags & OS_PF_RO) == 0 && (flags & (OS_PF_WO | OS_PF_RW)) != 0) ||
                     (flags & (OS_PF_CREAT | OS_PF_TRUNC | OS_PF_APPEND)) != 0;
  kmsd_op_begin(s, write ? "open for writing" : "open", path);
  if (write && s->read_only) {
    kmsd_reply_read_only(s);
    return;
  }
  kmsd_identity_reach(s, path.c_str());
  int fd;
  auto h = std::make_unique<KmsdHandle>();
  if (write) {
    int o = (flags & OS_PF_RO) ? O_RDONLY : (flags & OS_PF_WO) ? O_WRONLY : (flags & OS_PF_RW) ? O_RDWR : O_WRONLY;
    if (flags & OS_PF_CREAT) o |= O_CREAT;
    if (flags & OS_PF_TRUNC) o |= O_TRUNC;
    if (flags & OS_PF_APPEND) o |= O_APPEND;
    if (flags & OS_PF_SYNC) o |= O_SYNC;
    if ((o & O_ACCMODE) != O_RDONLY && (o & O_APPEND) == 0) {
      fd = open_replace(s, path, o, h.get());
      if (fd < 0) return;
    } else {
      // Never through a link, the last component included.
      fd = os_beneath_open(s->root_fd, path.c_str(), o | O_NONBLOCK, 0644);
      if (fd < 0) {
        reply_resolve_error(s, path.c_str(), errno);
        return;
      }
    }
  } else {
    bool refused = false;
    fd = kmsd_path_open(s->root_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, &refused);
    if (fd == VERR_ACCESS_DENIED) fd = open_own_for_reading(s, path, fd);
    // Only a socket or a device without its driver answers ENXIO: no
    // regular file, refused as one below, not as an I/O error that ends
    // the client's run.
    if (fd == VERR_NO_SUCH_DEVICE_OR_ADDRESS) {
      kmsd_reply_error(s, VERR_NOT_SUPPORTED, "unsupported: not a regular file");
      return;
    }
    if (fd < 0) {
      kmsd_reply_path_error(s, refused ? path.c_str() : nullptr, fd);
      return;
    }
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    kmsd_reply_error(s, os_verr_get(e), "fstat failed");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    kmsd_reply_error(s, S_ISDIR(st.st_mode) ? VERR_IS_DIRECTORY : VERR_NOT_SUPPORTED,
                     S_ISDIR(st.st_mode) ? "is a directory" : "unsupported: not a regular file");
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  h->fd = fd;
  h->path = path;
  h->flags = flags;
  h->writable = write;
  kmsd_session_note(s, path, false, write ? 0 : 1, write ? 1 : 0);
  reply_fd(s, add_handle(s, std::move(h), &charge));
}

void on_opendir(KmsdSession *s, blob_attr_t **tb) {
  KmsdCharge charge;
  if (!room_for_handle(s, &charge)) return;
  const char *path = field_str(tb[KMSD_FIELD_PATH]);
  const char *pattern = field_str(tb[KMSD_FIELD_OPENDIR_PATTERN]);
  if (path != nullptr) kmsd_op_begin(s, "list", path);
  bool refused = path == nullptr;
  if (path != nullptr) kmsd_identity_grant_own_dir(s, path);
  const int fd = path != nullptr ? kmsd_path_open(s->root_fd, path, O_RDONLY | O_DIRECTORY, &refused)
                                 : VERR_FILE_NOT_FOUND;
  if (fd < 0) {
    kmsd_reply_path_error(s, refused ? "" : nullptr, fd);
    return;
  }
  kmsd_session_note(s, path, true, 0, 0);
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    close(fd);
    kmsd_reply_error(s, status_of(e), "opendir failed");
    return;
  }
  auto h = std::make_unique<KmsdHandle>();
  h->fd = fd;
  h->dirp = d;
  h->dir = true;
  h->path = path;
  if (pattern != nullptr && strcmp(pattern, "*") != 0) h->pattern = pattern;
  reply_fd(s, add_handle(s, std::move(h), &charge));
}

// Whether the listing of h shows name: not "." or "..", nor the temporary
// of an unfinished write, and matching the handle's pattern.
bool listed(const KmsdHandle *h, const char *name) {
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || os_replace_is_tmp(name)) return false;
  return h->pattern.empty() || fnmatch(h->pattern.c_str(), name, 0) == 0;
}

// The next entry lines of h, cap bytes at most with the closing 0: whole
// lines only; the empty line after the last entry ends the listing.
void on_readdir(KmsdSession *s, KmsdHandle *h, int code, uint32_t cap) {
  if (cap < 2 || cap > KMSD_REQ_MAX) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "listing capacity out of range");
    return;
  }
  const int extended = code == KMSD_REQ_READDIR_EX ? 1 : 0;
  static thread_local os_dirent_t e;
  static thread_local char line[2 * KMSD_PATH_MAX + 1024];
  DIR *d = static_cast<DIR *>(h->dirp);
  while (!h->dir_done && h->lines.size() + 1 < cap) {
    errno = 0;
    const dirent *de = readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        kmsd_reply_error(s, os_verr_get(errno), "readdir failed");
        return;
      }
      h->lines += '\n';
      h->dir_done = true;
      break;
    }
    if (!listed(h, de->d_name)) continue;
    struct stat st;
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    memset(&e, 0, sizeof(e));
    os_stat_from_posix(&st, &e.st);
    snprintf(e.name, sizeof(e.name), "%s", de->d_name);
    if (S_ISLNK(st.st_mode)) {
      const ssize_t n = readlinkat(dirfd(d), de->d_name, e.link, sizeof(e.link) - 1);
      e.link[n > 0 ? n : 0] = '\0';
    }
    const int n = kmsd_dirent_fmt(line, sizeof(line), &e, extended);
    if (n < 0) continue;
    h->lines.append(line, (size_t)n);
    if (h->lines.empty() || h->lines.back() != '\n') h->lines += '\n';
  }
  // Whole lines that fit with the closing 0.
  size_t take = 0;
  while (take < h->lines.size()) {
    const size_t nl = h->lines.find('\n', take);
    if (nl + 2 > cap) break;
    take = nl + 1;
  }
  if (take == 0 && !h->lines.empty()) {
    kmsd_reply_error(s, VERR_BUFFER_OVERFLOW, "entry line longer than the listing capacity");
    return;
  }
  std::string block = h->lines.substr(0, take);
  block += '\0';
  h->lines.erase(0, take);
  std::vector<char> packed(zcomp_bound((uint32_t)block.size()) + 16);
  const int n = zcomp_pack(&s->codec, block.data(), (int)block.size(), packed.data(), (int)packed.size());
  if (n < 0) {
    kmsd_reply_error(s, VERR_INVALID_DATA, "pack failed");
    return;
  }
  h->dir_count++;
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_msg_add_i32(&s->rb, "len", (uint32_t)block.size());
  kmsd_msg_add_bin(&s->rb, "data", packed.data(), n);
}

// The data buffer of a read or write, kIoMax bytes, one per session
// thread and kept for its next request until the session idles
// (kmsd_io_buf_release; nothing in it is read before it is written). NULL
// when there is no memory.
thread_local std::unique_ptr<char[]> t_io_buf;

char *io_buf() {
  if (!t_io_buf) t_io_buf.reset(new (std::nothrow) char[kIoMax]);
  return t_io_buf.get();
}

// Packs n bytes of src into the reply's field "data" straight away; false
// (reply filled) when it cannot.
bool reply_packed_data(KmsdSession *s, const char *src, uint32_t n) {
  const uint32_t room = zcomp_bound(n);
  void *dst = nullptr;
  blob_attr_t *a = room == 0 && n > 0 ? nullptr : blobmsg_reserve_binary(&s->rb, "data", (int)room, &dst);
  if (a == nullptr) {
    kmsd_reply_error(s, VERR_NO_MEMORY, "out of memory");
    return false;
  }
  const int packed = n > 0 ? zcomp_pack(&s->codec, src, (int)n, dst, (int)room) : 0;
  if (packed < 0 || blobmsg_trim(&s->rb, a, packed) != 0) {
    kmsd_reply_error(s, VERR_INVALID_DATA, "pack failed");
    return false;
  }
  // What the reservation held past the packed bytes is padding now.
  uint8_t *p = (uint8_t *)a;
  memset(p + blob_attr_raw_len(a), 0, blob_attr_pad_len(a) - blob_attr_raw_len(a));
  return true;
}

// A read of a file straight into the reply's field "data", where the
// codec's stored form keeps the bytes (data that does not compress, as a
// big file's mostly is, costs no copy); scratch (kIoMax bytes) takes what
// packing needs. false when the codec cannot (nothing replied yet).
bool read_in_place(KmsdSession *s, KmsdHandle *h, char *scratch, uint32_t len, bool has_off, int64_t off) {
  const int head = zcomp_stored_head(&s->codec, len);
  const uint32_t room = zcomp_bound(len);
  if (head < 0 || room == 0 || room > (uint32_t)INT32_MAX) return false;
  kmsd_reply_start(&s->rb, 0, "");
  // The count goes before the data: its field is made now and set once the
  // read says how many bytes came, by its place in the reply (the data's
  // reservation may move the buffer).
  const uint32_t len_at = blob_attr_pad_len(s->rb.head);
  kmsd_msg_add_i32(&s->rb, "len", len);
  kmsd_msg_add_i32(&s->rb, "flags", 0);
  void *dst = nullptr;
  blob_attr_t *a = blobmsg_reserve_binary(&s->rb, "data", (int)room, &dst);
  if (a == nullptr) {
    kmsd_reply_error(s, VERR_NO_MEMORY, "out of memory");
    return true;
  }
  char *data = static_cast<char *>(dst) + head;
  const ssize_t got = has_off ? pread(h->fd, data, len, off) : read(h->fd, data, len);
  if (got < 0) {
    kmsd_reply_error(s, os_verr_get(errno), "read failed");
    return true;
  }
  const int packed =
      zcomp_pack_in_place(&s->codec, dst, head, (int)got, (int)room, scratch, (int)kIoMax);
  if (packed < 0 || blobmsg_trim(&s->rb, a, packed) != 0) {
    kmsd_reply_error(s, VERR_INVALID_DATA, "pack failed");
    return true;
  }
  uint8_t *p = (uint8_t *)a;
  memset(p + blob_attr_raw_len(a), 0, blob_attr_pad_len(a) - blob_attr_raw_len(a));
  blob_attr_t *count = (blob_attr_t *)((uint8_t *)s->rb.head + len_at);
  uint8_t *be = static_cast<uint8_t *>(blobmsg_attr_data(count));
  be[0] = (uint8_t)(got >> 24);
  be[1] = (uint8_t)(got >> 16);
  be[2] = (uint8_t)(got >> 8);
  be[3] = (uint8_t)got;
  return true;
}

// read (12) and pread (29).
void on_read(KmsdSession *s, KmsdHandle *h, uint32_t len, bool has_off, int64_t off) {
  if (len > kIoMax || (has_off && off < 0)) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "read length or offset out of range");
    return;
  }
  char *buf = io_buf();
  if (buf == nullptr) {
    kmsd_reply_error(s, VERR_NO_MEMORY, "out of memory");
    return;
  }
  if (!h->xattr && len > 0 && read_in_place(s, h, buf, len, has_off, off)) return;
  ssize_t got;
  if (h->xattr) {
    const int64_t at = has_off ? off : h->xpos;
    got = at >= (int64_t)h->value.size() ? 0 : (ssize_t)std::min<size_t>(len, h->value.size() - (size_t)at);
    if (got > 0) memcpy(buf, h->value.data() + at, (size_t)got);
    h->xpos = at + got;
  } else {
    got = has_off ? pread(h->fd, buf, len, off) : read(h->fd, buf, len);
    if (got < 0) {
      kmsd_reply_error(s, os_verr_get(errno), "read failed");
      return;
    }
  }
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_msg_add_i32(&s->rb, "len", (uint32_t)got);
  kmsd_msg_add_i32(&s->rb, "flags", 0);
  reply_packed_data(s, buf, (uint32_t)got);
}

// write (13) and pwrite (30): the data is packed by the session's codec.
void on_write(KmsdSession *s, KmsdHandle *h, uint32_t len, bool has_off, int64_t off, const blob_attr_t *data) {
  if (!h->writable) {
    if (s->read_only)
      kmsd_reply_read_only(s);
    else
      kmsd_reply_error(s, VERR_ACCESS_DENIED, "not open for writing");
    return;
  }
  if (len > kIoMax || (has_off && off < 0)) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "write length or offset out of range");
    return;
  }
  // Data that packing left as it was is written from the request itself:
  // a big file's incompressible blocks cost no copy here.
  const uint32_t plen = blobmsg_attr_data_len(data);
  const void *view = "";  // an empty write's data: never read, but not NULL
  int n = len == 0 ? 0 : zcomp_unpack_view(&s->codec, blobmsg_attr_data(data), (int)plen, &view);
  const char *buf = static_cast<const char *>(view);
  if (n < 0) {
    char *out = io_buf();
    if (out == nullptr) {
      kmsd_reply_error(s, VERR_NO_MEMORY, "out of memory");
      return;
    }
    n = zcomp_unpack(&s->codec, blobmsg_attr_data(data), (int)plen, out, (int)len);
    buf = out;
  }
  if (n != (int)len) {
    kmsd_reply_error(s, VERR_INVALID_DATA, "data does not unpack to its length");
    return;
  }
  ssize_t put;
  if (h->xattr) {
    const int64_t at = has_off ? off : h->xpos;
    if (at > 65536 || len > 65536 - at) {
      kmsd_reply_error(s, VERR_INVALID_PARAM, "attribute value too long");
      return;
    }
    if (h->value.size() < (size_t)at + len) h->value.resize((size_t)at + len);
    memcpy(&h->value[(size_t)at], buf, len);
    h->xpos = at + len;
    // The value written so far, whole, so a value sent in pieces is kept whole.
    if (os_beneath_lsetxattr(s->root_fd, h->xattr_rel.c_str(), h->xattr_name.c_str(), h->value.data(),
                             (int)h->value.size(), PL_XATTR_CREATE_OR_REPLACE) != 0) {
      kmsd_reply_error(s, os_verr_get(errno), "attribute write failed");
      return;
    }
    put = len;
  } else {
    // A client sends a sparse file's holes as zeros: positioned writes
    // leave zero runs unallocated. Punched rather than skipped, as the
    // range may hold older data (a block update, a rewrite). Not on an
    // appending handle, whose writes land at the end whatever the offset.
    if (kmsd_handle_build(s, h) != 0) {
      kmsd_reply_error(s, os_verr_get(errno), "write failed");
      return;
    }
    if (!has_off)
      put = write(h->fd, buf, len);
    else if (h->flags & OS_PF_APPEND)
      put = pwrite(h->fd, buf, len, off);
    else
      put = os_fd_pwrite_sparse(h->fd, 1, buf, len, off);
    if (put < 0) {
      kmsd_reply_error(s, os_verr_get(errno), "write failed");
      return;
    }
  }
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_msg_add_i32(&s->rb, "len", (uint32_t)put);
}

void on_seek(KmsdSession *s, KmsdHandle *h, int64_t off, int64_t whence) {
  if (h->xattr || (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
      (whence == SEEK_SET && off < 0)) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "bad seek");
    return;
  }
  const off_t r = lseek(h->fd, (off_t)off, (int)whence);
  if (r < 0) {
    kmsd_reply_error(s, os_verr_get(errno), "seek failed");
    return;
  }
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_msg_add_i64(&s->rb, "offset", (uint64_t)r);
}

void on_file_info(KmsdSession *s, KmsdHandle *h) {
  os_file_info_t fi;
  memset(&fi, 0, sizeof(fi));
  struct stat st;
  if (h->xattr) {
    fi.kind = OS_FILE_KIND_FILE;
    fi.size = (int64_t)h->value.size();
    fi.offset = h->xpos;
    fi.block_size = 512;
  } else if (fstat(h->fd, &st) == 0) {
    fi.kind = h->dir ? OS_FILE_KIND_DIR : OS_FILE_KIND_FILE;
    fi.size = st.st_size;
    fi.offset = h->dir ? 0 : (int64_t)lseek(h->fd, 0, SEEK_CUR);
    fi.block_size = (uint32_t)st.st_blksize;
  } else {
    kmsd_reply_error(s, os_verr_get(errno), "fstat failed");
    return;
  }
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_reply_add_file_info(&s->rb, &fi);
}

void on_fstat(KmsdSession *s, KmsdHandle *h, int code) {
  struct stat st;
  const int rc = h->xattr ? -1 : fstat(h->fd, &st);
  if (rc != 0) {
    kmsd_reply_error(s, h->xattr ? VERR_NOT_SUPPORTED : os_verr_get(errno), "fstat failed");
    return;
  }
  kmsd_reply_stat(s, code, &st);
}

void on_futime(KmsdSession *s, KmsdHandle *h, int code, blob_attr_t **tb) {
  if (s->read_only) {
    kmsd_reply_read_only(s);
    return;
  }
  if (h->xattr) {
    kmsd_reply_error(s, VERR_NOT_SUPPORTED, "unsupported on an attribute");
    return;
  }
  const bool ns = code == KMSD_REQ_FUTIME_EX;
  timespec ts[2];
  ts[0].tv_sec = (time_t)(int64_t)blobmsg_get_u64(tb[KMSD_FIELD_FUTIME_ATIME]);
  ts[1].tv_sec = (time_t)(int64_t)blobmsg_get_u64(tb[KMSD_FIELD_FUTIME_MTIME]);
  ts[0].tv_nsec = ns ? (long)blobmsg_get_u32(tb[KMSD_FIELD_FUTIME_ATIME_NS]) : 0;
  ts[1].tv_nsec = ns ? (long)blobmsg_get_u32(tb[KMSD_FIELD_FUTIME_MTIME_NS]) : 0;
  if (ts[0].tv_nsec >= 1000000000L || ts[1].tv_nsec >= 1000000000L) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "nanoseconds out of range");
    return;
  }
  if (futimens(h->fd, ts) != 0) {
    kmsd_reply_error(s, os_verr_get(errno), "futime failed");
    return;
  }
  kmsd_reply_start(&s->rb, 0, "");
}

void on_lock(KmsdSession *s, KmsdHandle *h, blob_attr_t **tb) {
  const uint32_t op = blobmsg_get_u32(tb[KMSD_FIELD_LOCK_TYPE]);
  const int64_t off = (int64_t)blobmsg_get_u64(tb[KMSD_FIELD_LOCK_OFFSET]),
                len = (int64_t)blobmsg_get_u64(tb[KMSD_FIELD_LOCK_LEN]);
  if (h->xattr || off < 0 || len < 0) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "bad lock range");
    return;
  }
  const int rc = (op & 0xF) == OS_FILE_LOCK_UNLOCK ? os_file_unlock_range(h->fd, op, off, len)
                                                    : os_file_lock_range(h->fd, op, off, len);
  if (rc != 0) {
    kmsd_reply_error(s, os_verr_get(errno), "lock failed");
    return;
  }
  kmsd_reply_start(&s->rb, 0, "");
}

}  // namespace
}  // namespace kmsd_files

using namespace kmsd_files;

namespace kmsd_files {
namespace {

// Whether the entry at h's name is still what stood there at its open.
bool name_unchanged(const KmsdHandle *h) {
  struct stat now;
  if (fstatat(h->dir_fd, h->leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return h->was_ino == 0;
  return (uint64_t)now.st_ino == h->was_ino;
}

void supersede(KmsdHandle *h) {
  kmsd_handle_discard(h);
  h->superseded = true;
}

// After h's write was put at its name: the pending writes of parked
// contexts to that name are superseded (their clients are gone; one that
// comes back has its close refused rather than its older data put over
// this file).
void supersede_parked(const KmsdHandle *h) {
  if (h->srv == nullptr) return;
  std::lock_guard<std::mutex> g(h->srv->ctx_mu);
  for (const auto &kv : h->srv->ctxs) {
    KmsdCtx *c = kv.second;
    if (c->owned) continue;
    for (auto &hk : c->handles) {
      KmsdHandle *o = hk.second.get();
      if (o != h && o->dir_fd >= 0 && !o->tmp.empty() && o->dir_dev == h->dir_dev && o->dir_ino == h->dir_ino &&
          o->leaf == h->leaf)
        supersede(o);
    }
  }
}

}  // namespace
}  // namespace kmsd_files

void kmsd_ctx_drop_superseded_writes(KmsdCtx *ctx) {
  for (auto &hk : ctx->handles) {
    KmsdHandle *h = hk.second.get();
    if (h->dir_fd >= 0 && !h->tmp.empty() && !name_unchanged(h)) supersede(h);
  }
}

int kmsd_handle_commit(KmsdHandle *h) {
  if (h->superseded) {
    // Another run put its file at the name while this write's client was
    // away: nothing of this one replaces it.
    h->superseded = false;
    errno = ESTALE;
    return -1;
  }
  if (h->dir_fd < 0) return 0;
  if (h->build_pending) {
    // Every block was equal: the old file stays where it is.
    kmsd_handle_discard(h);
    return 0;
  }
  int rc = 0;
  if ((h->flags & OS_PF_SYNC) != 0 && fsync(h->fd) != 0) rc = -1;
  if (rc == 0 && os_replace_commit(h->dir_fd, h->tmp.c_str(), h->leaf.c_str()) == 0) {
    h->tmp.clear();
    supersede_parked(h);
  } else {
    rc = -1;
  }
  kmsd_handle_discard(h);
  return rc;
}

int kmsd_handle_build(KmsdSession *s, KmsdHandle *h) {
  if (!h->build_pending || h->dir_fd < 0) return 0;
  char tmp[OS_REPLACE_TMP_SIZE];
  int fd = os_replace_open_tmp(h->dir_fd, 0600, h->build_rdwr ? 1 : 0, tmp);
  if (fd < 0) return -1;
  // Before a byte of data is in it: the file takes no ACL from its
  // directory when the client sets the source's.
  int e = 0;
  if (s->ctx->drop_inherited_acls && os_fdrop_posix_acls(fd) != 0) e = errno;
  if (e == 0 && os_fd_copy_data(h->fd, fd, nullptr, nullptr, nullptr) != 0) e = errno;
  if (e != 0) {
    close(fd);
    os_replace_abort(h->dir_fd, tmp);
    errno = e;
    return -1;
  }
  // The new file takes the old one's descriptor number: a hasher opened on
  // it reads on there, the blocks not written yet being the old ones.
  if (dup3(fd, h->fd, O_CLOEXEC) < 0) {
    e = errno;
    close(fd);
    os_replace_abort(h->dir_fd, tmp);
    errno = e;
    return -1;
  }
  close(fd);
  h->tmp = tmp;
  h->build_pending = false;
  return 0;
}

void kmsd_handle_discard(KmsdHandle *h) {
  h->build_pending = false;
  if (h->dir_fd < 0) return;
  if (!h->tmp.empty()) os_replace_abort(h->dir_fd, h->tmp.c_str());
  const int e = errno;
  close(h->dir_fd);
  errno = e;
  h->dir_fd = -1;
  h->tmp.clear();
}

// The read-only status, as a local read-only file system gives it: the
// client ends the run with the read-only class at the first refusal.
void kmsd_reply_read_only(KmsdSession *s) {
  kmsd_reply_error(s, VERR_READ_ONLY_FS, s->srv->conf.read_only ? KMSD_READ_ONLY_SERVER_TEXT : KMSD_READ_ONLY_USER_TEXT);
}

size_t kmsd_io_buf_bytes(void) { return t_io_buf ? kIoMax : 0; }

void kmsd_io_buf_release(void) { t_io_buf.reset(); }

KmsdHandle *kmsd_handle_get(KmsdSession *s, uint64_t fd, bool want_dir) {
  const auto it = s->ctx->handles.find(fd);
  if (it == s->ctx->handles.end() || it->second->dir != want_dir) {
    kmsd_reply_error(s, VERR_INVALID_HANDLE, want_dir ? "no such directory handle" : "no such file handle");
    return nullptr;
  }
  return it->second.get();
}

void kmsd_reply_data(KmsdSession *s, KmsdHandle *h, uint32_t cmd, const std::string &data, int32_t olen) {
  const size_t cap = olen > 0 ? (size_t)olen : 0;
  std::string all = data;
  all += '\0';
  const size_t n = std::min(all.size(), cap);
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_msg_add_bin(&s->rb, "data", all.data(), (int)n);
  if (h != nullptr) {
    h->queued_cmd = cmd;
    h->queued = all.substr(n);
  }
}

namespace {

// How the log names a request on an open handle.
const char *handle_op_name(int code) {
  switch (code) {
    case KMSD_REQ_CLOSE:
      return "close";
    case KMSD_REQ_READ:
    case KMSD_REQ_PREAD:
      return "read";
    case KMSD_REQ_WRITE:
    case KMSD_REQ_PWRITE:
      return "write";
    case KMSD_REQ_FTRUNCATE:
      return "truncate";
    case KMSD_REQ_FUTIME:
    case KMSD_REQ_FUTIME_EX:
      return "set times";
    case KMSD_REQ_READDIR:
    case KMSD_REQ_READDIR_EX:
    case KMSD_REQ_CLOSEDIR:
      return "list";
    default:
      return "file request";
  }
}

}  // namespace

void kmsd_on_file_request(KmsdSession *s, int code, blob_attr_t **tb) {
  switch (code) {
    case KMSD_REQ_LSBLK:
      kmsd_reply_start(&s->rb, 0, "");
      kmsd_msg_add_str(&s->rb, "lsblk", "");
      return;
    case KMSD_REQ_NAMED_DATA:
    case KMSD_REQ_WOPEN:
    case KMSD_REQ_PWRITEX:
      kmsd_reply_unsupported(s, code);
      return;
    case KMSD_REQ_OPEN:
    case KMSD_REQ_OPEN2: {
      // open2 carries descriptor flags (PL_O_*); its mode is not used.
      const uint32_t flags = code == KMSD_REQ_OPEN
                                 ? (uint32_t)blobmsg_get_u64(tb[KMSD_FIELD_OPEN_MODE])
                                 : (uint32_t)pl_oflag_2_pf((int)blobmsg_get_u32(tb[KMSD_FIELD_OPEN2_FLAG]));
      const char *path = field_str(tb[KMSD_FIELD_PATH]);
      if (path == nullptr) {
        kmsd_reply_path_error(s, "", VERR_FILE_NOT_FOUND);
        return;
      }
      kmsd_op_begin(s, "open", path);
      on_open(s, path, flags);
      return;
    }
    case KMSD_REQ_OPENDIR:
    case KMSD_REQ_OPENDIR2:
      on_opendir(s, tb);
      return;
    default:
      break;
  }
  const uint64_t fd = blobmsg_get_u64(tb[KMSD_FIELD_FD]);
  const bool on_dir = code == KMSD_REQ_READDIR || code == KMSD_REQ_READDIR_EX || code == KMSD_REQ_CLOSEDIR;
  KmsdHandle *h = kmsd_handle_get(s, fd, on_dir);
  if (h == nullptr) return;
  kmsd_op_begin(s, handle_op_name(code), h->path);
  switch (code) {
    case KMSD_REQ_CLOSE:
    case KMSD_REQ_CLOSEDIR: {
      // A file written whole without attributes from the client takes the
      // permission bits the old one had.
      if (h->dir_fd >= 0 && !h->build_pending) fchmod(h->fd, h->plain_mode);
      const int rc = kmsd_handle_commit(h);
      const int e = errno;
      s->ctx->handles.erase(fd);
      if (rc != 0) {
        char text[96];
        snprintf(text, sizeof(text), "replace failed: %s", strerror(e));
        kmsd_reply_error(s, os_verr_get(e), text);
        return;
      }
      kmsd_reply_start(&s->rb, 0, "");
      return;
    }
    case KMSD_REQ_FD_OP14:
      // The client gives up a write: what the handle wrote whole is
      // dropped, the old file stays. The handle stays open until its close.
      kmsd_handle_discard(h);
      kmsd_reply_start(&s->rb, 0, "");
      return;
    case KMSD_REQ_READ:
    case KMSD_REQ_PREAD:
      on_read(s, h, blobmsg_get_u32(tb[KMSD_FIELD_READ_LEN]), code == KMSD_REQ_PREAD,
              code == KMSD_REQ_PREAD ? (int64_t)blobmsg_get_u64(tb[KMSD_FIELD_PREAD_OFFSET]) : -1);
      return;
    case KMSD_REQ_WRITE:
      on_write(s, h, blobmsg_get_u32(tb[KMSD_FIELD_WRITE_LEN]), false, -1, tb[KMSD_FIELD_WRITE_DATA]);
      return;
    case KMSD_REQ_PWRITE:
      on_write(s, h, blobmsg_get_u32(tb[KMSD_FIELD_PWRITE_LEN]), true,
               (int64_t)blobmsg_get_u64(tb[KMSD_FIELD_PWRITE_OFFSET]), tb[KMSD_FIELD_PWRITE_DATA]);
      return;
    case KMSD_REQ_SEEK:
      on_seek(s, h, (int64_t)blobmsg_get_u64(tb[KMSD_FIELD_SEEK_OFFSET]),
              (int64_t)blobmsg_get_u64(tb[KMSD_FIELD_SEEK_MODE]));
      return;
    case KMSD_REQ_FTRUNCATE: {
      const int64_t len = (int64_t)blobmsg_get_u64(tb[KMSD_FIELD_FTRUNCATE_LEN]);
      struct stat st;
      if (!h->writable) {
        if (s->read_only)
          kmsd_reply_read_only(s);
        else
          kmsd_reply_error(s, VERR_ACCESS_DENIED, "not open for writing");
      } else if (len < 0) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "negative length");
      } else if (h->xattr) {
        h->value.resize(std::min<size_t>(h->value.size(), (size_t)std::min<int64_t>(len, 65536)));
        kmsd_reply_start(&s->rb, 0, "");
      } else if (h->build_pending && fstat(h->fd, &st) == 0 && st.st_size == (off_t)len) {
        // An update cut to its old length changes nothing.
        kmsd_reply_start(&s->rb, 0, "");
      } else if (kmsd_handle_build(s, h) != 0 || ftruncate(h->fd, (off_t)len) != 0) {
        kmsd_reply_error(s, os_verr_get(errno), "truncate failed");
      } else {
        kmsd_reply_start(&s->rb, 0, "");
      }
      return;
    }
    case KMSD_REQ_FILE_INFO:
      on_file_info(s, h);
      return;
    case KMSD_REQ_FSTAT:
    case KMSD_REQ_FSTAT_EX:
      on_fstat(s, h, code);
      return;
    case KMSD_REQ_FUTIME:
    case KMSD_REQ_FUTIME_EX:
      on_futime(s, h, code, tb);
      return;
    case KMSD_REQ_LOCK:
      on_lock(s, h, tb);
      return;
    case KMSD_REQ_READDIR:
    case KMSD_REQ_READDIR_EX:
      on_readdir(s, h, code, blobmsg_get_u32(tb[KMSD_FIELD_READDIR_LEN]));
      return;
    default:
      kmsd_reply_unsupported(s, code);
      return;
  }
}

void kmsd_file_ioctl2(KmsdSession *s, KmsdHandle *h, uint32_t cmd, const std::string &raw, int32_t olen) {
  // The rest of a longer reply of the same command comes first.
  if (!h->queued.empty() && h->queued_cmd == cmd) {
    const std::string rest = h->queued;
    h->queued.clear();
    kmsd_reply_data(s, h, cmd, rest.substr(0, rest.size() - 1), olen);
    return;
  }
  h->queued.clear();
  if (kmsd_extent_ioctl2(s, h, cmd, raw, olen)) return;
  const std::string arg = raw.substr(0, !raw.empty() && raw.back() == '\0' ? raw.size() - 1 : raw.size());
  if (kmsd_hash_ioctl2(s, h, cmd, arg, olen)) return;
  if (cmd == KMSD_IOCTL2_SEEKDIR) {  // seekdir: the listing goes on after n entries
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(arg.c_str(), &end, 10);
    if (!h->dir || arg.empty() || arg[0] == '-' || errno != 0 || *end != '\0') {
      kmsd_reply_error(s, VERR_INVALID_PARAM, "seekdir needs a directory handle and a count");
      return;
    }
    DIR *d = static_cast<DIR *>(h->dirp);
    rewinddir(d);
    h->lines.clear();
    h->dir_done = false;
    for (unsigned long long skipped = 0; skipped < n;) {
      const dirent *de = readdir(d);
      if (de == nullptr) break;
      if (!listed(h, de->d_name)) continue;
      skipped++;
    }
    kmsd_reply_start(&s->rb, 0, "");
    kmsd_msg_add_bin(&s->rb, "data", "", 0);
    return;
  }
  kmsd_reply_unsupported_ioctl2(s, cmd);
}
