// The file ioctl's text commands: times, attributes, the removal of an
// extended attribute, creation of files, links, directories and special
// files, removal, and the per-file time-outs. Everything resolves below
// the session's root without following a link: a link is created, changed
// and removed as the link.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kmsd.h"
#include "libpal/os/os_beneath.h"
#include "libpal/os/os_replace.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_zz.h"

namespace kmsd_attrs {
namespace {


std::vector<std::string> split_tab(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t t = s.find('\t', start);
    out.push_back(s.substr(start, t == std::string::npos ? std::string::npos : t - start));
    if (t == std::string::npos) return out;
    start = t + 1;
  }
}

// The fields of a command whose first field is a path sent as it stands
// (not escaped), followed by n fields: the path may hold tabs itself, so
// the n fields are counted from the end. false when there are fewer.
bool split_raw_path(const std::string &s, size_t n, std::vector<std::string> *out) {
  size_t end = s.size();
  std::vector<std::string> tail;
  for (size_t i = 0; i < n; i++) {
    const size_t t = end > 0 ? s.rfind('\t', end - 1) : std::string::npos;
    if (t == std::string::npos) return false;
    tail.push_back(s.substr(t + 1, end - t - 1));
    end = t;
  }
  out->assign(1, s.substr(0, end));
  out->insert(out->end(), tail.rbegin(), tail.rend());
  return true;
}

// A tab-escaped field decoded exactly as the client's escape wrote it (NUL
// bytes kept); false when it is not such a field.
bool unescape(const std::string &f, std::string *out) {
  out->clear();
  if (strlen(f.c_str()) != f.size()) return false;
  std::vector<char> buf(f.size() + 1);
  uint32_t olen = 0;
  if (str_unescape_tab_buf(f.c_str(), buf.data(), (uint32_t)buf.size(), &olen) != 0) return false;
  out->assign(buf.data(), olen - 1);
  return true;
}

// Replies the refusal of a name field that does not decode.
void reply_bad_name(KmsdSession *s) {
  kmsd_reply_error(s, VERR_INVALID_NAME, "invalid name: not a tab-escaped text");
}

bool num_u64(const std::string &f, int base, uint64_t *out) {
  if (f.empty() || f[0] == '-') return false;
  char *end = nullptr;
  errno = 0;
  *out = strtoull(f.c_str(), &end, base);
  return errno == 0 && *end == '\0';
}

// The eight attribute fields from f[at]: type, mode, mode_alt, ctime,
// mtime, atime (hex seconds), uid, gid; with ns, the nanoseconds of mtime
// and atime follow (hex, below a second), as a client that read "tns=[1]"
// sends them. f holds exactly these fields from at on.
bool attrs(const std::vector<std::string> &f, size_t at, bool ns, os_file_lstat_t *a) {
  const size_t n = ns ? 10 : 8;
  if (f.size() != at + n) return false;
  uint64_t v[10] = {};
  for (size_t i = 0; i < n; i++)
    if (!num_u64(f[at + i], (i >= 1 && i <= 5) || i >= 8 ? 16 : 10, &v[i])) return false;
  if (v[0] > 0xFFFFFFFFu || v[1] > 0xFFFFFFFFu || v[2] > 0xFFFFFFFFu || v[6] > 0xFFFFFFFFu || v[7] > 0xFFFFFFFFu ||
      v[8] >= OS_NSEC_PER_SEC || v[9] >= OS_NSEC_PER_SEC)
    return false;
  memset(a, 0, sizeof(*a));
  a->type = (uint32_t)v[0];
  a->mode = (uint32_t)v[1];
  a->mode_alt = (uint32_t)v[2];
  a->ctime = (int64_t)v[3];
  a->mtime = (int64_t)v[4];
  a->atime = (int64_t)v[5];
  a->uid = (uint32_t)v[6];
  a->gid = (uint32_t)v[7];
  a->mtime_ns = (uint32_t)v[8];
  a->atime_ns = (uint32_t)v[9];
  return true;
}

// 0, or the reply filled for a path that must not be used.
bool clean(KmsdSession *s, const std::string &path) {
  if (kmsd_path_is_clean(path.c_str(), (int)path.size())) {
    // The session's own directories on the way are its to open up.
    kmsd_identity_reach(s, path.c_str());
    return true;
  }
  kmsd_reply_path_error(s, path.c_str(), VERR_FILE_NOT_FOUND);
  return false;
}

// The reply of a call below the root: 0 success; a link or an escape in
// the path is refused as not found (logged with the peer). A failure's
// text is the reason alone: the client's line and the daemon's log line
// (kmsd_op_begin) name the operation and the path in their own words.
void reply_rc(KmsdSession *s, int rc, const std::string &path) {
  if (rc == 0) {
    kmsd_reply_start(&s->rb, 0, "");
    return;
  }
  const int e = errno;
  if (e == ELOOP || e == EXDEV) {
    kmsd_reply_path_error(s, path.c_str(), VERR_FILE_NOT_FOUND);
    return;
  }
  kmsd_reply_error(s, e == ENOENT ? VERR_FILE_NOT_FOUND : os_verr_get(e), strerror(e));
}

// Makes what a describes at path (a link with target link; a device with
// the numbers rdev). drop_acls: the entry loses the ACLs it inherited
// before its attributes go on, a directory only when made here (one found
// there keeps its own); a link has none.
int create_one(int root_fd, const std::string &path, const std::string &link, const os_file_lstat_t *a,
               uint64_t rdev, bool drop_acls) {
  struct stat st;
  const uint32_t kind = a->type & OS_FILE_TYPE_MASK;
  if (a->type & OS_FILE_FLAG_LINK) {
    if (a->type & OS_FILE_FLAG_JUNCTION) {
      errno = EOPNOTSUPP;
      return -1;
    }
    // Whatever stood there goes first, as the local side does.
    if (os_beneath_unlink(root_fd, path.c_str(), AT_REMOVEDIR) != 0) os_beneath_unlink(root_fd, path.c_str(), 0);
    if (os_beneath_symlink(root_fd, link.c_str(), path.c_str()) != 0) return -1;
    os_beneath_set_lstat(root_fd, path.c_str(), a);
    return 0;
  }
  if (kind == OS_FILE_TYPE_DIR) {
    const bool made = os_beneath_mkdir(root_fd, path.c_str(), 0700) == 0;
    if (!made && !(errno == EEXIST && os_beneath_lstat(root_fd, path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      return -1;
    // Only what a new directory inherited goes: one found there keeps the
    // ACLs the client compared (and resets itself where they differ).
    if (made && drop_acls && os_beneath_drop_posix_acls(root_fd, path.c_str()) != 0) return -1;
    return os_beneath_set_lstat(root_fd, path.c_str(), a);
  }
  const uint32_t fmt = a->mode & S_IFMT;
  if (fmt == S_IFIFO || fmt == S_IFSOCK || fmt == S_IFCHR || fmt == S_IFBLK) {
    if (os_beneath_lstat(root_fd, path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      os_beneath_unlink(root_fd, path.c_str(), 0);
    if (os_beneath_mknod(root_fd, path.c_str(), fmt | 0600, rdev) != 0) return -1;
    if (drop_acls && os_beneath_drop_posix_acls(root_fd, path.c_str()) != 0) return -1;
    return os_beneath_set_lstat(root_fd, path.c_str(), a);
  }
  // An empty file replaces the old one whole, as a file written whole: a
  // new inode under a temporary name takes its attributes and then the
  // name. What the old one was (read-only, another user's in the user's
  // own directory, other names sharing it) does not matter; the directory
  // must be writable, as for any new file.
  char leaf[OS_BENEATH_NAME_MAX + 1];
  const int dfd = os_beneath_open_parent(root_fd, path.c_str(), leaf);
  if (dfd < 0) return -1;
  if (fstatat(dfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    close(dfd);
    errno = EISDIR;
    return -1;
  }
  char tmp[OS_REPLACE_TMP_SIZE];
  const int fd = os_replace_open_tmp(dfd, 0600, 0, tmp);
  if (fd < 0) {
    const int e = errno;
    close(dfd);
    errno = e;
    return -1;
  }
  uint32_t m = ((a->type & OS_FILE_FLAG_MODE_ALT) ? a->mode_alt : a->mode) & 07777u;
  int e = 0;
  if (drop_acls && os_fdrop_posix_acls(fd) != 0) e = errno;
  if (e == 0 && (a->uid != (uint32_t)-1 || a->gid != (uint32_t)-1) &&
      fchown(fd, static_cast<uid_t>(a->uid), static_cast<gid_t>(a->gid)) != 0)
    m &= ~06000u;  // set-ID bits never land on a file whose owner could not be set
  if (e == 0 && fchmod(fd, static_cast<mode_t>(m)) != 0) e = errno;
  os_file_times_t t;
  os_lstat_times(a, &t);
  const struct timespec ts[2] = {{static_cast<time_t>(t.atime.sec), t.atime.nsec},
                                 {static_cast<time_t>(t.mtime.sec), t.mtime.nsec}};
  if (e == 0 && futimens(fd, ts) != 0) e = errno;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && os_replace_commit(dfd, tmp, leaf) != 0) e = errno;
  if (e != 0) os_replace_abort(dfd, tmp);
  close(dfd);
  errno = e;
  return e != 0 ? -1 : 0;
}

// Every directory of path, parents first; an existing directory is fine.
int mkdirs(int root_fd, const std::string &path) {
  size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    struct stat st;
    if (!part.empty() && part != "/" && os_beneath_mkdir(root_fd, part.c_str(), 0755) != 0) {
      if (errno != EEXIST || os_beneath_lstat(root_fd, part.c_str(), &st) != 0) return -1;
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
    }
    if (pos == std::string::npos) return 0;
  }
}

// Attributes of an open file: owner (unless both ids are -1), mode and
// times on its descriptor.
int set_fd_lstat(int fd, const os_file_lstat_t *a) {
  int rc = 0;
  uint32_t mode = (a->type & OS_FILE_FLAG_MODE_ALT) ? a->mode_alt : a->mode;
  if ((a->uid != (uint32_t)-1 || a->gid != (uint32_t)-1) && fchown(fd, a->uid, a->gid) != 0) {
    rc = -1;
    // Set-ID bits must not land on a file owned by someone else.
    mode &= ~06000u;
  }
  if (fchmod(fd, mode & 07777) != 0) rc = -1;
  os_file_times_t t;
  os_lstat_times(a, &t);
  timespec ts[2] = {{(time_t)t.atime.sec, t.atime.nsec}, {(time_t)t.mtime.sec, t.mtime.nsec}};
  if (futimens(fd, ts) != 0) rc = -1;
  return rc;
}

void on_path_command(KmsdSession *s, uint32_t cmd, const std::string &arg) {
  std::vector<std::string> f;
  os_file_lstat_t a;
  switch (cmd) {
    case KMSD_IOCTL_UTIME:
    case KMSD_IOCTL_LUTIME: {
      uint64_t v[6];
      bool ok = split_raw_path(arg, 6, &f);
      for (int i = 0; ok && i < 6; i++) ok = num_u64(f[1 + i], 10, &v[i]);
      if (!ok || v[3] >= 1000000000u || v[4] >= 1000000000u || v[5] >= 1000000000u) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "bad time command");
        return;
      }
      if (!clean(s, f[0])) return;
      kmsd_op_begin(s, "set times", f[0]);
      os_file_times_t t;
      memset(&t, 0, sizeof(t));
      t.atime.sec = (int64_t)v[0];
      t.mtime.sec = (int64_t)v[1];
      t.ctime.sec = (int64_t)v[2];
      t.atime.nsec = (int32_t)v[3];
      t.mtime.nsec = (int32_t)v[4];
      t.ctime.nsec = (int32_t)v[5];
      // Both set the entry's own times: a change is never made through a
      // link.
      reply_rc(s, os_beneath_utimes(s->root_fd, f[0].c_str(), &t), f[0]);
      return;
    }
    case KMSD_IOCTL_RMDIR2:
    case KMSD_IOCTL_REMOVE2: {
      if (!split_raw_path(arg, 1, &f)) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "expected a path and a flag");
        return;
      }
      if (!clean(s, f[0])) return;
      std::string rel = f[0];
      while (!rel.empty() && rel.back() == '/') rel.pop_back();
      kmsd_op_begin(s, cmd == KMSD_IOCTL_RMDIR2 ? "remove directory" : "remove", rel);
      if (rel.empty()) {
        kmsd_reply_error(s, VERR_ACCESS_DENIED, "the root is not removed");
        return;
      }
      if (cmd == KMSD_IOCTL_RMDIR2) {
        reply_rc(s, os_beneath_rmtree(s->root_fd, rel.c_str()), rel);
        return;
      }
      struct stat st;
      if (os_beneath_lstat(s->root_fd, rel.c_str(), &st) != 0) {
        reply_rc(s, -1, rel);
        return;
      }
      reply_rc(s, os_beneath_unlink(s->root_fd, rel.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0), rel);
      return;
    }
    case KMSD_IOCTL_SET_LSTAT_PATH: {
      f = split_tab(arg);
      if (f.size() < 2 || !attrs(f, 1, f.size() == 11, &a)) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "bad attribute command");
        return;
      }
      std::string path;
      if (!unescape(f[0], &path)) {
        reply_bad_name(s);
        return;
      }
      if (!clean(s, path)) return;
      kmsd_op_begin(s, "set attributes", path);
      kmsd_identity_filter_lstat(s, &a);
      const int rc = os_beneath_set_lstat(s->root_fd, path.c_str(), &a);
      // A directory given its attributes is done with: what was recorded
      // for its writes would undo them.
      if (rc == 0 && (a.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR) {
        kmsd_dir_done(s, path);
        kmsd_identity_grant_done(s, path.c_str());
      }
      reply_rc(s, rc, path);
      return;
    }
    case KMSD_IOCTL_REMOVEXATTR: {
      f = split_tab(arg);
      std::string path, name;
      if (f.size() != 2) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "expected an escaped path, a tab and an escaped name");
        return;
      }
      if (!unescape(f[0], &path) || !unescape(f[1], &name) || name.empty() || strlen(name.c_str()) != name.size()) {
        reply_bad_name(s);
        return;
      }
      if (!clean(s, path)) return;
      kmsd_op_begin(s, "remove attribute", path);
      const char *why = "";
      if (const int rc = kmsd_identity_xattr_check(s, s->root_fd, path.c_str(), name.c_str(), true, &why); rc != 0) {
        KMSD_LOG(LOG2_WARN, "peer %s: user [%.64s] attribute [%.128s] refused\n", s->peer.c_str(), s->user.c_str(),
                 StrShown(name).c_str());
        kmsd_reply_error(s, rc, why);
        return;
      }
      KMSD_LOG(LOG2_DBG, "peer %s: removexattr [%.128s] [%.128s]\n", s->peer.c_str(), StrShown(path).c_str(),
               StrShown(name).c_str());
      reply_rc(s, os_beneath_lremovexattr(s->root_fd, path.c_str(), name.c_str()), path);
      return;
    }
    case KMSD_IOCTL_DROP_INHERITED_ACLS: {
      if (arg != "0" && arg != "1") {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "expected 0 or 1");
        return;
      }
      s->ctx->drop_inherited_acls = arg == "1";
      kmsd_reply_start(&s->rb, 0, "");
      return;
    }
    case KMSD_IOCTL_DIR_ACCESS: {
      if (s->read_only) {
        kmsd_reply_read_only(s);
        return;
      }
      std::string path;
      if (!unescape(arg, &path)) {
        reply_bad_name(s);
        return;
      }
      if (!clean(s, path)) return;
      kmsd_identity_grant_own_dir(s, path.c_str());
      const int fd = os_beneath_open_dir(s->root_fd, path.c_str(), O_PATH);
      int rc = fd < 0 ? -1 : kmsd_dir_judge(s, path, fd);
      // As the session's file-system user: "." is looked up with search
      // permission, and W_OK asks for the right to make entries.
      if (rc == 0 && faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) rc = -1;
      const int e = errno;
      if (fd >= 0) close(fd);
      errno = e;
      reply_rc(s, rc, path);
      return;
    }
    case KMSD_IOCTL_CREATE:
    case KMSD_IOCTL_CREATE_ZZ: {
      // The nanoseconds of mtime and atime may follow the attributes, then a
      // device's numbers (hex): 10 fields plain, 11 with the device, 12 with
      // the nanoseconds, 13 with both.
      uint64_t rdev = 0;
      f = split_tab(arg);
      const bool has_ns = f.size() == 12 || f.size() == 13;
      const bool has_rdev = f.size() == 11 || f.size() == 13;
      const size_t n_attr = has_ns ? 12 : 10;
      if (f.size() < 10 || f.size() > 13 || (has_rdev && !num_u64(f.back(), 16, &rdev)) ||
          !attrs(std::vector<std::string>(f.begin(), f.begin() + (ptrdiff_t)n_attr), 2, has_ns, &a)) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "bad create command");
        return;
      }
      std::string path, link, inner;
      if (!unescape(f[0], &path) || !unescape(f[1], &link) ||
          (cmd == KMSD_IOCTL_CREATE_ZZ && !unescape(path, &inner))) {
        reply_bad_name(s);
        return;
      }
      if (cmd == KMSD_IOCTL_CREATE_ZZ) {
        // The list of names travels escaped twice. A plain path is made as
        // such; an attribute name {path, kind, name} is not made here.
        const std::string list = inner + std::string(2, '\0');
        path = std::string(list.c_str());
        if (path.empty()) {
          kmsd_reply_error(s, VERR_INVALID_PARAM, "empty name list");
          return;
        }
        if (list[path.size() + 1] != '\0') {
          kmsd_reply_error(s, VERR_NOT_SUPPORTED, "unsupported: create of a named stream");
          return;
        }
      }
      if (!clean(s, path)) return;
      kmsd_op_begin(s, "create", path);
      if ((a.type & OS_FILE_FLAG_LINK) && (link.empty() || link.size() != strlen(link.c_str()))) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "link without a target");
        return;
      }
      const uint32_t fmt = a.mode & S_IFMT;
      if (!(a.type & OS_FILE_FLAG_LINK) && (a.type & OS_FILE_TYPE_MASK) != OS_FILE_TYPE_DIR &&
          (fmt == S_IFCHR || fmt == S_IFBLK)) {
        if (!kmsd_identity_keeps_owners(s)) {
          KMSD_LOG(LOG2_WARN, "peer %s: user [%.64s] may not make device nodes\n", s->peer.c_str(), s->user.c_str());
          kmsd_reply_error(s, VERR_ACCESS_DENIED, "access denied: device nodes may not be made by this user");
          return;
        }
        // Made without its numbers it would be another device (0, 0).
        if (!has_rdev) {
          kmsd_reply_error(s, VERR_NOT_SUPPORTED, "unsupported: a device node without its device numbers");
          return;
        }
      }
      kmsd_identity_filter_lstat(s, &a);
      a.link = link.c_str();
      const int rc = create_one(s->root_fd, path, link, &a, rdev, s->ctx->drop_inherited_acls);
      if (rc == 0 && (a.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR) kmsd_identity_grant_done(s, path.c_str());
      // A directory made or readied for a tree the client writes next:
      // what is at its name then is judged against this owner.
      if (rc == 0 && !(a.type & OS_FILE_FLAG_LINK) && (a.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR &&
          a.uid != (uint32_t)-1)
        kmsd_dir_want(s, path, a.uid, (a.type & OS_FILE_FLAG_MODE_ALT) ? a.mode_alt : a.mode);
      reply_rc(s, rc, path);
      return;
    }
    case KMSD_IOCTL_MKDIRS: {
      if (!clean(s, arg)) return;
      reply_rc(s, mkdirs(s->root_fd, arg), arg);
      return;
    }
    default: {
      char text[64];
      snprintf(text, sizeof(text), "unsupported file ioctl %u", cmd);
      kmsd_reply_error(s, VERR_NOT_SUPPORTED, text);
      return;
    }
  }
}

}  // namespace
}  // namespace kmsd_attrs

