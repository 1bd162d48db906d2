// Lines of the batch file-operation commands: the directory line, the file
// line and the write-reply line; and the header of the read-reply frame.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <charconv>

#include "librdir/field_check.h"
#include "librdir/rdir.h"
#include "librdir/rdir_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/rt/hash/pl_digest.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/path.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_scan.h"

namespace {

// Each line may carry the nanoseconds of mtime and atime after its last
// field; readers that know only the older fields ignore them.
constexpr char kDirKinds[] = "sxxxXXXuuxx";
constexpr char kWriteKinds[] = "ssxxxXXXuusxx";
constexpr int kDirFields = 9;
constexpr int kWriteFields = 11;
constexpr char kRetKinds[] = "ii";

int strict_line(char *buf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int strict_line(char *buf, int size, const char *fmt, ...) {
  if (buf == NULL || size <= 0) return -1;
  va_list ap;
  va_start(ap, fmt);
  const int n = str_vsprintf_s(buf, static_cast<unsigned>(size), fmt, ap);
  va_end(ap);
  // The strict formatter has emptied buf and logged when the line did not fit.
  return n >= 0 && n < size ? 0 : -1;
}

// Field count and numbers of a line before it is cut up; logs as the
// readers of the batch service do. want fields, or up to the two
// nanosecond fields more when ns is set (fields past want that are not
// numbers are ignored, as they always were); the count of fields to scan,
// or -1.
int line_ok(const char *line, const char *kinds, int want, bool ns = false) {
  int bad;
  const int n = rdir_check_fields(line, kinds, &bad);
  if (n < want || (!ns && n != want)) {
    RDIR_LOG(LOG2_ERR, "ret=%d error: ret!=%d", n, want);
    return -1;
  }
  if (bad >= want) return want;
  if (bad >= 0) {
    rdir_log_bad_field(line, bad);
    return -1;
  }
  return n;
}

// The nanosecond fields of a scanned line: a part of a second or more
// makes the line's times whole seconds.
void ns_check(os_file_lstat_t *st) {
  if (st->mtime_ns >= OS_NSEC_PER_SEC || st->atime_ns >= OS_NSEC_PER_SEC) st->mtime_ns = st->atime_ns = 0;
}

// schema, cut to its first fields words, into out.
const char *schema_of(const char *schema, int fields, char *out, size_t size) {
  size_t i = 0;
  for (int words = 0; schema[i] != '\0' && i + 1 < size; i++) {
    if (schema[i] == '|' && ++words == fields) break;
    out[i] = schema[i];
  }
  out[i] = '\0';
  return out;
}

// A part of a second as lines carry it: out of range goes as 0.
unsigned ns_of(uint32_t ns) { return ns < OS_NSEC_PER_SEC ? ns : 0u; }

uint32_t load_be32(const void *p) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void store_be32(void *p, uint32_t v) {
  unsigned char *b = static_cast<unsigned char *>(p);
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}

// Appends text to a line being formatted at *at, up to end; false when it
// does not fit.
bool put_text(char *&at, const char *end, const char *text) {
  const size_t n = strlen(text);
  if (static_cast<size_t>(end - at) < n) return false;
  memcpy(at, text, n);
  at += n;
  return true;
}

// Appends v in base (16 lower-case or 10, as %x / %u print it) and sep.
bool put_num(char *&at, const char *end, unsigned long long v, int base, char sep) {
  const std::to_chars_result r = std::to_chars(at, const_cast<char *>(end), v, base);
  if (r.ec != std::errc() || r.ptr == end) return false;
  at = r.ptr;
  *at++ = sep;
  return true;
}

}  // namespace

int libmfile_dir_sprintf(const char *name, const os_file_lstat_t *st, char *buf, int size) {
  if (st == NULL) return -1;
  return strict_line(buf, size, "%s\t%x\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u\t%x\t%x", name != NULL ? name : "",
                     st->type, st->mode, st->mode_alt, static_cast<unsigned long long>(st->ctime),
                     static_cast<unsigned long long>(st->mtime), static_cast<unsigned long long>(st->atime), st->uid,
                     st->gid, ns_of(st->mtime_ns), ns_of(st->atime_ns));
}

// The write line's fields before its data, and after it.
#define MFILE_WRITE_HEAD "%s\t%s\t%x\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u\t"
#define MFILE_WRITE_TAIL "\t%x\t%x"

int libmfile_write_sprintf(const char *name, const os_file_lstat_t *st, const char *data, char *buf, int size) {
  if (st == NULL) return -1;
  return strict_line(buf, size, MFILE_WRITE_HEAD "%s" MFILE_WRITE_TAIL, name != NULL ? name : "",
                     st->link != NULL ? st->link : "", st->type, st->mode, st->mode_alt,
                     static_cast<unsigned long long>(st->ctime), static_cast<unsigned long long>(st->mtime),
                     static_cast<unsigned long long>(st->atime), st->uid, st->gid, data != NULL ? data : "",
                     ns_of(st->mtime_ns), ns_of(st->atime_ns));
}

int libmfile_write_append(str_builder_t *sb, const char *name, const os_file_lstat_t *st, const void *data,
                          uint32_t n) {
  if (sb == NULL || st == NULL || (data == NULL && n != 0) || n >= UINT32_MAX / 4) return -1;
  const uint32_t was = sb->len;
  // The data is encoded where it stands in the line: no copy of its text.
  const uint32_t enc = PL_BASE64_ENCODE_LEN(n) - 1;
  char *at = NULL;
  if (str_builder_printf(sb, MFILE_WRITE_HEAD, name != NULL ? name : "", st->link != NULL ? st->link : "", st->type,
                         st->mode, st->mode_alt, static_cast<unsigned long long>(st->ctime),
                         static_cast<unsigned long long>(st->mtime), static_cast<unsigned long long>(st->atime),
                         st->uid, st->gid) > 0 &&
      (at = str_builder_extend(sb, enc)) != NULL &&
      (n == 0 || str_base64_encode(data, n, at, enc + 1) == static_cast<int>(enc)) &&
      str_builder_printf(sb, MFILE_WRITE_TAIL "\n", ns_of(st->mtime_ns), ns_of(st->atime_ns)) > 0)
    return 0;
  str_builder_del_tail(sb, sb->len - was);
  return -1;
}

uint64_t libmfile_write_esc_max(uint32_t name_len, uint32_t link_len, uint32_t n) {
  // Each name or link byte escapes to at most 4, each separator to 2; the
  // numbers and separators of the line take at most 2 * k_line_fields.
  constexpr uint64_t k_line_fields = 160;
  return 4ull * name_len + 4ull * link_len + PL_BASE64_ENCODE_LEN(n) + 2 * k_line_fields;
}

int libmfile_write_line_esc(char *out, uint32_t size, const char *name, const os_file_lstat_t *st, const void *data,
                            uint32_t n) {
  if (out == NULL || st == NULL || (data == NULL && n != 0) || n >= UINT32_MAX / 4) return -1;
  // The fields around the data are formatted and escaped here; the data's
  // Base64 needs no escape and is encoded where it goes.
  // The head as MFILE_WRITE_HEAD prints it, without the formatter: a
  // batch of small files makes one per file.
  char raw[2 * PL_PATH_SIZE + 256];
  char *w = raw;
  const char *const raw_end = raw + sizeof raw - 1;
  if (!put_text(w, raw_end, name != NULL ? name : "") || w == raw_end) return -1;
  *w++ = '\t';
  if (!put_text(w, raw_end, st->link != NULL ? st->link : "") || w == raw_end) return -1;
  *w++ = '\t';
  if (!put_num(w, raw_end, st->type, 16, '\t') || !put_num(w, raw_end, st->mode, 16, '\t') ||
      !put_num(w, raw_end, st->mode_alt, 16, '\t') ||
      !put_num(w, raw_end, static_cast<unsigned long long>(st->ctime), 16, '\t') ||
      !put_num(w, raw_end, static_cast<unsigned long long>(st->mtime), 16, '\t') ||
      !put_num(w, raw_end, static_cast<unsigned long long>(st->atime), 16, '\t') ||
      !put_num(w, raw_end, st->uid, 10, '\t') || !put_num(w, raw_end, st->gid, 10, '\t'))
    return -1;
  int len = static_cast<int>(w - raw);
  const int head = str_escape_tab_into(raw, len, out, size);
  if (head < 0) return -1;
  const uint32_t enc = PL_BASE64_ENCODE_LEN(n);
  if (size - static_cast<uint32_t>(head) < enc) return -1;
  const int b64 = n != 0 ? str_base64_encode(data, n, out + head, enc) : 0;
  if (b64 < 0) return -1;
  uint32_t at = static_cast<uint32_t>(head) + static_cast<uint32_t>(b64);
  w = raw;
  *w++ = '\t';
  if (!put_num(w, raw_end, ns_of(st->mtime_ns), 16, '\t') || !put_num(w, raw_end, ns_of(st->atime_ns), 16, '\n'))
    return -1;
  len = static_cast<int>(w - raw);
  const int tail = str_escape_tab_into(raw, len, out + at, size - at);
  if (tail < 0) return -1;
  at += static_cast<uint32_t>(tail);
  return at > INT32_MAX ? -1 : static_cast<int>(at);
}

int libmfile_dir_scanf(char *line, mfile_dir_line_t *out) {
  if (line == NULL || out == NULL) return -1;
  const int fields = line_ok(line, kDirKinds, kDirFields, true);
  if (fields < 0) return -1;
  memset(out, 0, sizeof *out);
  uint64_t ctime = 0, mtime = 0, atime = 0;
  char schema[64];
  const int ret = str_scanf_sep_val(line, "\t", 0,
                                    schema_of("str|x32|x32|x32|x64|x64|x64|u32|u32|x32|x32", fields, schema, sizeof schema),
                                    &out->name, &out->st.type, &out->st.mode, &out->st.mode_alt, &ctime, &mtime, &atime,
                                    &out->st.uid, &out->st.gid, &out->st.mtime_ns, &out->st.atime_ns);
  if (ret != fields) {
    RDIR_LOG(LOG2_ERR, "ret=%d error: ret!=9", ret);
    return -1;
  }
  ns_check(&out->st);
  out->st.link = NULL;
  out->st.ctime = static_cast<int64_t>(ctime);
  out->st.mtime = static_cast<int64_t>(mtime);
  out->st.atime = static_cast<int64_t>(atime);
  return 0;
}

int libmfile_write_scanf(char *line, mfile_write_line_t *out) {
  if (line == NULL || out == NULL) return -1;
  const int fields = line_ok(line, kWriteKinds, kWriteFields, true);
  if (fields < 0) return -1;
  memset(out, 0, sizeof *out);
  char *link = NULL;
  uint64_t ctime = 0, mtime = 0, atime = 0;
  char schema[64];
  const int ret = str_scanf_sep_val(
      line, "\t", 0, schema_of("str|str|x32|x32|x32|x64|x64|x64|u32|u32|str|x32|x32", fields, schema, sizeof schema),
      &out->name, &link, &out->st.type, &out->st.mode, &out->st.mode_alt, &ctime, &mtime, &atime,
                                    &out->st.uid, &out->st.gid, &out->data, &out->st.mtime_ns, &out->st.atime_ns);
  if (ret != fields) {
    RDIR_LOG(LOG2_ERR, "ret=%d error: ret!=11", ret);
    return -1;
  }
  ns_check(&out->st);
  out->st.link = link;
  out->st.ctime = static_cast<int64_t>(ctime);
  out->st.mtime = static_cast<int64_t>(mtime);
  out->st.atime = static_cast<int64_t>(atime);
  return 0;
}

int libmfile_write_get_info(char *text, int len, int *used, mfile_write_ret_t *out) {
  (void)len;
  if (text == NULL || out == NULL) return -1;
  char *nl = strchrnul(text, '\n');
  const int n = static_cast<int>(nl - text) + 1;
  *nl = '\0';
  if (used != NULL) *used = n;
  if (line_ok(text, kRetKinds, 2) < 0) return -1;
  const int ret = str_scanf_sep_val(text, "\t", 0, "int|int", &out->result, &out->code);
  if (ret != 2) {
    RDIR_LOG(LOG2_ERR, "ret=%d error: ret!=2", ret);
    return -1;
  }
  return 0;
}

int libmfile_read_set_data_len_err(void *header, uint32_t len, int type) {
  const uint32_t dlen = len;
  PL_CHK_ASSERT(dlen <= RDIR_MAX_MLEN, -1);
  if (header == NULL) return -1;
  uint32_t v = dlen;
  if (type == MFILE_FRAME_OPEN_ERR) v |= RDIR_FRAME_OPEN_FAILED;
  else if (type == MFILE_FRAME_READ_ERR) v |= RDIR_FRAME_READ_FAILED;
  store_be32(header, v);
  return 0;
}

int libmfile_read_get_data_len_err(char *buf, uint32_t avail, uint32_t *used, mfile_frame_t *out) {
  if (buf == NULL || out == NULL) return -1;
  memset(out, 0, sizeof *out);
  if (avail < 4) {
    RDIR_LOG(LOG2_ERR, "avail=%u error: short frame header", avail);
    return -1;
  }
  const uint32_t h = load_be32(buf);
  const uint32_t len = h & RDIR_MAX_MLEN;
  const bool open_failed = (h & RDIR_FRAME_OPEN_FAILED) != 0;
  const bool read_failed = (h & RDIR_FRAME_READ_FAILED) != 0;
  if (open_failed || read_failed) {
    if (len != 4 || avail < 8) {
      RDIR_LOG(LOG2_ERR, "header=%08x avail=%u error: invalid failure frame", h, avail);
      return -1;
    }
  } else if (len > avail - 4) {
    RDIR_LOG(LOG2_ERR, "len=%u avail=%u error: frame longer than data", len, avail);
    return -1;
  }
  char *data = NULL;
  if (!open_failed && !read_failed && len > 0) {
    data = static_cast<char *>(os_malloc(len + 1));
    if (data == NULL) {
      RDIR_LOG(LOG2_ERR, "len=%u error: no memory", len);
      return -1;
    }
    memcpy(data, buf + 4, len);
    data[len] = '\0';
  }
  store_be32(buf, len);
  out->open_failed = open_failed;
  out->read_failed = read_failed;
  out->len = len;
  if (open_failed || read_failed) {
    out->code = static_cast<int32_t>(load_be32(buf + 4));
    if (used != NULL) *used = 8;
  } else {
    out->data = data;
    if (used != NULL) *used = len + 4;
  }
  return 0;
}

void libmfile_data_digest(const void *data, uint32_t len, char *out) {
  uint8_t d[16];
  pl_xxh3_128(data, len, d);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xf];
  }
  out[32] = '\0';
}

