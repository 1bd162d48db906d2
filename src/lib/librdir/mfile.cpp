// Batch file-operation service: the command-server thread, the nine command
// bodies and the reply reader.
#include "librdir/mfile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/path.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "librdir/rdir.h"
#include "librdir/rdir_log.h"

namespace {

// A decoded name holds up to a path, a kind and a stream, each NUL-ended,
// and the closing NUL of the list.
constexpr uint32_t kZzSize = PL_PATH_SIZE + 520;
constexpr int kReplyWriteMs = 500;
constexpr int kReplyWaitMs = 500;
constexpr int kPostWaitMs = 1000;

// Status code of a failed call: never 0, even when the call left errno clear.
int fail_code(int e) {
  const int code = e != 0 ? os_verr_get(e) : -1;
  return code != 0 ? code : -1;
}

void reply(libmfile_ctx_t *ctx, const char *fmt, int a) {
  char line[32];
  const int n = snprintf(line, sizeof line, fmt, a);
  qbuf_write_timeout_log(ctx->reply_queue, line, static_cast<uint32_t>(n));
}

void reply_end(libmfile_ctx_t *ctx) { qbuf_write_timeout_log(ctx->reply_queue, "\n", 1); }

// The next line of list (cut in place), skipping empty ones; NULL at the end.
char *next_line(char **pos) {
  char *p = *pos;
  while (p != NULL && *p == '\n') ++p;
  if (p == NULL || *p == '\0') {
    *pos = p;
    return NULL;
  }
  char *nl = strchr(p, '\n');
  if (nl != NULL) {
    *nl = '\0';
    *pos = nl + 1;
  } else {
    *pos = p + strlen(p);
  }
  return p;
}

// A relative path that stays below its directory: not absolute, no ".."
// component, and at least one component other than "" and ".". Only "/"
// separates: the file layer opens these paths byte for byte, so "\.." is a
// name like any other.
bool rel_path_ok(const char *rel) {
  if (rel[0] == '\0' || rel[0] == '/') return false;
  bool named = false;
  const char *p = rel;
  while (*p != '\0') {
    const char *end = p;
    while (*end != '\0' && *end != '/') ++end;
    const size_t n = static_cast<size_t>(end - p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    if (n != 0 && !(n == 1 && p[0] == '.')) named = true;
    p = *end != '\0' ? end + 1 : end;
  }
  return named;
}

bool is_link(const char *path) {
  os_stat_t st;
  return os_lstat(path, &st) == 0 && (st.type & OS_FILE_FLAG_LINK) != 0;
}

// 1 when some directory between base and the last component of rel is a
// symbolic link, which would carry the operation out of base.
bool parent_is_link(const char *base, const char *rel) {
  char path[PL_PATH_SIZE];
  const size_t blen = strlen(base);
  for (const char *p = rel; *p != '\0'; ++p) {
    if (*p != '/' || p == rel) continue;
    const size_t rlen = static_cast<size_t>(p - rel);
    if (blen + 1 + rlen >= sizeof path) return true;
    memcpy(path, base, blen);
    path[blen] = '/';
    memcpy(path + blen + 1, rel, rlen);
    path[blen + 1 + rlen] = '\0';
    if (is_link(path)) return true;
  }
  return false;
}

// What a list field names: one entry of the directory, or a path below the
// request's root (the existing file of a hard link, whose leading "/" is the
// root).
enum item_kind_t { kItemName, kItemPath };

// The path of one list item: out = root "/" [prefix "/"] decoded ename,
// followed by the rest of the decoded zz name (kind and stream) and closed by
// two NULs, so that out is both a plain path and a zz name. prefix is an
// already decoded directory relative to root. 0, or MFILE_BAD_NAME (logged)
// for an empty root or name, a name that is not one entry (kItemName), a
// result that does not fit, or a path that leaves root.
int build_item_path(const char *root, const char *prefix, const char *ename, item_kind_t kind, char *out,
                    uint32_t size) {
  if (kind == kItemName && !rdir_name_is_safe(ename, 1)) {
    RDIR_LOG(LOG2_ERR, "root=[%s] name=[%.256s] error: invalid entry name", root, ename);
    return MFILE_BAD_NAME;
  }
  char dec[kZzSize];
  uint32_t olen = 0;
  str_unescape_cstr_buf(ename, dec, sizeof dec, &olen);
  const size_t plen = strlen(dec);
  const char *name = dec;
  if (kind == kItemPath)
    while (*name == '/') ++name;
  if (root[0] == '\0' || name[0] == '\0') {
    RDIR_LOG(LOG2_ERR, "root=[%s] name=[%s] error: empty path", root, ename);
    return MFILE_BAD_NAME;
  }
  char rel[PL_PATH_SIZE];
  const int rn = (prefix != NULL && prefix[0] != '\0') ? snprintf(rel, sizeof rel, "%s/%s", prefix, name)
                                                       : snprintf(rel, sizeof rel, "%s", name);
  if (rn < 0 || static_cast<size_t>(rn) >= sizeof rel) {
    RDIR_LOG(LOG2_ERR, "root=[%s] name=[%s] error: too long", root, ename);
    return MFILE_BAD_NAME;
  }
  if (!rel_path_ok(rel) || parent_is_link(root, rel)) {
    RDIR_LOG(LOG2_ERR, "root=[%s] name=[%s] error: outside the directory", root, ename);
    return MFILE_BAD_NAME;
  }
  const size_t root_len = strlen(root);
  const bool add_sep = root[root_len - 1] != '/';
  const size_t tail = olen - 1 - plen;  // NUL after the plain part, kind, stream
  const size_t need = root_len + (add_sep ? 1 : 0) + static_cast<size_t>(rn) + tail + 2;
  if (need > size || root_len + (add_sep ? 1 : 0) + static_cast<size_t>(rn) >= PL_PATH_SIZE) {
    RDIR_LOG(LOG2_ERR, "root=[%s] name=[%s] error: too long", root, ename);
    return MFILE_BAD_NAME;
  }
  char *w = out;
  memcpy(w, root, root_len);
  w += root_len;
  if (add_sep) *w++ = '/';
  memcpy(w, rel, static_cast<size_t>(rn));
  w += rn;
  memcpy(w, dec + plen, tail);
  w += tail;
  w[0] = '\0';
  w[1] = '\0';
  return 0;
}

// An 8-byte failure frame as one reply record.
void reply_fail_frame(libmfile_ctx_t *ctx, int type, int code) {
  unsigned char f[8];
  libmfile_read_set_data_len_err(f, 4, type);
  const uint32_t c = static_cast<uint32_t>(code);
  f[4] = static_cast<unsigned char>(c >> 24);
  f[5] = static_cast<unsigned char>(c >> 16);
  f[6] = static_cast<unsigned char>(c >> 8);
  f[7] = static_cast<unsigned char>(c);
  qbuf_write_timeout_log(ctx->reply_queue, f, sizeof f);
}

// The decimal byte count of a read line: digits only, 32 bits.
bool parse_count(const char *s, uint32_t *out) {
  if (s[0] == '\0' || strlen(s) > 10 || !str_is_digits(s)) return false;
  const unsigned long long v = strtoull(s, NULL, 10);
  if (v > 0xffffffffull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Keeps a copy of dir as the root; one that does not fit refuses every name
// of the request rather than working in a cut-off directory.
void set_root(libmfile_ctx_t *ctx, const char *dir) {
  const size_t n = strlen(dir);
  if (n >= sizeof ctx->root) {
    RDIR_LOG(LOG2_ERR, "path len=%u error: too long", static_cast<unsigned>(n));
    ctx->root[0] = '\0';
    return;
  }
  memcpy(ctx->root, dir, n + 1);
}

}  // namespace

const char *mfile_cmd_2_name(int cmd) {
  static const char *const kNames[] = {
      "mfile_read_file_list", "mfile_create_dir_list.", "mfile_write_file_list",
      "mfile_del_file_list",  "mfile_del_dir_files",    "mfile_del_dir_list",
      "mfile_del_dir_dirs",   "mfile_init_sync_list",   "mfile_create_hardlink_list",
  };
  if (cmd >= 1 && cmd <= 9) return kNames[cmd - 1];
  static thread_local char unknown[32];
  snprintf(unknown, sizeof unknown, "unkown(%d)", cmd);
  return unknown;
}

int qbuf_write_timeout_log(qbuf_t *q, const void *data, uint32_t len) {
  const int ret = qbuf_write_timeout(q, data, len, kReplyWriteMs);
  if (ret != 0) RDIR_LOG(LOG2_ERR, "qbuf_write_timeout failed\n");
  return ret;
}

// ---- Command bodies ------------------------------------------------------------

int libmfile_read_list(libmfile_ctx_t *ctx, char *list) {
  char path[kZzSize];
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    char *tab = strchr(line, '\t');
    if (tab == NULL) {
      RDIR_LOG(LOG2_ERR, "invalid name_list\n");
      break;
    }
    *tab = '\0';
    uint32_t count = 0;
    if (!parse_count(tab + 1, &count)) {
      RDIR_LOG(LOG2_ERR, "name=[%s] count=[%s] error: not a number", line, tab + 1);
      break;
    }
    int code = build_item_path(ctx->root, NULL, line, kItemName, path, sizeof path);
    if (code != 0) {
      reply_fail_frame(ctx, MFILE_FRAME_OPEN_ERR, code);
      continue;
    }
    // The frame is built in the buffer: header, then the data.
    if (ctx->max_mfile_size < 4 || count > ctx->max_mfile_size - 4) {
      RDIR_LOG(LOG2_ERR, "[%s] count=%u max_mfile_size=%u error: too big", path, count, ctx->max_mfile_size);
      reply_fail_frame(ctx, MFILE_FRAME_READ_ERR, os_verr_get(EFBIG));
      continue;
    }
    if (is_link(path)) {
      reply_fail_frame(ctx, MFILE_FRAME_OPEN_ERR, os_verr_get(ELOOP));
      continue;
    }
    os_file_t *f =
        os_file_open(path, OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT);
    if (f == NULL) {
      reply_fail_frame(ctx, MFILE_FRAME_OPEN_ERR, fail_code(errno));
      continue;
    }
    const int n = count != 0 ? os_file_pread(f, ctx->buf + 4, count, 0) : 0;
    const int e = errno;
    os_file_close(f);
    if (n < 0) {
      errno = e;
      RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_read [%s] eno=%d error: ", path, e);
      reply_fail_frame(ctx, MFILE_FRAME_READ_ERR, fail_code(e));
      continue;
    }
    libmfile_read_set_data_len_err(ctx->buf, static_cast<uint32_t>(n), MFILE_FRAME_DATA);
    qbuf_write_timeout_log(ctx->reply_queue, ctx->buf, static_cast<uint32_t>(n) + 4);
  }
  reply_end(ctx);
  return 0;
}

int libmfile_create_dir(libmfile_ctx_t *ctx, char *list) {
  char path[kZzSize];
  if (ctx->root[0] != '\0') os_mkdirs(ctx->root);
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    mfile_dir_line_t dl;
    if (libmfile_dir_scanf(line, &dl) != 0) break;
    int code = build_item_path(ctx->root, NULL, dl.name, kItemName, path, sizeof path);
    if (code == 0 && (dl.st.type & OS_FILE_FLAG_LINK) != 0) {
      // The line carries no target: making the link would only remove what
      // is at the path.
      RDIR_LOG(LOG2_ERR, "[%s] type=%x error: a link cannot be made without its target", path, dl.st.type);
      code = os_verr_get(EINVAL);
    } else if (code == 0 && is_link(path)) {
      // Creating, truncating or setting attributes through the link would
      // reach whatever it points to, outside the directory.
      RDIR_LOG(LOG2_ERR, "[%s] error: a symbolic link is in the way", path);
      code = os_verr_get(ELOOP);
    } else if (code == 0) {
      dl.st.link = "";
      if (os_create_file_or_dir_zz(path, &dl.st) != 0) {
        const int e = errno;
        RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "mkdirs %s eno=%d error: ", path, e);
        code = fail_code(e);
      }
    }
    reply(ctx, "%d\t", code);
  }
  reply_end(ctx);
  return 0;
}

