// Handlers of the requests a client makes while it connects and sets up a
// remote side: server information, codec choice and round-trip probe (file
// ioctl), file-system information, stat of a path, the single-entry stat,
// one entry's attribute summary and the id look-up (ioctl2). Every path is
// resolved below the session's root.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "kmsd.h"
#include "libpal/os/os_beneath.h"
#include "libpal/os/os_daemon.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_escape.h"

namespace {

// ioctl2 commands served here.

// The text of a string field; NULL when it holds a NUL before its end.
const char *clean_str(const blob_attr_t *a) {
  if (a == nullptr) return nullptr;
  const char *s = blobmsg_get_string(a);
  const uint32_t n = blobmsg_attr_data_len(a);
  if (s == nullptr || n == 0 || s[n - 1] != '\0' || strlen(s) != n - 1) return nullptr;
  return s;
}

// The data field as a text: it must end with its NUL and hold no other.
bool data_text(const blob_attr_t *a, std::string *out) {
  const uint32_t n = blobmsg_attr_data_len(a);
  const char *p = static_cast<const char *>(blobmsg_attr_data(a));
  if (n == 0 || p[n - 1] != '\0' || strlen(p) != n - 1) return false;
  out->assign(p, n - 1);
  return true;
}

// This daemon's own id, random, fixed for the life of the process: with a
// root's device and inode it tells a client that two of its connections
// reach the same tree here (device and inode alone repeat across hosts).
uint64_t daemon_id() {
  static const uint64_t id = [] {
    uint64_t v = 0;
    if (getrandom(&v, sizeof(v), 0) != (ssize_t)sizeof(v)) v = ((uint64_t)random() << 32) ^ (uint64_t)random();
    return v;
  }();
  return id;
}

// "root_id": the daemon, then the device and inode of the session's root;
// "" when the root cannot be looked at.
std::string root_id(int root_fd) {
  struct stat st;
  if (root_fd < 0 || fstat(root_fd, &st) != 0) return "";
  char t[64];
  snprintf(t, sizeof(t), "%016llx:%llx:%llx", (unsigned long long)daemon_id(), (unsigned long long)st.st_dev,
           (unsigned long long)st.st_ino);
  return t;
}

// is_root: the session may give entries any owner, set-ID bits and device
// numbers; a client then keeps owners as it would running as root locally.
// The root's identity comes before the log path, which is what a text too
// long leaves out. tns: listings carry sub-second times and the attribute
// commands take them, so a client compares and sets times to the nanosecond.
// rdl: the listing service takes KMSD_IOCTL2_RDIR_LIST.
std::string info_text(const KmsdServer *srv, bool is_root, const std::string &rid, bool with_log_file) {
  utsname u;
  const char *arch = uname(&u) == 0 ? u.machine : "unknown";
  const uint16_t probe = 1;
  const bool little = *reinterpret_cast<const uint8_t *>(&probe) == 1;
  std::string t = "ver=[" + srv->conf.version + "]\nplat=[" + srv->conf.plat + "]\narch=[" + arch + "]\nbit=[" +
                  std::to_string(sizeof(void *) * 8) + "]\norder=[" + (little ? "little" : "big") + "]\nis_root=[" +
                  (is_root ? "1" : "0") + "]\ntns=[1]\nrdl=[1]\nroot_id=[" + rid + "]\nlog_file=[" +
                  (with_log_file ? srv->conf.log_file : "") + "]\n";
  return t;
}

void on_ldirent(KmsdSession *s, const std::string &arg, int32_t olen) {
  // "%s\t%x": the escaped path and flags.
  const size_t tab = arg.rfind('\t');
  const std::string epath = arg.substr(0, tab);
  char path[KMSD_PATH_MAX];
  uint32_t olen_path = 0;
  if (str_unescape_tab_buf(epath.c_str(), path, sizeof(path), &olen_path) != 0 || strlen(path) != olen_path - 1) {
    kmsd_reply_path_error(s, epath.c_str(), VERR_FILE_NOT_FOUND);
    return;
  }
  kmsd_op_begin(s, "stat", path);
  kmsd_identity_reach(s, path);
  char name[512];
  bool refused = false;
  const int dfd = kmsd_path_open_parent(s->root_fd, path, name, sizeof(name), &refused);
  if (dfd < 0) {
    kmsd_reply_path_error(s, refused ? path : nullptr, dfd);
    return;
  }
  struct stat st;
  const int rc = fstatat(dfd, name[0] != '\0' ? name : "", &st, name[0] != '\0' ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH);
  if (rc != 0) {
    const int e = errno;
    close(dfd);
    kmsd_reply_path_error(s, nullptr, e == ENOENT ? VERR_FILE_NOT_FOUND : os_verr_get(e));
    return;
  }
  // The owner the client has seen is the one a directory at that name must
  // still have when a request of the session writes into it.
  if (S_ISDIR(st.st_mode)) kmsd_dir_want(s, path, st.st_uid, st.st_mode);
  static thread_local os_dirent_t e;
  memset(&e, 0, sizeof(e));
  os_stat_from_posix(&st, &e.st);
  snprintf(e.name, sizeof(e.name), "%s", name[0] != '\0' ? name : "/");
  if (S_ISLNK(st.st_mode)) {
    const ssize_t n = readlinkat(dfd, name, e.link, sizeof(e.link) - 1);
    e.link[n > 0 ? n : 0] = '\0';
  }
  close(dfd);
  static thread_local char line[2 * KMSD_PATH_MAX + 1024];
  const int n = kmsd_ldirent_fmt(line, sizeof(line), &e);
  if (n < 0) {
    kmsd_reply_error(s, VERR_INVALID_DATA, "entry cannot be listed");
    return;
  }
  kmsd_reply_data(s, nullptr, KMSD_IOCTL2_LDIRENT, std::string(line, (size_t)n), olen);
}

void on_xattr_summary(KmsdSession *s, const std::string &arg, int32_t olen) {
  // "%s\t%x": the escaped path and the kinds of attributes asked.
  const size_t tab = arg.rfind('\t');
  char *end = nullptr;
  const unsigned long which = tab != std::string::npos ? strtoul(arg.c_str() + tab + 1, &end, 16) : 0;
  if (tab == std::string::npos || end == arg.c_str() + tab + 1 || *end != '\0' || which == 0 ||
      (which & ~(unsigned long)OS_XATTR_INFO_ALL) != 0) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "expected an escaped path, a tab and the attribute kinds");
    return;
  }
  const std::string epath = arg.substr(0, tab);
  char path[KMSD_PATH_MAX];
  uint32_t olen_path = 0;
  if (str_unescape_tab_buf(epath.c_str(), path, sizeof(path), &olen_path) != 0 || strlen(path) != olen_path - 1 ||
      !kmsd_path_is_clean(path, (int)strlen(path))) {
    kmsd_reply_path_error(s, epath.c_str(), VERR_FILE_NOT_FOUND);
    return;
  }
  kmsd_op_begin(s, "attribute list", path);
  char *text = nullptr;
  if (os_beneath_xattr_summary(s->root_fd, path, (uint32_t)which, &text) != 0) {
    const int e = errno;
    // A link on the way is refused as a path that leaves the tree is: no
    // attribute is read through it.
    const bool refused = e == ELOOP || e == EXDEV;
    kmsd_reply_path_error(s, refused ? path : nullptr,
                          refused || e == ENOENT || e == ENOTDIR ? VERR_FILE_NOT_FOUND : os_verr_get(e));
    return;
  }
  // Only the names this user may read are told (a confined user reads no
  // trusted.* attribute).
  std::string out;
  for (const char *p = text; p != nullptr && *p != '\0';) {
    const char *nl = strchr(p, '\n');
    const size_t n = nl != nullptr ? (size_t)(nl - p) + 1 : strlen(p);
    const std::string line(p, n);
    const std::string name = line.substr(0, line.find('\t'));
    const char *why = "";
    if (kmsd_identity_xattr_check(s, s->root_fd, path, name.c_str(), false, &why) == 0) out += line;
    p += n;
  }
  os_free(text);
  if (out.size() >= KMSD_XATTR_SUMMARY_MAX || olen < 0 || out.size() + 1 > (size_t)olen) {
    kmsd_reply_error(s, VERR_BUFFER_OVERFLOW, "attribute summary longer than the reply may be");
    return;
  }
  kmsd_reply_data(s, nullptr, KMSD_IOCTL2_XATTR_SUMMARY, out, olen);
}

