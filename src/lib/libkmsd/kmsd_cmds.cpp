// The named text commands: their argument texts, the replies they read back
// and the version gates they need.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "libkmsd/kmsd_handle.h"
#include "libkmsd/kmsd_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_escape.h"
#include "libpwd/libpwd.h"

// Turns C arguments into command texts, mostly tab-separated fields, and sends them through one of
// two ioctl calls: one carries a request alone, the other also brings back a reply. A typical call
// resolves its handle to a context, checks its arguments and in some cases the server version,
// then hands the text to a shared sender. The resulting status is stored as the context's last
// error and becomes 0 or -1; a handle that does not resolve gives -1 with nothing stored here.
// Field order and number base differ between commands and belong to each command's format, so they
// cannot be unified freely.
#define SD_TEXT_MAX 4096      // attribute texts
// A create text: a path travelling escaped twice and a link target of any
// length the file system takes (PATH_MAX bytes with its NUL), each byte of
// them escaped to at most four, fit with room to spare.
#define SD_CREATE_TEXT_MAX (64 * 1024)
#define SD_ESC_PATH_MAX 8192  // an escaped path of the set-attribute command
#define SD_SET_CONF_MAX 8182
#define SD_CONF_SIZE 4096

namespace {

// A part of a second as the attribute texts carry it; one out of range
// goes as whole seconds.
unsigned ns_field(uint32_t ns) { return ns < OS_NSEC_PER_SEC ? ns : 0u; }

// Hash flags a server older than 1.6.3 supports.
constexpr uint32_t kOldHashFlags = 0x3FF;

// Stores st even when it is KMSD_CLI_OK, so a successful command replaces the error left by an
// earlier one.
int done(kmsd_cli_ctx_t *c, int st) {
  kmsd_cli_set_last_error(c, st);
  return st == KMSD_CLI_OK ? 0 : -1;
}

// The command text, or false when it needs max bytes or more: a text cut
// short would name another path.
bool format(std::string *out, size_t max, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring pass uses up ap, so the writing pass needs its own copy of the arguments.
  va_copy(ap2, ap);
  const int n = vsnprintf(NULL, 0, fmt, ap);
  va_end(ap);
  // n leaves out the NUL, so with max 4096 a text of 4095 characters passes and one of 4096 is
  // refused. On refusal *out keeps its old content.
  bool ok = n >= 0 && (size_t)n < max;
  if (ok) {
    // One extra byte gives vsnprintf room for its NUL inside the string; the second resize drops
    // it again, so size() is the text length alone.
    out->resize((size_t)n + 1);
    vsnprintf(out->data(), (size_t)n + 1, fmt, ap2);
    out->resize((size_t)n);
  }
  va_end(ap2);
  return ok;
}

// Tab-escaped s (NULL as ""); false when memory is short or the escaped
// text needs max bytes or more.
bool escape(const char *s, size_t max, std::string *out) {
  char *e = str_escape_tab(s != NULL ? s : "");
  if (e == NULL) return false;
  const size_t n = strlen(e);
  const bool ok = n < max;
  if (ok) out->assign(e, n);
  os_free(e);
  return ok;
}

// The escaped form of a double-NUL list (its closing pair included) in a
// buffer sized for it: a list cut short would name another path. false
// when the list is longer than a create text carries.
bool escape_zz(const char *zz, std::string *out) {
  // n ends up as the offset of the closing NUL pair. For "a\0b\0\0" it stops at 3, since bytes 3
  // and 4 are both NUL; a NULL or empty list leaves it at 0.
  size_t n = 0;
  if (zz != NULL && zz[0] != '\0') {
    while (n < SD_CREATE_TEXT_MAX && !(zz[n] == '\0' && zz[n + 1] == '\0')) n++;
    if (n >= SD_CREATE_TEXT_MAX) return false;
  }
  // Each byte escapes to at most four characters.
  std::vector<char> buf(4 * (n + 2) + 1);
  str_escape_tab_zz_buf(zz, SD_CREATE_TEXT_MAX, buf.data(), (int)buf.size());
  out->assign(buf.data());
  return true;
}

// The length sent includes the terminating NUL, hence the + 1. Callers acting on the context
// rather than on an open file pass 0 as fd.
int file_cmd(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t code, const std::string &text) {
  return done(c, cli_file_ioctl(c, fd, code, text.c_str(), (int)text.size() + 1));
}

// ioctl2 whose reply is a text: at most cap - 1 bytes into out, always
// NUL-terminated (out NULL: the reply is not kept).
int text_ioctl2(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t code, const char *text, char *out, int cap) {
  if (out != NULL && cap <= 0) return done(c, KMSD_CLI_DATA_LEN);
  int n = 0;
  // One byte of cap is held back for the NUL written at out[n]; with cap 1 no reply bytes are
  // asked for and out becomes "".
  const int st = cli_ioctl2(c, fd, code, text, text != NULL ? -1 : 0, out, out != NULL ? cap - 1 : 0, &n);
  if (st == KMSD_CLI_OK && out != NULL) out[n] = '\0';
  return done(c, st);
}

// Sends the seconds of atime, mtime and ctime, then their nanoseconds in the same order, all in
// decimal. The attribute texts of sd_lstat_text differ: they begin the times with ctime and write
// them in hex. Nanoseconds go as given here, without ns_field.
int times_cmd(void *h, uint32_t code, const char *path, const os_file_times_t *t) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  if (t == NULL) return done(c, KMSD_CLI_DATA_LEN);
  std::string text;
  if (!format(&text, SD_TEXT_MAX, "%s\t%llu\t%llu\t%llu\t%u\t%u\t%u", path != NULL ? path : "",
              (unsigned long long)t->atime.sec, (unsigned long long)t->mtime.sec, (unsigned long long)t->ctime.sec,
              (unsigned)t->atime.nsec, (unsigned)t->mtime.nsec, (unsigned)t->ctime.nsec))
    return done(c, KMSD_CLI_DATA_LEN);
  return file_cmd(c, fd, code, text);
}

