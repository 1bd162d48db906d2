// The text log file of a log context, its pcap form, and flog_t.
#include "liblog/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "liblog/log_bsv_hook.h"
#include "liblog/log_imp.h"
#include "libpal/basic/verr.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_time.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vars.h"

namespace {

constexpr int kShareDenyWrite = 0x20;
// Record type of packed log records, should the record layer not say.
constexpr int kLogRecordType = 1;

void pcap_hook_tramp(int level_word, const void *data, int len, void *arg) {
  log_file_pcap_hook(level_word, data, len, static_cast<log_file_t *>(arg));
}

// Log records carry user names, paths and addresses: a file the log makes
// is for its owner alone. It is created here with mode 0600 before the
// stream opens it (the stream layer creates with the umask's mode). An
// existing file keeps its mode; it is never made more readable.
void create_private(const char *path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) close(fd);
}

FILE *fopen_private(const char *path, const char *mode) {
  create_private(path);
  return fopen(path, mode);
}

void close_stream(log_file_t *f) {
  if (f->stream != nullptr) kmclose(f->stream);
  f->stream = nullptr;
}

int reopen(log_file_t *f, const char *mode) {
  close_stream(f);
  create_private(f->path);
  f->stream = kmopen_share(f->path, mode, kShareDenyWrite);
  if (f->stream == nullptr) return -1;
  if (f->key[0] != '\0') kmfile_crypt_open(f->stream, "", f->key);
  return 0;
}

// The open log file still has a name (it was not deleted or rotated away).
// A stream without a descriptor of its own is asked of by its path.
bool still_linked(log_file_t *f) {
  const int fd = kmfileno(f->stream);
  struct stat st;
  if (fd <= 0 || fstat(fd, &st) != 0) return os_is_file(f->path) == 1;
  return st.st_nlink > 0;
}

bool ends_with(const char *s, const char *tail) {
  size_t n = strlen(s), t = strlen(tail);
  return n >= t && strcmp(s + n - t, tail) == 0;
}

bool write_record(VFILE *s, const char *head, size_t hlen, const char *body, size_t blen) {
  kmwrite(head, 1, hlen, s);
  if (blen > 0) kmwrite(body, 1, blen, s);
  kmflush(s);
  return kmerror(s) == 0;
}

// Keeps the newest keep bytes, from the first line start among them.
void cut_to_newest_half(log_file_t *f, int64_t size) {
  const int keep = f->max_size / 2;
  char *buf = static_cast<char *>(os_malloc((size_t)keep));
  if (buf == nullptr) {
    kmseeko(f->stream, 0, SEEK_END);
    return;
  }
  // The stream of mode "w" cannot be read back: the kept bytes are read
  // through a reader of their own.
  size_t got = 0;
  if (VFILE *r = kmopen_share(f->path, "r", 0x40); r != nullptr) {
    if (kmseeko(r, size - keep, SEEK_SET) == 0) got = kmread(buf, 1, (size_t)keep, r);
    kmclose(r);
  }
  if (got == 0) {
    os_free(buf);
    kmseeko(f->stream, 0, SEEK_END);
    return;
  }
  const char *nl = static_cast<const char *>(memchr(buf, '\n', got));
  const char *from = nl != nullptr ? nl + 1 : buf + 1;
  if (reopen(f, "w+") == 0) {
    size_t n = (size_t)(buf + got - from);
    if (n > 0) kmwrite(from, 1, n, f->stream);
    kmflush(f->stream);
    kmseeko(f->stream, 0, SEEK_END);
  }
  os_free(buf);
}

}  // namespace

void log_file_init(log_file_t *f) {
  memset(f, 0, sizeof *f);
  f->max_size = LOG_FILE_DEF_SIZE;
  f->type = LOG_FILE_TYPE_TEXT;
  f->mode[0] = 'w';
}

int log_file_close(log_file_t *f) {
  close_stream(f);
  if (f->pcap != nullptr) {
    const log2_bsv_ops_t *ops = log2_get_bsv_ops();
    if (ops != nullptr && ops->set_pcap_hook != nullptr) ops->set_pcap_hook(nullptr, nullptr);
    // Closed by the writer that opened it, even if another was plugged in since.
    f->pcap_ops->close(f->pcap);
  }
  f->pcap = nullptr;
  f->pcap_ops = nullptr;
  return 0;
}

int log_file_exit(log_file_t *f) { return log_file_close(f); }

int log_file_set_dir(log_file_t *f, const char *dir) {
  char buf[LOG_FILE_PATH_MAX];
  const char *d = dir != nullptr ? dir : "";
  if (d[0] != '\0' && d[0] != '/') {
    char exe[LOG_FILE_PATH_MAX];
    if (os_exe_get_dir(exe, sizeof exe) >= 0 && path_join(buf, sizeof buf, exe, d) != nullptr) d = buf;
  }
  str_safecopy(f->dir, sizeof f->dir, d);
  if (f->dir[0] != '\0' && os_mkdirs(f->dir) != 0) log2_dbg_printf("os_mkdirs %s failed\n", f->dir);
  return 0;
}