void on_id_by_name(KmsdSession *s, const std::string &arg, int32_t olen) {
  const size_t tab = arg.find('\t');
  if (tab == std::string::npos) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "expected uid or gid, a tab and a name");
    return;
  }
  const std::string kind = arg.substr(0, tab), name = arg.substr(tab + 1);
  int id = -1;
  if (kind == "uid")
    id = os_get_uid_by_name(name.c_str());
  else if (kind == "gid")
    id = os_get_gid_by_name(name.c_str());
  else {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "expected uid or gid");
    return;
  }
  if (id < 0) {
    kmsd_reply_error(s, VERR_INVALID_USER_NAME, (kind == "uid" ? "no such user" : "no such group"));
    return;
  }
  kmsd_reply_data(s, nullptr, KMSD_IOCTL2_GET_ID_BY_NAME, std::to_string((unsigned)id), olen);
}

}  // namespace

void kmsd_reply_error(KmsdSession *s, int code, const char *text) {
  kmsd_op_log(s, code, text);
  kmsd_reply_start(&s->rb, code, text);
}

void kmsd_reply_unsupported(KmsdSession *s, int code) {
  char text[64];
  snprintf(text, sizeof(text), "unsupported request %d", code);
  kmsd_reply_start(&s->rb, VERR_NOT_SUPPORTED, text);
}