// The version gate comes before the text is built, so an older server gets no request. A NULL path
// travels as an empty first field.
int remove_cmd(void *h, uint32_t code, const char *path, int flags) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL || kmsd_cli_ver_gate(c, "1.7.8") != 0) return -1;
  std::string text;
  if (!format(&text, SD_TEXT_MAX, "%s\t%d", path != NULL ? path : "", flags)) return done(c, KMSD_CLI_DATA_LEN);
  return file_cmd(c, fd, code, text);
}

// The create text of 10040 and 10041 from an already escaped path field;
// with rdev, a device's numbers (hex) follow as an eleventh field.
int create_cmd(kmsd_cli_ctx_t *c, uint32_t code, const char *path_field, const os_file_lstat_t *st,
               const uint64_t *rdev = NULL) {
  // The path field is escaped in this function, so a single path is escaped once, while a list
  // that went through escape_zz is escaped a second time. The link target is escaped once.
  if (st == NULL) return done(c, KMSD_CLI_DATA_LEN);
  std::string path;
  std::string link;
  std::string text;
  if (!escape(path_field, SD_CREATE_TEXT_MAX, &path) || !escape(st->link, SD_CREATE_TEXT_MAX, &link) ||
      !format(&text, SD_CREATE_TEXT_MAX, "%s\t%s\t%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", path.c_str(), link.c_str(),
              (int)st->type, st->mode, st->mode_alt, (unsigned long long)st->ctime,
              (unsigned long long)st->mtime, (unsigned long long)st->atime, st->uid, st->gid))
    return done(c, KMSD_CLI_DATA_LEN);
  // Added after the length check, so the final text may pass SD_CREATE_TEXT_MAX by a few bytes.
  // Each value has at most eight hex digits, so the two fields and the NUL need 19 of the 24
  // bytes.
  if (c->times_ns) {
    char ns[24];
    snprintf(ns, sizeof(ns), "\t%x\t%x", ns_field(st->mtime_ns), ns_field(st->atime_ns));
    text += ns;
  }
  // The device number goes last, after the two nanosecond fields when c->times_ns is set, so its
  // position depends on that flag. Sixteen hex digits, a tab and the NUL take 18 bytes.
  if (rdev != NULL) {
    char dev[24];
    snprintf(dev, sizeof(dev), "\t%llx", (unsigned long long)*rdev);
    text += dev;
  }
  return file_cmd(c, 0, code, text);
}