int log_file_open(log_file_t *f, const char *name) {
  PL_ASSERT_TXT(name != nullptr, "name!=NULL");
  log_file_close(f);
  f->path[0] = '\0';
  char expanded[LOG_FILE_PATH_MAX];
  str_expand_vars_buf(name, expanded, sizeof expanded);
  str_expand_vars_glob_buf(name, f->pattern, sizeof f->pattern);
  char composed[LOG_FILE_PATH_MAX * 2 + 2];
  if (expanded[0] == '/' || f->dir[0] == '\0')
    snprintf(composed, sizeof composed, "%s", expanded);
  else
    snprintf(composed, sizeof composed, "%s%c%s", f->dir, '/', expanded);
  char abs[LOG_FILE_PATH_MAX];
  if (path_get_absolute(composed, nullptr, abs, sizeof abs) == nullptr) {
    fprintf(stderr, "fopen [%s] failed: the log file's path does not resolve\n", composed);
    return -1;
  }
  log2_dbg_printf("log_file_path=[%s] buf=[%s]\n", abs, composed);
  f->type = ends_with(abs, ".pcap") ? LOG_FILE_TYPE_PCAP : LOG_FILE_TYPE_TEXT;
  if (f->type == LOG_FILE_TYPE_TEXT) {
    create_private(abs);
    f->stream = kmopen_share(abs, f->mode, kShareDenyWrite);
    if (f->stream == nullptr) {
      const int e = errno;
      // The program goes on without the file: a warning, not an error.
      fprintf(stderr, "warning: fopen [%s] failed: the log file cannot be written: %s (going on without it)\n", abs,
              strerror(e));
      return -1;
    }
  } else {
    const log2_bsv_ops_t *ops = log2_get_bsv_ops();
    const log2_pcap_ops_t *pops = log2_get_pcap_ops();
    const int type = ops != nullptr && ops->reg_log_type != nullptr ? ops->reg_log_type() : kLogRecordType;
    // Without the capture-file writer plugged in there is no file to log to.
    if (pops != nullptr) create_private(abs);
    f->pcap = pops != nullptr ? pops->open(abs, f->mode[0] == 'a' ? 1 : 0, type) : nullptr;
    if (f->pcap == nullptr) {
      fprintf(stderr, "bsvf_pcap_file %s err\n", abs);
      return -1;
    }
    f->pcap_ops = pops;
    if (ops != nullptr && ops->set_pcap_hook != nullptr) ops->set_pcap_hook(pcap_hook_tramp, f);
  }
  str_safecopy(f->path, sizeof f->path, abs);
  return 0;
}

int log_file_set_size(log_file_t *f, int size) {
  f->max_size = size < LOG_FILE_MIN_SIZE ? LOG_FILE_MIN_SIZE : size;
  return 0;
}

int log_file_set_max_num(log_file_t *f, int n) {
  if (n >= 2 && f->dir[0] != '\0') os_dir_clean_old(f->dir, f->pattern, (uint32_t)n);
  return 0;
}

int log_file_set_key(log_file_t *f, const char *key) {
  str_safecopy(f->key, sizeof f->key, key != nullptr ? key : "");
  if (f->stream == nullptr) return -1;
  return kmfile_crypt_open(f->stream, "", f->key);
}

int log_file_set_mode(log_file_t *f, const char *mode) {
  if (mode == nullptr || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) {
    fprintf(stderr, "mode %s err\n", mode ? mode : "(null)");
    return -1;
  }
  f->mode[0] = mode[0];
  f->mode[1] = '\0';
  return 0;
}

int log_file_write(log_file_t *f, int level, const char *tag, const char *body, int len) {
  if (f->path[0] == '\0' || f->type == LOG_FILE_TYPE_PCAP) return 0;
  // A vanished file is recreated; so is a stream dropped after failed writes,
  // which must never be written to or sought. Whether the file is still
  // there is asked of the open descriptor, not of the path: a daemon's
  // session threads act as users who may not search the log's directory,
  // and a failed reopen would drop the stream every thread shares.
  if (f->stream == nullptr || !still_linked(f)) {
    if (reopen(f, "a+") != 0) return -1;
  }
  char now[64];
  char tname[256];
  char head[8192];
  os_get_now_time_type(2, now, sizeof now);
  int hl = snprintf(head, sizeof head, "%s %-5s %d --- [%s] %s ", now, log2_level_2_prefix(level), os_getpid(),
                    os_thread_name_get(tname, sizeof tname), tag ? tag : "tag");
  size_t hlen = hl < 0 ? 0 : ((size_t)hl < sizeof head ? (size_t)hl : sizeof head - 1);
  size_t blen = body != nullptr && len > 0 ? (size_t)len : 0;
  if (!write_record(f->stream, head, hlen, body, blen)) {
    fprintf(stderr, "log_file_write: fwrite error\n");
    if (reopen(f, "a+") != 0) return -1;
    if (!write_record(f->stream, head, hlen, body, blen)) {
      close_stream(f);
      return -1;
    }
  }
  if (kmseeko(f->stream, 0, SEEK_END) != 0) return 0;
  int64_t size = kmtello(f->stream);
  if (size < f->max_size) return 0;
  cut_to_newest_half(f, size);
  return 0;
}