void kmsd_reply_unsupported_ioctl2(KmsdSession *s, uint32_t cmd) {
  char text[64];
  snprintf(text, sizeof(text), "unsupported ioctl2 %u", cmd);
  kmsd_reply_error(s, VERR_NOT_SUPPORTED, text);
}

void kmsd_reply_path_error(KmsdSession *s, const char *path, int status) {
  if (path == nullptr) {
    kmsd_reply_error(s, status, status == VERR_FILE_NOT_FOUND ? "File not found." : verr2str(status));
    return;
  }
  // Whom and what: an administrator tells a probe from a user's link that
  // points out of the tree by the user and the path. The path as sent, in
  // screen form (it may hold any byte).
  KMSD_LOG(LOG2_WARN,
           "peer %s: path outside the root refused: user [%.64s] path [%.512s] (a \"..\", an absolute path or a "
           "symbolic link that leads out of the user's root)\n",
           s->peer.c_str(), StrShown(s->user).c_str(), StrShown(path[0] != '\0' ? path : kmsd_op_path(s)).c_str());
  // The status keeps the not-found class the client maps; the text says why.
  kmsd_reply_error(s, status,
                   status == VERR_FILE_NOT_FOUND
                       ? "not found: the path leads out of the user's root on the daemon (a \"..\" or a symbolic "
                         "link that points outside)"
                       : verr2str(status));
}

void kmsd_on_info(KmsdSession *s, blob_attr_t **) {
  const bool is_root = geteuid() == 0 && kmsd_identity_keeps_owners(s);
  const std::string rid = root_id(s->root_fd);
  std::string t = info_text(s->srv, is_root, rid, true);
  // The client reads the information into 512 bytes: a long log path is
  // left out rather than cutting the text.
  if (t.size() >= KMSD_INFO_MAX) t = info_text(s->srv, is_root, rid, false);
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_msg_add_str(&s->rb, "info", t.c_str());
}