// Value of key in "key=value" lines, or NULL; *len its length.
const char *conf_value(const std::string &text, const char *key, size_t *len) {
  const size_t klen = strlen(key);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    size_t vend = end;
    // Leaves the carriage return of a CRLF line out of the value.
    if (vend > at && text[vend - 1] == '\r') vend--;
    // The length test comes first so that text[at + klen] lies within the line. For "user=bob\r\n"
    // and key "user", vend - at is 8 and *len becomes 8 - 4 - 1 = 3. An empty value such as
    // "user=" still counts as found, with length 0.
    if (vend - at > klen && text.compare(at, klen, key) == 0 && text[at + klen] == '=') {
      *len = vend - at - klen - 1;
      return text.data() + at + klen + 1;
    }
    at = end + 1;
  }
  return NULL;
}

}  // namespace

// Writes eight fields, or ten when c->times_ns is set, and returns the length without the NUL, or
// -1 when the text does not fit. cap must be positive, since it is cast to size_t, and neither c
// nor st is checked for NULL here.
int sd_lstat_text(const kmsd_cli_ctx_t *c, const os_file_lstat_t *st, char *out, int cap) {
  const int n = c->times_ns ? snprintf(out, (size_t)cap, "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u\t%x\t%x", (int)st->type,
                                       st->mode, st->mode_alt, (unsigned long long)st->ctime,
                                       (unsigned long long)st->mtime, (unsigned long long)st->atime, st->uid, st->gid,
                                       ns_field(st->mtime_ns), ns_field(st->atime_ns))
                            : snprintf(out, (size_t)cap, "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", (int)st->type,
                                       st->mode, st->mode_alt, (unsigned long long)st->ctime,
                                       (unsigned long long)st->mtime, (unsigned long long)st->atime, st->uid, st->gid);
  return n < 0 || n >= cap ? -1 : n;
}

int kmsd_cli_utime(void *h, const char *path, const os_file_times_t *t) {
  return times_cmd(h, KMSD_IOCTL_UTIME, path, t);
}

int kmsd_cli_lutime(void *h, const char *path, const os_file_times_t *t) {
  return times_cmd(h, KMSD_IOCTL_LUTIME, path, t);
}

int kmsd_cli_rmdir2(void *h, const char *path, int flags) { return remove_cmd(h, KMSD_IOCTL_RMDIR2, path, flags); }

int kmsd_cli_remove2(void *h, const char *path, int flags) { return remove_cmd(h, KMSD_IOCTL_REMOVE2, path, flags); }

int kmsd_cli_removexattr(void *h, const char *path, const char *name) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  std::string p, n;
  if (name == NULL || name[0] == '\0' || !escape(path, SD_ESC_PATH_MAX, &p) || !escape(name, SD_TEXT_MAX, &n))
    return done(c, KMSD_CLI_DATA_LEN);
  // Tabs inside the path and the name are already escaped, so the bare tab between them marks the
  // field border without doubt.
  return file_cmd(c, fd, KMSD_IOCTL_REMOVEXATTR, p + "\t" + n);
}

int kmsd_cli_set_lstat_path(void *h, const char *path, const os_file_lstat_t *st) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  char attrs[SD_TEXT_MAX];
  std::string esc;
  std::string text;
  // The limit cannot be reached once both parts have passed their own: 8191 characters of path, a
  // tab and 4095 of attributes make 12287, below 12288.
  if (st == NULL || sd_lstat_text(c, st, attrs, sizeof(attrs)) < 0 || !escape(path, SD_ESC_PATH_MAX, &esc) ||
      !format(&text, SD_ESC_PATH_MAX + SD_TEXT_MAX, "%s\t%s", esc.c_str(), attrs))
    return done(c, KMSD_CLI_DATA_LEN);
  return file_cmd(c, fd, KMSD_IOCTL_SET_LSTAT_PATH, text);
}

int kmsd_cli_set_lstat(void *h, const os_file_lstat_t *st) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  char attrs[SD_TEXT_MAX];
  if (st == NULL || sd_lstat_text(c, st, attrs, sizeof(attrs)) < 0) return done(c, KMSD_CLI_DATA_LEN);
  return file_cmd(c, fd, KMSD_IOCTL_SET_LSTAT, attrs);
}