int libmfile_write_list(libmfile_ctx_t *ctx, char *list) {
  char path[kZzSize];
  char target[PL_PATH_SIZE];
  if (ctx->root[0] != '\0') os_mkdirs(ctx->root);
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    mfile_write_line_t wl;
    if (libmfile_write_scanf(line, &wl) != 0) break;
    int n = 0;
    if (wl.data[0] != '\0') {
      n = str_base64_decode(wl.data, ctx->buf, ctx->max_mfile_size);
      if (n <= 0) {
        RDIR_LOG(LOG2_ERR, "file_data base64 decode error");
        break;
      }
    }
    const int code = build_item_path(ctx->root, NULL, wl.name, kItemName, path, sizeof path);
    if (code != 0) {
      reply(ctx, "1\t%d\n", code);
      continue;
    }
    // Writing or truncating through a link at the path would reach outside
    // the directory; a link or a directory without data is made by the
    // create call, but a line with data is opened for writing whatever type
    // it claims.
    const uint32_t kind = wl.st.type & OS_FILE_TYPE_MASK;
    const bool creates = wl.data[0] == '\0' && ((wl.st.type & OS_FILE_FLAG_LINK) != 0 || kind == OS_FILE_TYPE_DIR);
    if (!creates && is_link(path)) {
      RDIR_LOG(LOG2_ERR, "[%s] error: a symbolic link is in the way", path);
      reply(ctx, "1\t%d\n", os_verr_get(ELOOP));
      continue;
    }
    if (wl.data[0] == '\0') {
      uint32_t olen = 0;
      str_unescape_cstr_buf(wl.st.link, target, sizeof target, &olen);
      wl.st.link = target;
      if (os_create_file_or_dir_zz(path, &wl.st) != 0) {
        reply(ctx, "1\t%d\n", fail_code(errno));
      } else {
        reply(ctx, "0\t%d\n", 0);
      }
      continue;
    }
    os_file_t *f = os_file_open(
        path, OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_FORCE_OPEN | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT);
    if (f == NULL) {
      const int e = errno;
      RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_open [%s] eno=%d error: ", path, e);
      reply(ctx, "1\t%d\n", fail_code(e));
      continue;
    }
    // An attribute item's value is stored whole by one write, which
    // answers 0 for it rather than a byte count.
    const bool attr = os_pathzz_type(path) > 0;
    errno = 0;
    const int w = os_file_write(f, ctx->buf, static_cast<uint32_t>(n));
    int e = errno;
    const bool written = w == n || (attr && w == 0);
    // A close that fails may have lost the data: a failed write, not a done one.
    const int closed = os_file_close(f);
    if (written && closed == 0) e = errno != 0 ? errno : EIO;
    if (!written || closed == 0) {
      errno = e;
      RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_write [%s] eno=%d error: ", path, e);
      reply(ctx, "2\t%d\n", fail_code(e != 0 ? e : EIO));
      continue;
    }
    // The owner, mode and times of an attribute item are its entry's, which
    // its own line sets: by the path's first part they would land on the
    // entry early (a directory the run still fills, for one).
    if (!attr && os_set_file_lstat(path, &wl.st) != 0) RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "[%s] set_stat err: ", path);
    reply(ctx, "0\t%d\n", n);
  }
  reply_end(ctx);
  return 0;
}