void kmsd_on_statfs(KmsdSession *s, blob_attr_t **tb) {
  const char *path = clean_str(tb[KMSD_FIELD_PATH]);
  if (path != nullptr) kmsd_op_begin(s, "statfs", path);
  bool refused = path == nullptr;
  int fd = path != nullptr ? kmsd_path_open(s->root_fd, path, O_PATH, &refused) : VERR_FILE_NOT_FOUND;
  // A root that does not exist yet (a destination about to be made) is
  // measured on its nearest existing ancestor, as a local side is.
  std::string up = path != nullptr ? path : "";
  while (!refused && (fd == VERR_FILE_NOT_FOUND || fd == VERR_PATH_NOT_FOUND)) {
    while (!up.empty() && up.back() == '/') up.pop_back();
    const size_t slash = up.rfind('/');
    if (up.empty()) break;
    up.resize(slash == std::string::npos ? 0 : slash);
    fd = kmsd_path_open(s->root_fd, up.c_str(), O_PATH, &refused);
  }
  if (fd < 0) {
    kmsd_reply_path_error(s, refused ? "" : nullptr, fd);
    return;
  }
  struct statfs sf;
  const int rc = fstatfs(fd, &sf);
  const int e = errno;
  close(fd);
  if (rc != 0) {
    kmsd_reply_error(s, os_verr_get(e), "statfs failed");
    return;
  }
  os_statfs_t out;
  memset(&out, 0, sizeof(out));
  os_statfs_fill(&sf, &out);
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_reply_add_statfs(&s->rb, &out);
}

void kmsd_on_stat(KmsdSession *s, int code, blob_attr_t **tb) {
  const char *path = clean_str(tb[KMSD_FIELD_PATH]);
  if (path != nullptr) kmsd_op_begin(s, "stat", path);
  if (path != nullptr) kmsd_identity_reach(s, path);
  bool refused = path == nullptr;
  // The second path stat reports a final link itself.
  const int flags = code == KMSD_REQ_STAT2 ? (O_PATH | O_NOFOLLOW) : O_PATH;
  const int fd = path != nullptr ? kmsd_path_open(s->root_fd, path, flags, &refused) : VERR_FILE_NOT_FOUND;
  if (fd < 0) {
    kmsd_reply_path_error(s, refused ? "" : nullptr, fd);
    return;
  }
  struct stat st;
  const int rc = fstat(fd, &st);
  const int e = errno;
  close(fd);
  if (rc != 0) {
    kmsd_reply_error(s, os_verr_get(e), "stat failed");
    return;
  }
  kmsd_reply_stat(s, code, &st);
}

void kmsd_reply_stat(KmsdSession *s, int code, const struct stat *st) {
  os_stat_t out;
  memset(&out, 0, sizeof(out));
  os_stat_from_posix(st, &out);
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_reply_add_stat(&s->rb, &out, kmsd_req_desc(code)->reply_n);
}

void kmsd_on_file_ioctl(KmsdSession *s, blob_attr_t **tb) {
  const uint64_t fd = blobmsg_get_u64(tb[KMSD_FIELD_FD]);
  const uint32_t cmd = blobmsg_get_u32(tb[KMSD_FIELD_FILE_IOCTL_CMD]);
  const uint32_t n = blobmsg_attr_data_len(tb[KMSD_FIELD_FILE_IOCTL_DATA]);
  if (n > KMSD_IOCTL2_DATA_MAX) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "command text too long");
    return;
  }
  if (fd != 0 || (cmd != KMSD_IOCTL_SET_PACK && cmd != KMSD_IOCTL_RTT)) {
    // A text command: its text without the closing NUL.
    const char *p = static_cast<const char *>(blobmsg_attr_data(tb[KMSD_FIELD_FILE_IOCTL_DATA]));
    kmsd_attr_file_ioctl(s, fd, cmd, std::string(p, n > 0 && p[n - 1] == '\0' ? n - 1 : n));
    return;
  }
  switch (cmd) {
    case KMSD_IOCTL_SET_PACK: {
      std::string name;
      zcomp_handle_t *h = data_text(tb[KMSD_FIELD_FILE_IOCTL_DATA], &name) ? zcomp_open_by_name(name.c_str(), nullptr) : nullptr;
      if (h == nullptr) {
        kmsd_reply_error(s, VERR_NOT_SUPPORTED, "unsupported codec");
        return;
      }
      zcomp_close(h);
      // Switched once this reply is out: the reply itself goes as before.
      s->pending_pack = name;
      kmsd_reply_start(&s->rb, 0, "");
      return;
    }
    default:  // KMSD_IOCTL_RTT
      if (s->srv->conf.rtt_delay_ms > 0) usleep((useconds_t)s->srv->conf.rtt_delay_ms * 1000);
      kmsd_reply_start(&s->rb, 0, "");
      return;
  }
}