int kmsd_cli_create_file_or_dir(kmsd_cli_ctx_t *c, const char *path, const os_file_lstat_t *st) {
  // The handle must resolve to c itself; one that resolves to another context, or to none, is
  // refused with no last error set here.
  if (c == NULL || cli_get_ctx(c, NULL) != c) return -1;
  return create_cmd(c, KMSD_IOCTL_CREATE, path, st);
}

// An empty list returns KMSD_CLI_EMPTY_PATH directly, before st is looked at and without touching
// the last error, so callers have a third outcome besides 0 and -1. The list is escaped because
// its inner NULs would otherwise end the C string at the first path.
int kmsd_cli_create_file_or_dir_zz(kmsd_cli_ctx_t *c, const char *paths, const os_file_lstat_t *st) {
  if (c == NULL || cli_get_ctx(c, NULL) != c) return -1;
  std::string list;
  if (!escape_zz(paths, &list)) return done(c, KMSD_CLI_DATA_LEN);
  // The escaped form of an empty list: nothing to create.
  if (list == "\\0\\0") return KMSD_CLI_EMPTY_PATH;
  return create_cmd(c, KMSD_IOCTL_CREATE_ZZ, list.c_str(), st);
}

// Uses the same command code as the plain list create; the extra trailing field is what sets a
// device request apart.
int kmsd_cli_create_device_zz(kmsd_cli_ctx_t *c, const char *paths, const os_file_lstat_t *st, uint64_t rdev) {
  if (c == NULL || cli_get_ctx(c, NULL) != c) return -1;
  std::string list;
  if (!escape_zz(paths, &list)) return done(c, KMSD_CLI_DATA_LEN);
  if (list == "\\0\\0") return KMSD_CLI_EMPTY_PATH;
  return create_cmd(c, KMSD_IOCTL_CREATE_ZZ, list.c_str(), st, &rdev);
}

int kmsd_cli_mkdirs(void *h, const char *path) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  return done(c, cli_file_ioctl(c, fd, KMSD_IOCTL_MKDIRS, path != NULL ? path : "", -1));
}

int kmsd_cli_dir_access(void *h, const char *path) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  std::string p;
  if (!escape(path, SD_ESC_PATH_MAX, &p)) return done(c, KMSD_CLI_DATA_LEN);
  return file_cmd(c, fd, KMSD_IOCTL_DIR_ACCESS, p);
}

int kmsd_cli_drop_inherited_acls(kmsd_cli_ctx_t *c, int on) {
  if (c == NULL || cli_get_ctx(c, NULL) != c) return -1;
  return file_cmd(c, 0, KMSD_IOCTL_DROP_INHERITED_ACLS, on ? "1" : "0");
}

int kmsd_cli_get_conf(kmsd_cli_ctx_t *c, char *buf, int cap) {
  if (c == NULL || cli_get_ctx(c, NULL) != c) return -1;
  if (buf == NULL) return done(c, KMSD_CLI_DATA_LEN);
  return text_ioctl2(c, 0, KMSD_IOCTL2_GET_CONF, NULL, buf, cap);
}