int libmfile_hash_get_info(const char *text, uint32_t len, uint32_t *used, mfile_hash_ret_t *out) {
  if (text == NULL || out == NULL) return -1;
  memset(out, 0, sizeof *out);
  const uint32_t scan = len < MFILE_HASH_LINE_MAX ? len : MFILE_HASH_LINE_MAX;
  const char *nl = static_cast<const char *>(memchr(text, '\n', scan));
  if (nl == NULL) {
    if (len < MFILE_HASH_LINE_MAX) return 1;
    RDIR_LOG(LOG2_ERR, "hash reply line longer than %d bytes", MFILE_HASH_LINE_MAX);
    return -1;
  }
  const char *end = nl;
  const char *p = text;
  // The code: 0, or a negative status code.
  const char *tab = static_cast<const char *>(memchr(p, '\t', static_cast<size_t>(end - p)));
  const char *cend = tab != NULL ? tab : end;
  int32_t code = 0;
  const auto cr = std::from_chars(p, cend, code);
  if (cr.ec != std::errc() || cr.ptr != cend || code > 0 || (code == 0 && tab == NULL) || (code != 0 && tab != NULL) ||
      (p[0] == '-' && code == 0)) {
    RDIR_LOG(LOG2_ERR, "hash reply line [%.*s] error: bad code", static_cast<int>(end - text), text);
    return -1;
  }
  out->code = code;
  if (code == 0) {
    p = tab + 1;
    const char *tab2 = static_cast<const char *>(memchr(p, '\t', static_cast<size_t>(end - p)));
    uint64_t size = 0;
    const auto sr = tab2 != NULL ? std::from_chars(p, tab2, size) : std::from_chars_result{p, std::errc::invalid_argument};
    const char *dig = tab2 != NULL ? tab2 + 1 : end;
    bool hex = end - dig == 32;
    for (const char *q = dig; hex && q < end; q++) hex = (*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'f');
    if (sr.ec != std::errc() || sr.ptr != tab2 || p == tab2 || *p == '-' || *p == '+' || !hex) {
      RDIR_LOG(LOG2_ERR, "hash reply line [%.*s] error: bad size or digest", static_cast<int>(end - text), text);
      return -1;
    }
    out->size = size;
    memcpy(out->digest, dig, 32);
    out->digest[32] = '\0';
  }
  *used = static_cast<uint32_t>(nl - text) + 1;
  return 0;
}