int libmfile_del_list(libmfile_ctx_t *ctx, char *list, int is_dir) {
  char path[kZzSize];
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    int code = build_item_path(ctx->root, NULL, line, kItemName, path, sizeof path);
    if (code == 0) {
      const int ret = is_dir ? os_rmdir2(path) : os_remove2(path, ctx->del_flag);
      if (ret != 0) code = fail_code(errno);
    }
    reply(ctx, "%d\t", code);
  }
  reply_end(ctx);
  return 0;
}

int libmfile_del_dir_entries(libmfile_ctx_t *ctx, int is_dir) {
  os_dir_t *d = ctx->root[0] != '\0' ? os_opendir(ctx->root) : NULL;
  if (d == NULL) {
    const int code = ctx->root[0] != '\0' ? fail_code(errno) : MFILE_BAD_NAME;
    reply(ctx, "D\t%d\t$", code);
    reply_end(ctx);
    return 0;
  }
  qbuf_write_timeout_log(ctx->reply_queue, "F\t", 2);
  char path[PL_PATH_SIZE + 2];
  for (os_dirent_t *e; (e = os_readdir(d)) != NULL;) {
    if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
    const bool dir = (e->st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR;
    if (dir != (is_dir != 0)) continue;
    memset(path, 0, sizeof path);  // two NULs after the path: a one-part zz name
    path_build_child(path, PL_PATH_SIZE, ctx->root, e->name);
    int code = MFILE_BAD_NAME;
    if (path[0] != '\0') {
      const int ret = is_dir ? os_rmdir2(path) : os_remove2(path, ctx->del_flag);
      code = ret == 0 ? 0 : fail_code(errno);
    }
    reply(ctx, "%d\t", code);
  }
  os_closedir(d);
  qbuf_write_timeout_log(ctx->reply_queue, "$", 1);
  reply_end(ctx);
  return 0;
}

int libmfile_sync_init_list(libmfile_ctx_t *ctx, char *list) {
  char path[kZzSize];
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    const char c = line[0];
    if ((c != 'D' && c != 'F' && c != 'C') || line[1] != ' ') {
      RDIR_LOG(LOG2_ERR, "cmd=%c invalid\n", c);
      break;
    }
    int code = build_item_path(ctx->root, NULL, line + 2, kItemName, path, sizeof path);
    if (code == 0) {
      int ret;
      if (c == 'D') ret = os_rmdir2(path);
      else if (c == 'F') ret = os_remove2(path, ctx->del_flag);
      else ret = os_mkdir2(path, ctx->dir_mode, ctx->uid, ctx->gid);
      code = ret == 0 ? 0 : fail_code(errno);
    }
    RDIR_LOG(LOG2_DBG, "cmd=%c path=[%s] ret=%d", c, path, code);
    reply(ctx, "%d\t", code);
  }
  reply_end(ctx);
  return 0;
}