int kmsd_cli_set_conf(kmsd_cli_ctx_t *c, const char *text) {
  if (c == NULL || cli_get_ctx(c, NULL) != c) return -1;
  const std::string in = text != NULL ? text : "";
  if (in.size() > SD_SET_CONF_MAX) return done(c, KMSD_CLI_DATA_LEN);
  size_t ulen = 0;
  size_t plen = 0;
  // Encryption applies when both keys are present, even with empty values. A text with just one of
  // them is sent as it stands.
  const bool secret = conf_value(in, "user", &ulen) != NULL && conf_value(in, "passwd", &plen) != NULL;
  if (!secret) return done(c, cli_ioctl2(c, 0, KMSD_IOCTL2_SET_CONF, in.c_str(), -1, NULL, 0, NULL));
  // Both values travel encrypted under the login key.
  std::string out;
  size_t at = 0;
  // Rebuilds the text line by line, keeping order, blank lines and line endings. A final newline
  // puts at equal to in.size(), which ends the loop without adding an empty line.
  while (at < in.size()) {
    size_t end = in.find('\n', at);
    const bool last = end == std::string::npos;
    if (last) end = in.size();
    std::string line = in.substr(at, end - at);
    const size_t eq = line.find('=');
    // A line without '=' gets an empty key and is copied unchanged, so eq + 1 below is used just
    // where '=' was found. Repeated user or passwd lines are each encrypted.
    const std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
    if (key == "user" || key == "passwd") {
      std::string value = line.substr(eq + 1);
      // The carriage return is taken off before encoding, or it would become part of the encrypted
      // value, and is put back after it.
      const bool cr = !value.empty() && value.back() == '\r';
      if (cr) value.pop_back();
      char enc[4096];
      const int rc = libpwd_encode(value.c_str(), c->lkey, enc, (int)sizeof(enc));
      libpwd_wipe(value.data(), value.size());
      if (rc != 0) {
        libpwd_wipe(line.data(), line.size());
        return done(c, KMSD_CLI_DATA_LEN);
      }
      // Wiped before the assignment, which may release the old buffer with the plain value still
      // in it.
      libpwd_wipe(line.data(), line.size());
      line = key + "=" + enc + (cr ? "\r" : "");
    }
    out += line;
    if (!last) out += '\n';
    at = end + 1;
  }
  const int ret = done(c, cli_ioctl2(c, 0, KMSD_IOCTL2_SET_CONF, out.c_str(), -1, NULL, 0, NULL));
  libpwd_wipe(out.data(), out.size());
  return ret;
}

int kmsd_cli_allow_set_readonly(kmsd_cli_ctx_t *c, int *out) {
  // Cleared first, so that a failure or a server older than 1.6.1 leaves a plain 0 in *out.
  if (out != NULL) *out = 0;
  if (c == NULL || cli_get_ctx(c, NULL) != c || out == NULL) return -1;
  if (!kmsd_cli_ver_ge(c, "1.6.1")) return 0;
  char *conf = (char *)os_malloc(SD_CONF_SIZE);
  if (conf == NULL) return done(c, KMSD_CLI_MEMORY);
  int ret = text_ioctl2(c, 0, KMSD_IOCTL2_GET_CONF, NULL, conf, SD_CONF_SIZE);
  if (ret == 0) {
    size_t n = 0;
    const std::string text(conf);
    // A missing key or exactly "0" gives 0; any other value gives 1, including an empty one or
    // "00". The length test is needed because v runs on into the lines after it.
    const char *v = conf_value(text, "allow_set_readonly", &n);
    *out = v != NULL && !(n == 1 && v[0] == '0');
  }
  os_free(conf);
  return ret;
}

int kmsd_cli_get_id_by_name(kmsd_cli_ctx_t *c, const char *kind, const char *name, char *buf, int cap) {
  if (c == NULL || cli_get_ctx(c, NULL) != c) return -1;
  std::string text;
  if (buf == NULL || !format(&text, SD_TEXT_MAX, "%s\t%s", kind != NULL ? kind : "", name != NULL ? name : ""))
    return done(c, KMSD_CLI_DATA_LEN);
  return text_ioctl2(c, 0, KMSD_IOCTL2_GET_ID_BY_NAME, text.c_str(), buf, cap);
}

// The handle number goes both as the call's fd and, in hex, as the first field. The 1 MiB limit
// leaves room for a long state, whose NULL form is an empty last field.
int kmsd_cli_hash_init(kmsd_cli_file_t *f, uint32_t flags, uint32_t block_size, uint32_t threaded,
                       const char *state) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  std::string text;
  if (!format(&text, 1u << 20, "%llx\t%u\t%u\t%u\t%s", (unsigned long long)fd, flags, block_size, threaded,
              state != NULL ? state : ""))
    return done(c, KMSD_CLI_DATA_LEN);
  return text_ioctl2(c, fd, KMSD_IOCTL2_HASH_INIT, text.c_str(), NULL, 0);
}

int kmsd_cli_hash_cal(kmsd_cli_file_t *f, int64_t off, uint32_t len, char *out, int cap) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  // The longest offset has 20 characters and the longest length 10; with the tab and the NUL that
  // is 32 of 48 bytes.
  char text[48];
  snprintf(text, sizeof(text), "%lld\t%u", (long long)off, len);
  return text_ioctl2(c, fd, KMSD_IOCTL2_HASH_CAL, text, out, cap);
}