using namespace kmsd_attrs;

namespace {

// How the log names a file ioctl command.
const char *attr_op_name(uint32_t cmd) {
  switch (cmd) {
    case KMSD_IOCTL_UTIME:
    case KMSD_IOCTL_LUTIME:
      return "set times";
    case KMSD_IOCTL_RMDIR2:
      return "remove directory";
    case KMSD_IOCTL_REMOVE2:
      return "remove";
    case KMSD_IOCTL_SET_LSTAT_PATH:
    case KMSD_IOCTL_SET_LSTAT:
    case KMSD_IOCTL_CLOSE_SET_LSTAT:
      return "set attributes";
    case KMSD_IOCTL_FSETXATTR:
      return "set attribute";
    case KMSD_IOCTL_REMOVEXATTR:
      return "remove attribute";
    case KMSD_IOCTL_DIR_ACCESS:
      return "directory access";
    case KMSD_IOCTL_CREATE:
    case KMSD_IOCTL_CREATE_ZZ:
      return "create";
    case KMSD_IOCTL_MKDIRS:
      return "mkdirs";
    default:
      return "file command";
  }
}

// The path a path command names, for the log: its first field, decoded
// where the command escapes it (a create's name list twice).
std::string logged_path(uint32_t cmd, const std::string &arg) {
  std::string p = arg.substr(0, arg.find('\t')), once, twice;
  const bool escaped = cmd == KMSD_IOCTL_CREATE || cmd == KMSD_IOCTL_CREATE_ZZ ||
                       cmd == KMSD_IOCTL_SET_LSTAT_PATH || cmd == KMSD_IOCTL_REMOVEXATTR;
  if (!escaped || !unescape(p, &once)) return p;
  if (cmd == KMSD_IOCTL_CREATE_ZZ && unescape(once, &twice)) once = twice;
  return std::string(once.c_str());
}

}  // namespace