int libmfile_create_hardlink_list(libmfile_ctx_t *ctx, const char *link_dir, char *list) {
  char dir[PL_PATH_SIZE];
  uint32_t olen = 0;
  str_unescape_cstr_buf(link_dir != NULL ? link_dir : "", dir, sizeof dir, &olen);
  const bool dir_ok = olen - 1 == strlen(dir) && (link_dir == NULL || link_dir[0] == '\0' || dir[0] != '\0');
  char target[kZzSize];
  char link[kZzSize];
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    char *tab = strchr(line, '\t');
    if (tab == NULL) {
      RDIR_LOG(LOG2_ERR, "invalid name_list\n");
      break;
    }
    *tab = '\0';
    int code = build_item_path(ctx->root, NULL, tab + 1, kItemPath, target, sizeof target);
    if (code == 0) code = dir_ok ? build_item_path(ctx->root, dir, line, kItemName, link, sizeof link) : MFILE_BAD_NAME;
    if (code == 0) {
      RDIR_LOG(LOG2_DBG, "link [%s] <- [%s]", target, link);
      if (os_remove(link) != 0 && errno != ENOENT) RDIR_LOG(LOG2_WARN | LOG2_ERRNO, "remove [%s] error: ", link);
      if (os_link(target, link) != 0) {
        const int e = errno;
        RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "link [%s] <- [%s] eno=%d error: ", target, link, e);
        code = fail_code(e);
      }
    }
    reply(ctx, "%d\t", code);
  }
  reply_end(ctx);
  return 0;
}