int kmsd_cli_hash_get(kmsd_cli_file_t *f, uint32_t flag, char *out, int cap) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  char text[16];
  snprintf(text, sizeof(text), "%u", flag);
  return text_ioctl2(c, fd, KMSD_IOCTL2_HASH_GET, text, out, cap);
}

// Unlike kmsd_cli_hash_init, flags and threaded are signed, so -1 is sent as "-1" and not as
// 4294967295.
int kmsd_cli_bcount_init(kmsd_cli_file_t *f, int flags, uint32_t block_size, int threaded, const char *state) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL || kmsd_cli_ver_gate(c, "1.6.2") != 0) return -1;
  std::string text;
  if (!format(&text, 1u << 20, "%llx\t%d\t%u\t%d\t%s", (unsigned long long)fd, flags, block_size, threaded,
              state != NULL ? state : ""))
    return done(c, KMSD_CLI_DATA_LEN);
  return text_ioctl2(c, fd, KMSD_IOCTL2_BCOUNT_INIT, text.c_str(), NULL, 0);
}

int kmsd_cli_bcount_cal(kmsd_cli_file_t *f, int64_t off, uint32_t len, char *out, int cap) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  char text[48];
  snprintf(text, sizeof(text), "%lld\t%u", (long long)off, len);
  return text_ioctl2(c, fd, KMSD_IOCTL2_BCOUNT_CAL, text, out, cap);
}

// On failure *flags keeps its old value. Servers older than 1.6.3 are not asked and get the fixed
// set.
int kmsd_cli_hash_flags(kmsd_cli_ctx_t *c, uint32_t *flags) {
  if (c == NULL || cli_get_ctx(c, NULL) != c || flags == NULL) return -1;
  if (!kmsd_cli_ver_ge(c, "1.6.3")) {
    *flags = kOldHashFlags;
    return 0;
  }
  char text[32];
  // The reply is read as hex, with or without a 0x prefix: "3ff" gives 1023, and a reply that does
  // not start with a number gives 0.
  if (text_ioctl2(c, 0, KMSD_IOCTL2_HASH_FLAGS, NULL, text, (int)sizeof(text)) != 0) return -1;
  *flags = (uint32_t)strtoul(text, NULL, 16);
  return 0;
}

int kmsd_cli_vss_mount(kmsd_cli_ctx_t *c, const char *text, char *out, int cap) {
  if (c == NULL || cli_get_ctx(c, NULL) != c || kmsd_cli_ver_gate(c, "1.6.7") != 0) return -1;
  // NULL is turned into "" so that the request carries an empty text instead of no text.
  return text_ioctl2(c, 0, KMSD_IOCTL2_VSS_MOUNT, text != NULL ? text : "", out, cap);
}

int kmsd_cli_hash_get2(kmsd_cli_file_t *f, char *out, int cap) {
  // With no buffer the call succeeds at once, before f or the server version is checked.
  if (out == NULL) return 0;
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL || kmsd_cli_ver_gate(c, "1.6.8") != 0) return -1;
  return text_ioctl2(c, fd, KMSD_IOCTL2_HASH_GET2, NULL, out, cap);
}

namespace {

// Carries binary data both ways, so the whole of cap is offered for the reply and no NUL is added.
// Returns the reply length, which may be 0, or -1 on failure. A NULL req is accepted when req_len
// is 0.
int batch(void *h, uint32_t code, const void *req, int req_len, void *out, int cap) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  if (req_len < 0 || (req_len > 0 && req == NULL) || cap < 0) return done(c, KMSD_CLI_DATA_LEN);
  int n = 0;
  if (done(c, cli_ioctl2(c, fd, code, req, req_len, out, cap, &n)) != 0) return -1;
  return n;
}

}  // namespace

int kmsd_cli_cpread(void *h, const void *req, int req_len, void *out, int cap) {
  return batch(h, KMSD_IOCTL2_CPREAD, req, req_len, out, cap);
}

int kmsd_cli_cpwrite(void *h, const void *req, int req_len, void *out, int cap) {
  return batch(h, KMSD_IOCTL2_CPWRITE, req, req_len, out, cap);
}
