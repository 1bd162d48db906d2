// Batch file-operation service: the ten command bodies.
//
// Each body walks its list line by line in the request's directory and
// answers every line with one record: a status line, a read frame or a
// failure frame. A line that does not parse ends the list; a name that is
// not one entry of the directory fails that line alone. Read, write and
// compare lines of plain files go to the workers (mfile_pool.cpp) when there are
// any, and their records come out in list order behind the ones before;
// every other line first lets the items in flight out. A body ends with the
// list's end record, which the reader takes as the end of the reply.
#include "librdir/mfile.h"
#include "libpal/string/str_safe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "libpal/basic/verr.h"
#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_beneath.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/path.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/rt/tframe/thread_pool.h"
#include "librdir/mfile_imp.h"
#include "librdir/rdir.h"
#include "librdir/rdir_log.h"
#include "librdir/mfile_pool_imp.h"

namespace mfile_svc {

void reply(libmfile_ctx_t *ctx, const char *fmt, int a) {
  char line[32];
  const int n = snprintf(line, sizeof line, fmt, a);
  libmfile_reply_put(ctx, line, static_cast<uint32_t>(n));
}

void reply_end(libmfile_ctx_t *ctx) { libmfile_reply_put(ctx, "\n", 1); }

}  // namespace mfile_svc

using namespace mfile_svc;