// ---- Service thread ------------------------------------------------------------

int cmder_msg_func(int cmd, void *data, cmder_proc_ctx_t *pctx) {
  libmfile_ctx_t *ctx = static_cast<libmfile_ctx_t *>(pctx->user);
  // libmfile_call_cmd always packs two texts, and the server adds a NUL after
  // its copy, so the list part is inside the message.
  static char kEmpty[2] = "";
  char *path = data != NULL ? static_cast<char *>(data) : kEmpty;
  char *list = data != NULL ? path + strlen(path) + 1 : kEmpty;
  const char *link_dir = "";
  char pair[2 * MFILE_ROOT_SIZE + 8];
  if (path[0] != '\0') {
    if (cmd == MFILE_CMD_CREATE_HARDLINK_LIST) {
      uint32_t olen = 0;
      str_unescape_cstr_buf(path, pair, sizeof pair, &olen);
      set_root(ctx, pair);
      const size_t rlen = strlen(pair);
      if (rlen + 1 < olen) link_dir = pair + rlen + 1;
    } else {
      set_root(ctx, path);
    }
  }
  RDIR_LOG(LOG2_DBG, "%s root=[%s]", mfile_cmd_2_name(cmd), ctx->root);
  switch (cmd) {
    case MFILE_CMD_READ_FILE_LIST: return libmfile_read_list(ctx, list);
    case MFILE_CMD_CREATE_DIR_LIST: return libmfile_create_dir(ctx, list);
    case MFILE_CMD_WRITE_FILE_LIST: return libmfile_write_list(ctx, list);
    case MFILE_CMD_DEL_FILE_LIST: return libmfile_del_list(ctx, list, 0);
    case MFILE_CMD_DEL_DIR_FILES: return libmfile_del_dir_entries(ctx, 0);
    case MFILE_CMD_DEL_DIR_LIST: return libmfile_del_list(ctx, list, 1);
    case MFILE_CMD_DEL_DIR_DIRS: return libmfile_del_dir_entries(ctx, 1);
    case MFILE_CMD_INIT_SYNC_LIST: return libmfile_sync_init_list(ctx, list);
    case MFILE_CMD_CREATE_HARDLINK_LIST: return libmfile_create_hardlink_list(ctx, link_dir, list);
    default: RDIR_LOG(LOG2_ERR, "invalid cmd=%d", cmd); return 0;
  }
}