void kmsd_on_ioctl2(KmsdSession *s, blob_attr_t **tb) {
  const uint64_t fd = blobmsg_get_u64(tb[KMSD_FIELD_FD]);
  const uint32_t cmd = blobmsg_get_u32(tb[KMSD_FIELD_IOCTL2_CMD]);
  const int32_t olen = (int32_t)blobmsg_get_u32(tb[KMSD_FIELD_IOCTL2_OLEN]);
  std::string arg;
  const uint32_t n = blobmsg_attr_data_len(tb[KMSD_FIELD_IOCTL2_DATA]);
  if (olen < 0 || n > KMSD_IOCTL2_DATA_MAX) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "olen or command text out of range");
    return;
  }
  // The text as it came, without its closing NUL.
  const char *text = static_cast<const char *>(blobmsg_attr_data(tb[KMSD_FIELD_IOCTL2_DATA]));
  const size_t text_len = n > 0 && text[n - 1] == '\0' ? n - 1 : n;
  if ((cmd >= KMSD_IOCTL2_RDIR_FIRST && cmd <= KMSD_IOCTL2_RDIR_LAST) ||
      (cmd >= KMSD_IOCTL2_MFILE_FIRST && cmd <= KMSD_IOCTL2_MFILE_LAST)) {
    // A batch request can be megabytes: the services read it in place, which
    // needs the NUL that closes it, so they get the field as it came.
    if (fd == 0 && !kmsd_svc_ioctl2(s, cmd, text, n, olen)) kmsd_reply_unsupported_ioctl2(s, cmd);
    if (fd == 0) return;
  }
  arg.assign(text, text_len);
  if (fd != 0) {
    const auto it = s->ctx->handles.find(fd);
    if (it == s->ctx->handles.end())
      kmsd_reply_error(s, VERR_INVALID_HANDLE, "no such handle");
    else
      kmsd_op_begin(s,
                    cmd == KMSD_IOCTL2_CPWRITE || cmd == KMSD_IOCTL2_PWRITEX ? "write"
                    : cmd == KMSD_IOCTL2_CPREAD                              ? "read"
                                                                             : "file command",
                    it->second->path);
    if (it != s->ctx->handles.end())
      kmsd_file_ioctl2(s, it->second.get(), cmd,
                       std::string(static_cast<const char *>(blobmsg_attr_data(tb[KMSD_FIELD_IOCTL2_DATA])), n), olen);
    return;
  }
  if (cmd >= KMSD_IOCTL2_REPLAY_FIRST && cmd <= KMSD_IOCTL2_REPLAY_LAST) {
    kmsd_ctx_ioctl2(s, cmd, arg, olen);
    return;
  }
  arg.clear();
  switch (cmd) {
    case KMSD_IOCTL2_LDIRENT:
    case KMSD_IOCTL2_XATTR_SUMMARY:
    case KMSD_IOCTL2_GET_ID_BY_NAME:
      if (!data_text(tb[KMSD_FIELD_IOCTL2_DATA], &arg) && cmd != KMSD_IOCTL2_GET_ID_BY_NAME) {
        kmsd_reply_path_error(s, "", VERR_FILE_NOT_FOUND);  // a NUL inside the path
        return;
      }
      if (arg.empty()) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "command text expected");
        return;
      }
      if (cmd == KMSD_IOCTL2_LDIRENT)
        on_ldirent(s, arg, olen);
      else if (cmd == KMSD_IOCTL2_XATTR_SUMMARY)
        on_xattr_summary(s, arg, olen);
      else
        on_id_by_name(s, arg, olen);
      return;
    default:
      kmsd_reply_unsupported_ioctl2(s, cmd);
      return;
  }
}