namespace {

// The next line of list (cut in place), skipping empty ones; NULL at the
// end, and at once after a cancel, which counts the lines left as not run.
char *next_line(libmfile_ctx_t *ctx, char **pos) {
  if (mfile_cancelled(ctx)) {
    ctx->lines_not_run += mfile_lines_left(*pos);
    *pos = NULL;
    return NULL;
  }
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

// A relative path below the request's directory: not absolute, no ".."
// component, and at least one component other than "" and ".". Only "/"
// separates: "\\.." is a name like any other. The walk that opens it refuses
// ".." and links again; this check only gives such a path the status of a
// bad name without a look at the disk.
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

// Status code of a path below the request's directory that could not be
// resolved: leaving the directory (by "..", or a link in the way) and a path
// too long are bad names, anything else the code of errno e.
int beneath_code(int e) {
  return e == EXDEV || e == ELOOP || e == ENAMETOOLONG ? MFILE_BAD_NAME : mfile_fail_code(e);
}

// The request's directory for the lines of a request: NULL with *code set
// (a bad name when no directory was named, else why it could not be opened).
mfile_dir_t *req_dir(const libmfile_ctx_t *ctx, int *code) {
  if (ctx->dir == NULL) {
    *code = MFILE_BAD_NAME;
    return NULL;
  }
  if (ctx->dir->fd < 0) {
    *code = mfile_fail_code(ctx->dir->err);
    return NULL;
  }
  *code = 0;
  return ctx->dir;
}

// Decodes the name of a line in the request's directory: 0 with it filled,
// or the status code for the line.
int line_item(const libmfile_ctx_t *ctx, const char *ename, mfile_item_t *it, mfile_dir_t **d) {
  int code = 0;
  *d = req_dir(ctx, &code);
  if (*d == NULL) return code;
  return mfile_item_decode((*d)->path, ename, it);
}

// Whether count bytes of the item and the extra bytes around them (a
// frame's header, the compare's byte past the count) exceed the service's
// buffer; logged when they do.
bool too_big(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it, uint32_t count,
             uint32_t extra) {
  if (ctx->max_mfile_size >= extra && count <= ctx->max_mfile_size - extra) return false;
  RDIR_LOG(LOG2_ERR, "[%s/%s] count=%u max_mfile_size=%u error: too big", d->path, it->name, count,
           ctx->max_mfile_size);
  return true;
}

// An 8-byte failure frame as one reply record.
void reply_fail_frame(libmfile_ctx_t *ctx, int type, int code) {
  char f[8];
  libmfile_reply_put(ctx, f, mfile_fail_frame(f, type, code));
}

// The decimal byte count of a read line: digits only, 32 bits.
bool parse_count(const char *s, uint32_t *out) {
  if (s[0] == '\0' || strlen(s) > 10 || !str_is_digits(s)) return false;
  const unsigned long long v = strtoull(s, NULL, 10);
  if (v > 0xffffffffull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Splits a "NAME<TAB>COUNT" line of a read or compare list in place: line
// keeps the name, *count the byte count. false (logged) for a line of
// another form, which ends the list.
bool split_name_count(char *line, uint32_t *count) {
  char *tab = strchr(line, '\t');
  if (tab == NULL) {
    RDIR_LOG(LOG2_ERR, "invalid name_list\n");
    return false;
  }
  *tab = '\0';
  if (!parse_count(tab + 1, count)) {
    RDIR_LOG(LOG2_ERR, "name=[%s] count=[%s] error: not a number", line, tab + 1);
    return false;
  }
  return true;
}

}  // namespace

// ---- Command bodies ------------------------------------------------------------

uint64_t mfile_lines_left(const char *pos) {
  uint64_t n = 0;
  for (const char *p = pos; p != NULL && *p != '\0';) {
    const char *nl = strchr(p, '\n');
    const char *end = nl != NULL ? nl : p + strlen(p);
    if (end > p) n++;
    p = nl != NULL ? nl + 1 : end;
  }
  return n;
}

int mfile_cancelled(const libmfile_ctx_t *ctx) { return __atomic_load_n(&ctx->cancelled, __ATOMIC_ACQUIRE) != 0; }

int libmfile_read_list(libmfile_ctx_t *ctx, char *list) {
  mfile_item_t it;
  char fail[8];
  char *pos = list;
  for (char *line; (line = next_line(ctx, &pos)) != NULL;) {
    // A closing service's results are dropped: reading on changes nothing.
    if (__atomic_load_n(&ctx->reply_closing, __ATOMIC_ACQUIRE)) break;
    uint32_t count = 0;
    if (!split_name_count(line, &count)) break;
    mfile_dir_t *d = NULL;
    const int code = line_item(ctx, line, &it, &d);
    if (code != 0) {
      slots_drain(ctx);
      reply_fail_frame(ctx, MFILE_FRAME_OPEN_ERR, code);
      continue;
    }
    // The frame is built in the buffer: header, then the data.
    if (too_big(ctx, d, &it, count, 4)) {
      slots_drain(ctx);
      reply_fail_frame(ctx, MFILE_FRAME_READ_ERR, os_verr_get(EFBIG));
      continue;
    }
    mfile_slot_t *s = ctx->pool != NULL && it.zz == 0 ? slot_take(ctx, count + 4) : NULL;
    if (s != NULL) {
      s->cmd = MFILE_CMD_READ_FILE_LIST;
      s->n = count;
      slot_set_item(s, d, &it);
      slot_post(ctx, s);
      continue;
    }
    slots_drain(ctx);
    const char *rec = NULL;
    const uint32_t len = mfile_read_item(ctx, d, &it, count, ctx->buf, fail, &rec);
    libmfile_reply_put(ctx, rec, len);
  }
  list_end(ctx);
  return 0;
}

int libmfile_create_dir(libmfile_ctx_t *ctx, char *list) {
  mfile_item_t it;
  char *pos = list;
  for (char *line; (line = next_line(ctx, &pos)) != NULL;) {
    mfile_dir_line_t dl;
    if (libmfile_dir_scanf(line, &dl) != 0) break;
    mfile_dir_t *d = NULL;
    int code = line_item(ctx, dl.name, &it, &d);
    if (code == 0 && mfile_make_entry(ctx, d, &it, &dl.st) != 0) {
      const int e = errno;
      RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "mkdirs %s/%s type=%x eno=%d error: ", d->path, it.name, dl.st.type, e);
      code = mfile_fail_code(e);
    }
    reply(ctx, "%d\t", code);
  }
  reply_end(ctx);
  return 0;
}

int libmfile_write_list(libmfile_ctx_t *ctx, char *list) {
  mfile_item_t it;
  char text[MFILE_REPLY_TEXT_SIZE];
  char *pos = list;
  for (char *line; (line = next_line(ctx, &pos)) != NULL;) {
    mfile_write_line_t wl;
    if (libmfile_write_scanf(line, &wl) != 0) break;
    const bool has_data = wl.data[0] != '\0';
    const size_t data_len = has_data ? strlen(wl.data) : 0;
    mfile_dir_t *d = NULL;
    const int code = line_item(ctx, wl.name, &it, &d);
    // A plain file (not an attribute item, not a link, not a directory; a
    // given name not in flight already) goes to a worker with its data.
    mfile_slot_t *s = NULL;
    if (ctx->pool != NULL && code == 0 && (wl.st.type & OS_FILE_FLAG_LINK) == 0 &&
        (wl.st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_REG && (has_data || wl.st.link[0] == '\0') && it.zz == 0) {
      if (slot_pending(ctx, d, &it)) slots_drain(ctx);
      // At most the decoded size of the text; a text that decodes to more
      // than max_mfile_size still fails as it would in the service's buffer.
      uint32_t need = 0;
      if (has_data) {
        const size_t est = data_len / 4 * 3 + 3;
        need = est < ctx->max_mfile_size ? static_cast<uint32_t>(est) : ctx->max_mfile_size;
      }
      s = slot_take(ctx, need);
    }
    char *data = s != NULL ? s->buf : ctx->buf;
    int n = 0;
    if (has_data) {
      // A line is far shorter than 4 GiB: the service's frames are bounded.
      n = data_len < UINT32_MAX ? str_base64_decode_n(wl.data, static_cast<uint32_t>(data_len), data,
                                                      s != NULL ? s->bytes : ctx->max_mfile_size)
                                : -1;
      if (n <= 0) {
        RDIR_LOG(LOG2_ERR, "file_data base64 decode error");
        break;
      }
    }
    if (s != NULL) {
      s->cmd = MFILE_CMD_WRITE_FILE_LIST;
      s->st = wl.st;
      s->has_data = has_data;
      s->n = static_cast<uint32_t>(n);
      slot_set_item(s, d, &it);
      slot_post(ctx, s);
      continue;
    }
    slots_drain(ctx);
    if (code != 0) {
      reply(ctx, "1\t%d\n", code);
      continue;
    }
    const uint32_t len = mfile_write_item(ctx, d, &it, &wl.st, has_data, data, static_cast<uint32_t>(n), text);
    libmfile_reply_put(ctx, text, len);
  }
  list_end(ctx);
  return 0;
}

int libmfile_del_list(libmfile_ctx_t *ctx, char *list, int is_dir) {
  mfile_item_t it;
  char *pos = list;
  for (char *line; (line = next_line(ctx, &pos)) != NULL;) {
    mfile_dir_t *d = NULL;
    int code = line_item(ctx, line, &it, &d);
    if (code == 0) {
      const int ret = is_dir ? mfile_remove_tree(d, it.name) : mfile_remove_entry(ctx, d, &it);
      if (ret != 0) {
        code = mfile_fail_code(errno);
        RDIR_LOG(LOG2_DBG | LOG2_ERRNO, "remove [%s/%s] error: ", d->path, it.name);
      }
    }
    reply(ctx, "%d\t", code);
  }
  reply_end(ctx);
  return 0;
}

int libmfile_del_dir_entries(libmfile_ctx_t *ctx, int is_dir) {
  int code = 0;
  mfile_dir_t *d = req_dir(ctx, &code);
  // A descriptor of its own: the listing starts at the first entry, and
  // closing the stream leaves the request's descriptor open.
  const int fd = d != NULL ? openat(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR *ds = fd >= 0 ? fdopendir(fd) : NULL;
  if (ds == NULL) {
    if (d != NULL) code = mfile_fail_code(errno);
    if (fd >= 0) close(fd);
    reply(ctx, "D\t%d\t$", code);
    reply_end(ctx);
    return 0;
  }
  libmfile_reply_put(ctx, "F\t", 2);
  for (struct dirent *e; !mfile_cancelled(ctx) && (e = readdir(ds)) != NULL;) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir != (is_dir != 0)) continue;
    int ret;
    if (is_dir) {
      ret = mfile_remove_tree(d, e->d_name);
    } else {
      ret = unlinkat(fd, e->d_name, 0);
      if (ret != 0 && errno == EISDIR) ret = unlinkat(fd, e->d_name, AT_REMOVEDIR);
    }
    reply(ctx, "%d\t", ret == 0 ? 0 : mfile_fail_code(errno));
  }
  closedir(ds);
  libmfile_reply_put(ctx, "$", 1);
  reply_end(ctx);
  return 0;
}

int libmfile_sync_init_list(libmfile_ctx_t *ctx, char *list) {
  mfile_item_t it;
  char *pos = list;
  for (char *line; (line = next_line(ctx, &pos)) != NULL;) {
    const char c = line[0];
    if ((c != 'D' && c != 'F' && c != 'C') || line[1] != ' ') {
      RDIR_LOG(LOG2_ERR, "cmd=%c invalid\n", c);
      break;
    }
    mfile_dir_t *d = NULL;
    int code = line_item(ctx, line + 2, &it, &d);
    if (code == 0) {
      int ret;
      if (c == 'D') ret = mfile_remove_tree(d, it.name);
      else if (c == 'F') ret = mfile_remove_entry(ctx, d, &it);
      else ret = mfile_make_sync_dir(ctx, d, it.name);
      code = ret == 0 ? 0 : mfile_fail_code(errno);
    }
    RDIR_LOG(LOG2_DBG, "cmd=%c path=[%s/%s] ret=%d", c, d != NULL ? d->path : "", code == MFILE_BAD_NAME ? "" : it.name,
             code);
    reply(ctx, "%d\t", code);
  }
  reply_end(ctx);
  return 0;
}

namespace {

// The existing file of a hard-link line: its path below the request's
// directory (the leading "/" of a first-link path names that directory),
// decoded into out. 0 or MFILE_BAD_NAME (logged).
int link_target(const mfile_dir_t *d, const char *etarget, char *out, uint32_t size) {
  uint32_t olen = 0;
  const bool decoded = str_unescape_tab_buf(etarget, out, size, &olen) == 0;
  const char *p = out;
  while (*p == '/') ++p;
  if (!decoded || !rel_path_ok(p)) {
    RDIR_LOG(LOG2_ERR, "root=[%s] name=[%.256s] error: outside the directory", d->path, etarget);
    return MFILE_BAD_NAME;
  }
  memmove(out, p, strlen(p) + 1);
  return 0;
}

}  // namespace

int libmfile_create_hardlink_list(libmfile_ctx_t *ctx, const char *link_dir, char *list) {
  char dir[PL_PATH_SIZE];
  uint32_t olen = 0;
  // The pair was decoded once as a whole: the directory in it stands as it
  // is (the engine packs it undecoded), a second decode would rename it.
  olen = (uint32_t)str_safecopy(dir, sizeof dir, link_dir != NULL ? link_dir : "") == 0 ? (uint32_t)strlen(dir) + 1 : 0;
  const bool dir_ok = olen != 0 && olen - 1 == strlen(dir) && (link_dir == NULL || link_dir[0] == '\0' || dir[0] != '\0');
  // The directory of the new links, opened once for the list: every line
  // fails with its code when it cannot be had.
  int dir_code = 0;
  mfile_dir_t *d = req_dir(ctx, &dir_code);
  int link_fd = -1;
  if (d != NULL) {
    if (!dir_ok || (dir[0] != '\0' && !mfile_names_fd(dir) && !rel_path_ok(dir))) {
      RDIR_LOG(LOG2_ERR, "root=[%s] link_dir=[%.256s] error: outside the directory", d->path, dir);
      dir_code = MFILE_BAD_NAME;
    } else {
      link_fd = mfile_link_dir_open(d, dir);
      if (link_fd < 0) {
        dir_code = beneath_code(errno);
        RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "root=[%s] link_dir=[%.256s] error: ", d->path, dir);
      }
    }
  }
  char target[MFILE_ZZ_SIZE];
  mfile_item_t it;
  char *pos = list;
  for (char *line; (line = next_line(ctx, &pos)) != NULL;) {
    char *tab = strchr(line, '\t');
    if (tab == NULL) {
      RDIR_LOG(LOG2_ERR, "invalid name_list\n");
      break;
    }
    *tab = '\0';
    int code = dir_code;
    if (code == 0) code = link_target(d, tab + 1, target, sizeof target);
    if (code == 0) code = mfile_item_decode(d->path, line, &it);
    if (code == 0) {
      RDIR_LOG(LOG2_DBG, "link [%s/%s] <- [%s/%s/%s]", d->path, target, d->path, dir, it.name);
      const int ret = mfile_hardlink(ctx, d, link_fd, it.name, target);
      if (ret != 0) {
        const int e = errno;
        RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "link [%s/%s] <- [%s/%s/%s] eno=%d error: ", d->path, target, d->path, dir,
                 it.name, e);
        code = ret == -2 ? beneath_code(e) : mfile_fail_code(e);
      }
    }
    reply(ctx, "%d\t", code);
  }
  if (link_fd >= 0) close(link_fd);
  reply_end(ctx);
  return 0;
}