libmfile_ctx_t *libmfile_open(const libmfile_param_t *param) {
  if (param == NULL) return NULL;
  libmfile_ctx_t *ctx = static_cast<libmfile_ctx_t *>(os_malloc0(sizeof(libmfile_ctx_t)));
  if (ctx != NULL) ctx->buf = static_cast<char *>(os_malloc(param->max_mfile_size != 0 ? param->max_mfile_size : 1));
  if (ctx == NULL || ctx->buf == NULL) {
    RDIR_LOG(LOG2_ERR, "max_mfile_size=%u alloc failed\n", param->max_mfile_size);
    VPERROR_SET(param->errp, VERR_NO_MEMORY, "max_mfile_size=%u alloc failed", param->max_mfile_size);
    os_free(ctx);
    return NULL;
  }
  ctx->max_mfile_size = param->max_mfile_size;
  ctx->timeout = param->timeout;
  ctx->uid = param->uid;
  ctx->gid = param->gid;
  ctx->file_mode = param->file_mode;
  ctx->dir_mode = param->dir_mode;
  ctx->del_flag = param->del_flag;
  ctx->reply_queue = qbuf_init(ctx);
  if (ctx->reply_queue == NULL) {
    RDIR_LOG(LOG2_ERR, "qbuf_init failed\n");
    VPERROR_SET(param->errp, VERR_NO_MEMORY, "qbuf_init failed");
    os_free(ctx->buf);
    os_free(ctx);
    return NULL;
  }
  cmder_param_t cp{};
  cp.user = ctx;
  cp.max = 0;
  cp.timer_interval_ms = 1000;
  cp.name = "mfile_cmder";
  cp.msg_proc = cmder_msg_func;
  ctx->cmder = cmder_init(&cp);
  if (ctx->cmder == NULL || cmder_init_check(ctx->cmder) != 0) {
    RDIR_LOG(LOG2_ERR, "cmder_init failed\n");
    VPERROR_SET(param->errp, VERR_NO_MEMORY, "cmder_init failed");
    if (ctx->cmder != NULL) cmder_exit(ctx->cmder);
    qbuf_exit(ctx->reply_queue);
    os_free(ctx->buf);
    os_free(ctx);
    return NULL;
  }
  return ctx;
}

void libmfile_close(libmfile_ctx_t *ctx) {
  if (ctx == NULL) return;
  while (cmder_wait_idle(ctx->cmder, 1000) != 0) {
  }
  cmder_exit(ctx->cmder);
  qbuf_exit(ctx->reply_queue);
  os_free(ctx->buf);
  os_free(ctx);
}