const char *log_file_get_name(log_file_t *f) { return f->path; }
int log_file_get_size(log_file_t *f) { return f->max_size; }
int log_file_get_fd(log_file_t *f) { return f->stream != nullptr ? kmfileno(f->stream) : -1; }

void log_file_pcap_hook(int level_word, const void *rec, int len, log_file_t *f) {
  (void)level_word;
  if (f == nullptr || f->pcap == nullptr) return;
  f->pcap_ops->write(f->pcap, rec, len, (unsigned)f->max_size);
}

// ---- flog_t ----------------------------------------------------------------------

namespace {

int flog_write_imp(flog_t *f, const void *data, size_t len) {
  if (f->fp == nullptr) return -1;
  fwrite(data, 1, len, f->fp);
  fflush(f->fp);
  if (ferror(f->fp)) {
    fclose(f->fp);
    f->fp = fopen_private(f->path, "a+");
    if (f->fp == nullptr) return -1;
    fwrite(data, 1, len, f->fp);
    fflush(f->fp);
    if (ferror(f->fp)) return -1;
  }
  if (f->max_size <= 0) return 0;
  if (fseeko(f->fp, 0, SEEK_END) != 0) return 0;
  off_t size = ftello(f->fp);
  if (size < f->max_size) return 0;
  const size_t keep = (size_t)f->max_size / 2;
  char *buf = static_cast<char *>(os_malloc(keep));
  if (buf == nullptr) return 0;
  fseeko(f->fp, size - (off_t)keep, SEEK_SET);
  size_t got = fread(buf, 1, keep, f->fp);
  if (got > 0) {
    const char *nl = static_cast<const char *>(memchr(buf, '\n', got));
    const char *from = nl != nullptr ? nl + 1 : buf + 1;
    fclose(f->fp);
    f->fp = fopen_private(f->path, "w+");
    if (f->fp != nullptr) {
      fwrite(from, 1, (size_t)(buf + got - from), f->fp);
      fflush(f->fp);
    }
  }
  os_free(buf);
  if (f->fp != nullptr) fseeko(f->fp, 0, SEEK_END);
  return 0;
}

}  // namespace

flog_t *flog_open(const char *path, const flog_param_t *p) {
  FILE *fp = path != nullptr ? fopen_private(path, "a+") : nullptr;
  if (fp == nullptr) {
    char err[256];
    LOGLIB_LOG(LOG2_DBG, "fopen %s error: %s\n", path ? path : "(null)", os_errno2str_r(errno, err, sizeof err));
    return nullptr;
  }
  flog_t *f = static_cast<flog_t *>(os_malloc0(sizeof(flog_t)));
  char *copy = os_strdup(path);
  pl_mutex_t *lock = mutex_malloc();
  if (f == nullptr || copy == nullptr || lock == nullptr) {
    os_free(f);
    os_free(copy);
    mutex_free(lock);
    fclose(fp);
    return nullptr;
  }
  f->fp = fp;
  f->path = copy;
  f->lock = lock;
  if (p != nullptr) {
    f->max_size = p->max_size;
    f->flags = p->flags;
  }
  return f;
}

int flog_write(flog_t *f, const void *data, int len) {
  if (f == nullptr) return -1;
  mutex_lock(f->lock);
  if ((f->flags & 1) && f->fp != nullptr) {
    char now[128];
    os_get_now_time_type(0, now, sizeof now);
    size_t n = strlen(now);
    now[n] = ' ';
    flog_write_imp(f, now, n + 1);
  }
  f->last = len > 0 ? flog_write_imp(f, data, (size_t)len) : (f->fp != nullptr ? 0 : -1);
  int r = f->last;
  mutex_unlock(f->lock);
  return r;
}

int flog_printf(flog_t *f, const char *fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  if (n > (int)sizeof buf - 1) n = (int)sizeof buf - 1;
  return flog_write(f, buf, n);
}

int flog_last_result(flog_t *f) { return f != nullptr ? f->last : -1; }

int flog_close(flog_t *f) {
  if (f == nullptr) return -1;
  if (f->fp != nullptr) fclose(f->fp);
  os_free(f->path);
  mutex_free(f->lock);
  os_free(f);
  return 0;
}