uint32_t mfile_hash_item(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it, uint32_t count,
                         char *frame, char *out) {
  char fail[8];
  const char *rec = NULL;
  const uint32_t len = mfile_read_item(ctx, d, it, count + 1, frame, fail, &rec, false);
  int code;
  if (rec == frame && len >= 4 && len - 4 <= count + 1) {
    char digest[MFILE_DIGEST_TEXT_SIZE];
    libmfile_data_digest(frame + 4, len - 4, digest);
    const int n = snprintf(out, MFILE_HASH_LINE_MAX, "0\t%u\t%s\n", len - 4, digest);
    if (n > 0 && n < MFILE_HASH_LINE_MAX) return static_cast<uint32_t>(n);
    code = VERR_IO;
  } else {
    code = rec == fail && len == 8 ? mfile_fail_frame_code(fail) : VERR_IO;
    if (code >= 0) code = VERR_IO;
  }
  return static_cast<uint32_t>(snprintf(out, MFILE_HASH_LINE_MAX, "%d\n", code));
}

int libmfile_hash_list(libmfile_ctx_t *ctx, char *list) {
  mfile_item_t it;
  char line_out[MFILE_HASH_LINE_MAX];
  char *pos = list;
  for (char *line; (line = next_line(ctx, &pos)) != NULL;) {
    if (__atomic_load_n(&ctx->reply_closing, __ATOMIC_ACQUIRE)) break;
    uint32_t count = 0;
    if (!split_name_count(line, &count)) break;
    mfile_dir_t *d = NULL;
    int code = line_item(ctx, line, &it, &d);
    // One byte past the count tells a file that grew since it was listed.
    if (code == 0 && too_big(ctx, d, &it, count, 5)) code = os_verr_get(EFBIG);
    if (code != 0) {
      slots_drain(ctx);
      reply(ctx, "%d\n", code);
      continue;
    }
    // A plain file is read and digested on a worker; a name a write still
    // in flight changes waits for it.
    mfile_slot_t *s = NULL;
    if (ctx->pool != NULL && it.zz == 0) {
      if (slot_pending(ctx, d, &it)) slots_drain(ctx);
      s = slot_take(ctx, count + 5);
    }
    if (s != NULL) {
      s->cmd = MFILE_CMD_HASH_FILE_LIST;
      s->n = count;
      slot_set_item(s, d, &it);
      slot_post(ctx, s);
      continue;
    }
    slots_drain(ctx);
    libmfile_reply_put(ctx, line_out, mfile_hash_item(ctx, d, &it, count, ctx->buf, line_out));
  }
  list_end(ctx);
  return 0;
}