int libmfile_call_cmd(libmfile_ctx_t *ctx, int cmd, const char *path, const char *list) {
  if (ctx == NULL) return -1;
  uint32_t len = 0;
  void *msg = mem_strs_pack(&len, path != NULL ? path : "", list != NULL ? list : "", NULL);
  if (msg == NULL || len > 0x7fffffffu) {
    os_free(msg);
    RDIR_LOG(LOG2_ERR, "cmder_post_msg3 failed\n");
    return -4;
  }
  // A reply left unfinished by its reader ends here; its end record is then
  // a leftover for the next read.
  ctx->reply_open = 0;
  // The message holds two texts: post it whole, not up to its first NUL.
  const int ret = cmder_post_msg_imp(ctx->cmder, cmd, msg, static_cast<int>(len), NULL, kPostWaitMs);
  os_free(msg);
  if (ret != 0) RDIR_LOG(LOG2_ERR, "cmder_post_msg3 failed\n");
  return ret;
}

namespace {

// A packed request on its way to the service thread.
struct Packed {
  libmfile_ctx_t *ctx;
  int cmd;
  char *buf;
  char *msg;
};

void run_packed(void *arg) {
  Packed *p = static_cast<Packed *>(arg);
  cmder_proc_ctx_t pc;
  memset(&pc, 0, sizeof pc);
  pc.user = p->ctx;
  cmder_msg_func(p->cmd, p->msg, &pc);
  os_free(p->buf);
  os_free(p);
}

}  // namespace

int libmfile_call_packed(libmfile_ctx_t *ctx, int cmd, char *buf, char *msg, uint32_t len) {
  // Two texts, the second one ended inside the message.
  if (ctx == NULL || msg == NULL || len < 2 || msg[len - 1] != '\0' || memchr(msg, '\0', len - 1) == NULL) {
    os_free(buf);
    RDIR_LOG(LOG2_ERR, "cmder_post_msg3 failed\n");
    return -4;
  }
  Packed *p = static_cast<Packed *>(os_malloc(sizeof(Packed)));
  if (p == NULL) {
    os_free(buf);
    RDIR_LOG(LOG2_ERR, "cmder_post_msg3 failed\n");
    return -4;
  }
  p->ctx = ctx;
  p->cmd = cmd;
  p->buf = buf;
  p->msg = msg;
  ctx->reply_open = 0;
  // Runs on the service thread in queue order with the posted messages; the
  // closing wait for idle sees it as pending.
  if (cmder_post_func(ctx->cmder, mfile_cmd_2_name(cmd), run_packed, p) != 0) {
    os_free(buf);
    os_free(p);
    RDIR_LOG(LOG2_ERR, "cmder_post_msg3 failed\n");
    return -2;
  }
  return 0;
}

namespace {
int is_end_record(const void *data, uint32_t len) {
  return len == 1 && static_cast<const char *>(data)[0] == '\n';
}
}  // namespace

int libmfile_get_list_ret(libmfile_ctx_t *ctx, char *buf, int cap, const char *name) {
  if (ctx == NULL || buf == NULL || cap <= 0) return 0;
  const uint64_t start = os_monotonic_ms();
  int wait = 0;  // the first attempt does not wait
  for (;;) {
    uint8_t stopped = 0;
    const int n = qbuf_read_stop_timeout(ctx->reply_queue, buf, static_cast<uint32_t>(cap), is_end_record,
                                         &stopped, wait);
    if (n > 0 && !stopped) {
      ctx->reply_open = 1;
      return n;
    }
    if (n > 1 || (n == 1 && ctx->reply_open)) {
      // The end record of this reply, possibly alone after the parts already
      // handed out.
      buf[n - 1] = '\0';
      ctx->reply_open = 0;
      return n - 1;
    }
    if (n != 1) {  // nothing read; a lone end record is an earlier reply's leftover
      if (os_monotonic_ms() - start >= static_cast<uint64_t>(ctx->timeout > 0 ? ctx->timeout : 0)) {
        RDIR_LOG(LOG2_DBG, "[%s] [%s] readlist timeout=%d\n", ctx->root, name != NULL ? name : "",
                 ctx->timeout);
        return 0;
      }
      // The next pop waits no longer than the caller's timeout has left.
      const uint64_t left = static_cast<uint64_t>(ctx->timeout) - (os_monotonic_ms() - start);
      wait = left < static_cast<uint64_t>(kReplyWaitMs) ? static_cast<int>(left) : kReplyWaitMs;
    }
  }
}