void kmsd_attr_file_ioctl(KmsdSession *s, uint64_t fd, uint32_t cmd, const std::string &arg) {
  // Until the command decodes it: the path as the command gives it, or the
  // handle's.
  if (fd == 0) kmsd_op_begin(s, attr_op_name(cmd), logged_path(cmd, arg));
  if (cmd == s->srv->conf.unsupported_ioctl) {
    char text[64];
    snprintf(text, sizeof(text), "unsupported file ioctl %u", cmd);
    kmsd_reply_error(s, VERR_NOT_SUPPORTED, text);
    return;
  }
  const bool changes = cmd == KMSD_IOCTL_UTIME || cmd == KMSD_IOCTL_LUTIME || cmd == KMSD_IOCTL_RMDIR2 ||
                       cmd == KMSD_IOCTL_REMOVE2 || cmd == KMSD_IOCTL_SET_LSTAT_PATH || cmd == KMSD_IOCTL_SET_LSTAT ||
                       cmd == KMSD_IOCTL_CREATE || cmd == KMSD_IOCTL_CREATE_ZZ || cmd == KMSD_IOCTL_MKDIRS ||
                       cmd == KMSD_IOCTL_CLOSE_SET_LSTAT || cmd == KMSD_IOCTL_REMOVEXATTR ||
                       cmd == KMSD_IOCTL_FSETXATTR;
  if (fd == 0) {
    if (changes && cmd != KMSD_IOCTL_SET_LSTAT && cmd != KMSD_IOCTL_CLOSE_SET_LSTAT &&
        cmd != KMSD_IOCTL_FSETXATTR && s->read_only) {
      kmsd_reply_read_only(s);
      return;
    }
    if (cmd == KMSD_IOCTL_SET_LSTAT || cmd == KMSD_IOCTL_CLOSE_SET_LSTAT || cmd == KMSD_IOCTL_SET_READ_TIMEOUT ||
        cmd == KMSD_IOCTL_SET_WRITE_TIMEOUT || cmd == KMSD_IOCTL_FSETXATTR) {
      kmsd_reply_error(s, VERR_INVALID_HANDLE, "no such file handle");
      return;
    }
    on_path_command(s, cmd, arg);
    return;
  }
  KmsdHandle *h = kmsd_handle_get(s, fd, false);
  if (h == nullptr) return;
  kmsd_op_begin(s, attr_op_name(cmd), h->path);
  switch (cmd) {
    case KMSD_IOCTL_SET_READ_TIMEOUT:
    case KMSD_IOCTL_SET_WRITE_TIMEOUT:
      // Our reads and writes do not hang on a local file: nothing to set.
      kmsd_reply_start(&s->rb, 0, "");
      return;
    case KMSD_IOCTL_SET_LSTAT:
    case KMSD_IOCTL_CLOSE_SET_LSTAT: {
      if (s->read_only) {
        kmsd_reply_read_only(s);
        return;
      }
      os_file_lstat_t a;
      const std::vector<std::string> f = split_tab(arg);
      if (!attrs(f, 0, f.size() == 10, &a)) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "bad attribute command");
        return;
      }
      kmsd_identity_filter_lstat(s, &a);
      int rc;
      if (h->xattr)
        rc = 0;  // an attribute has no attributes of its own
      else
        rc = set_fd_lstat(h->fd, &a);
      int e = errno;
      if (cmd == KMSD_IOCTL_CLOSE_SET_LSTAT) {
        // The file written whole goes in place with its attributes set; a
        // failure of the attributes alone does not keep it back.
        if (kmsd_handle_commit(h) != 0) {
          e = errno;
          s->ctx->handles.erase(fd);
          errno = e;
          reply_rc(s, -1, "");
          return;
        }
        s->ctx->handles.erase(fd);
      }
      errno = e;
      reply_rc(s, rc, "");
      return;
    }
    case KMSD_IOCTL_FSETXATTR: {
      if (s->read_only) {
        kmsd_reply_read_only(s);
        return;
      }
      // Only the new file of a write, before its close names it: an
      // update that changed nothing yet keeps the old file, whose
      // attributes the client sets as the entry's.
      const size_t nul = arg.find('\0');
      if (h->xattr || h->build_pending || h->tmp.empty() || h->fd < 0) {
        kmsd_reply_error(s, VERR_NOT_SUPPORTED, "unsupported: no new file on this handle");
        return;
      }
      if (nul == std::string::npos || nul == 0 || nul > 255) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "bad attribute command");
        return;
      }
      const std::string name = arg.substr(0, nul);
      // What the user may set: user.* attributes, and the ACLs of the new
      // file, which is its own; an owners=1 account every namespace.
      struct stat st;
      if (!kmsd_identity_keeps_owners(s) && name.compare(0, 5, "user.") != 0 &&
          !(os_xattr_is_posix_acl(name.c_str()) && fstat(h->fd, &st) == 0 && st.st_uid == kmsd_identity_uid(s))) {
        kmsd_reply_error(s, VERR_ACCESS_DENIED, "access denied: only user.* attributes may be set by this user");
        return;
      }
      // An empty ACL value removes the ACL (the value NULL, as a removal).
      const size_t len = arg.size() - nul - 1;
      const int rc = fsetxattr(h->fd, name.c_str(), len != 0 ? arg.data() + nul + 1 : nullptr, len, 0);
      reply_rc(s, rc, "");
      return;
    }
    default: {
      char text[64];
      snprintf(text, sizeof(text), "unsupported file ioctl %u", cmd);
      kmsd_reply_error(s, VERR_NOT_SUPPORTED, text);
      return;
    }
  }
}
