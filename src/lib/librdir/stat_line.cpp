// The 16-field stat line: writer from a directory entry, reader into a stat
// array with the drop test of Windows targets, hard-link detection and
// attribute items.
#include <string.h>

#include "librdir/field_check.h"
#include "librdir/rdir.h"
#include "librdir/rdir_log.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_scan.h"

namespace {

// Names, first-link paths and attribute item names are built in buffers of
// this size; a longer one makes the line malformed.
constexpr uint32_t kNameMax = 8192;

constexpr char kStatSchema[] = "str|str|x32|x32|x32|u64|x64|x64|x64|u32|u32|u64|x64|x64|x64|estr|x32|x32";
constexpr char kStatKinds[] = "ssxxxUXXXuuUXXXsxx";
constexpr int kStatFields = STAT_LINE_FIELDS;
static_assert(sizeof kStatKinds - 1 == STAT_LINE_FIELDS_NS, "one kind per field");
// Name, kind, value size and, from peers that send it, the value digest.
constexpr char kAttrKinds[] = "ssUX";
constexpr char kZzEnd[] = "\\0\\0";
constexpr char kZzSep[] = "\\0";

// Appends the tab escape of s to out (holding len characters). false when it
// does not fit (out is then emptied by the strict append).
bool append_escaped(char *out, uint32_t size, uint32_t *len, const char *s) {
  const int n = str_escape_tab_imp(s, static_cast<int>(strlen(s)), out + *len, static_cast<int>(size - *len));
  if (n < 0) {
    out[0] = '\0';
    return false;
  }
  *len += static_cast<uint32_t>(n);
  return true;
}

bool append_raw(char *out, uint32_t size, uint32_t *len, const char *s) {
  const size_t n = strlen(s);
  if (*len + n + 1 > size) {
    out[0] = '\0';
    return false;
  }
  memcpy(out + *len, s, n + 1);
  *len += static_cast<uint32_t>(n);
  return true;
}

// One attribute line "name\tkind\tsize[\tdigest]" of an entry: the item of
// that attribute, added before the entry's own. A malformed attribute line
// is logged and left out; the entry itself stays. false (logged) for a line
// the entry's listing is refused for: of a kind no side writes, or naming
// a value larger than a file system holds (a peer's size is what the
// engine later reads and makes room for).
bool add_attr_item(char *aline, const mstat_item_t *entry, const char *ename, mstat_t *m) {
  int bad;
  const int n = rdir_check_fields(aline, kAttrKinds, &bad);
  if (n < 3 || bad >= 0) {
    RDIR_LOG(LOG2_ERR, "[%s] attr=[%.160s] ret=%d error: invalid attribute line", ename, aline, n);
    return true;
  }
  char *aname = NULL;
  char *kind = NULL;
  uint64_t vsize = 0;
  uint64_t digest = 0;
  if (str_scanf_sep_val(aline, "\t", 0, "str|str|u64|x64", &aname, &kind, &vsize, &digest) != n) return true;
  if (strcmp(kind, "S") != 0 && strcmp(kind, "A") != 0 && strcmp(kind, "X") != 0) {
    RDIR_LOG(LOG2_ERR, "[%s] attr=[%.160s] kind=[%.16s] error: unknown attribute kind", ename, aname, kind);
    return false;
  }
  if (vsize > RDIR_ATTR_VALUE_MAX) {
    RDIR_LOG(LOG2_ERR, "[%s] attr=[%.160s] size=%llu error: attribute value larger than %u bytes", ename, aname,
             static_cast<unsigned long long>(vsize), RDIR_ATTR_VALUE_MAX);
    return false;
  }
  // Kind and attribute name come decoded from the attribute list; they are
  // escaped again so that the zz name decodes to exactly these bytes.
  char name[kNameMax];
  uint32_t len = 0;
  if (!append_raw(name, sizeof name, &len, ename) || !append_raw(name, sizeof name, &len, kZzSep) ||
      !append_escaped(name, sizeof name, &len, kind) || !append_raw(name, sizeof name, &len, kZzSep) ||
      !append_escaped(name, sizeof name, &len, aname) || !append_raw(name, sizeof name, &len, kZzEnd)) {
    RDIR_LOG(LOG2_ERR, "[%s] attr=[%.160s] error: name too long", ename, aname);
    return true;
  }
  mstat_item_t it = *entry;
  it.name = name;
  it.link = NULL;
  it.size = vsize;
  it.digest = digest;
  if ((entry->type & 0xffu) == OS_FILE_TYPE_DIR) it.type = OS_FILE_TYPE_REG;
  mstat_cp_alloc(m, &it);
  return true;
}

bool add_attr_items(char *attrs, const mstat_item_t *entry, const char *ename, mstat_t *m) {
  for (char *p = attrs; *p != '\0';) {
    char *nl = strchrnul(p, '\n');
    char *next = *nl != '\0' ? nl + 1 : nl;
    *nl = '\0';
    if (p != nl && !add_attr_item(p, entry, ename, m)) return false;
    p = next;
  }
  return true;
}

// The first-link path of a regular file met for the first time: the listed
// directory, escaped like the name (it comes raw, and a directory named
// "..\0X\0user.k" must not decode into an attribute of ".."), joined with
// the escaped name, as an escaped zz path.
void remember_first_link(const stat_drop_ctx_t *ctx, const hardlink_key_t *key, const char *ename) {
  char edir[kNameMax];
  char path[kNameMax];
  const char *dir = ctx->dir != NULL ? ctx->dir : "";
  path[0] = '\0';
  if (str_escape_tab_imp(dir, static_cast<int>(strlen(dir)), edir, sizeof edir) >= 0)
    path_build_child(path, sizeof path, edir, ename);
  if (path[0] == '\0' || str_safecat(path, sizeof path, kZzEnd) != 0) {
    RDIR_LOG(LOG2_ERR, "dir=[%.256s] name=[%.256s] error: first-link path too long", ctx->dir, ename);
    return;
  }
  hardlink_tab_add(ctx->tab, key, path);
}

// Adds a listed entry: it holds the entry's fields (link: its escaped
// target or NULL), ename its escaped name, attrs its attribute summary (cut
// up in place) or NULL. Both the text and the binary reader end here, so an
// entry is checked, dropped, marked as a hard link and given its attribute
// items the same way whatever form it came in. 0, or -1 for a name that
// must be refused.
int add_listed(mstat_item_t &it, const char *ename, char *attrs, const stat_drop_ctx_t *ctx, mstat_t *m) {
  const size_t nlen = strlen(ename);
  if (nlen + sizeof kZzEnd > kNameMax) {
    RDIR_LOG(LOG2_ERR, "[%.160s] len=%u error: name too long", ename, static_cast<unsigned>(nlen));
    return -1;
  }
  // A peer's name is joined to local directories by the engine: one that
  // names the directory itself, its parent or a deeper path is refused.
  if (!rdir_name_is_safe(ename, 0)) {
    RDIR_LOG(LOG2_ERR, "name=[%.160s] error: invalid entry name", ename);
    return -1;
  }
  // No file system holds a longer name: a peer that lists one is broken.
  uint32_t dlen = 0;
  char decoded[kNameMax];
  str_unescape_tab_buf(ename, decoded, sizeof decoded, &dlen);  // dlen counts the NUL
  if (dlen > RDIR_NAME_MAX + 1) {
    RDIR_LOG(LOG2_ERR, "[%.160s] len=%u error: name longer than %u bytes", ename, dlen - 1, RDIR_NAME_MAX);
    return -1;
  }
  if (libdir_stat_is_drop(ctx, ename, it.type, it.mode)) return 0;

  if (ctx != NULL && ctx->hardlinks && it.nlink != 0 && (it.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_REG) {
    const hardlink_key_t key = {it.dev, it.ino, it.file_id, 0};
    const char *first = hardlink_tab_find(ctx->tab, &key);
    if (first != NULL) {
      it.flags |= MSTAT_ITEM_HARDLINK;
      it.size = 0;
      it.link = const_cast<char *>(first);
    } else {
      remember_first_link(ctx, &key, ename);
    }
  }

  const bool link_alt = (it.type & OS_FILE_FLAG_MODE_ALT) && (it.type & (OS_FILE_FLAG_LINK | OS_FILE_FLAG_JUNCTION));
  if (attrs != NULL && attrs[0] != '\0' && !(it.flags & MSTAT_ITEM_HARDLINK) && !link_alt &&
      !add_attr_items(attrs, &it, ename, m))
    return -1;

  char name[kNameMax];
  memcpy(name, ename, nlen);
  memcpy(name + nlen, kZzEnd, sizeof kZzEnd);
  it.name = name;
  // An entry left out of the listing would be taken as absent: not copied,
  // or a destination entry not compared.
  if (mstat_cp_alloc(m, &it) == NULL) {
    RDIR_LOG(LOG2_ERR, "[%.160s] error: no memory to hold the entry in its directory's listing", ename);
    return -1;
  }
  return 0;
}

int read_stat_line(char *line, const stat_drop_ctx_t *ctx, mstat_t *m) {
  int bad;
  // Sixteen fields, or more with the nanosecond fields. Fields past the
  // sixteenth that are not those (another writer's) are ignored, as they
  // always were: the line then reads as whole seconds.
  int fields = rdir_check_fields(line, kStatKinds, &bad);
  if (fields < kStatFields) {
    RDIR_LOG(LOG2_ERR, "ret=%d error: ret!=16", fields);
    return -1;
  }
  if (bad >= kStatFields) {
    fields = kStatFields;
  } else if (bad >= 0) {
    rdir_log_bad_field(line, bad);
    return -1;
  }
  mstat_item_t it = {};
  char *ename = NULL;
  char *link = NULL;
  char *attrs = NULL;
  uint64_t ctime = 0, mtime = 0, atime = 0;
  // The schema's words past the line's fields are not used.
  char schema[sizeof kStatSchema];
  memcpy(schema, kStatSchema, sizeof kStatSchema);
  if (fields == kStatFields) schema[sizeof kStatSchema - 1 - 8] = '\0';  // "|x32|x32" cut off
  const int ret = str_scanf_sep_val(line, "\t", 0, schema, &ename, &link, &it.type, &it.mode, &it.mode_alt, &it.size,
                                    &ctime, &mtime, &atime, &it.uid, &it.gid, &it.nlink, &it.file_id, &it.ino, &it.dev,
                                    &attrs, &it.mtime_ns, &it.atime_ns);
  if (ret != fields) {
    RDIR_LOG(LOG2_ERR, "ret=%d error: ret!=16", ret);
    return -1;
  }
  if (it.mtime_ns >= OS_NSEC_PER_SEC || it.atime_ns >= OS_NSEC_PER_SEC) it.mtime_ns = it.atime_ns = 0;
  it.ctime = static_cast<int64_t>(ctime);
  it.mtime = static_cast<int64_t>(mtime);
  it.atime = static_cast<int64_t>(atime);
  it.link = link;
  return add_listed(it, ename, attrs, ctx, m);
}

// Numbers of a binary stat record: LEB128, signed ones zigzag-coded first,
// so that the small values of a listing take a byte or a few.
char *put_varint(char *o, uint64_t v) {
  while (v >= 0x80) {
    *o++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *o++ = static_cast<char>(v);
  return o;
}

char *put_zigzag(char *o, int64_t v) {
  return put_varint(o, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

// Reads one number at *p before end; false when it runs past end or over
// 64 bits.
bool get_varint(const char **p, const char *end, uint64_t *out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*p >= end) return false;
    const uint8_t b = static_cast<uint8_t>(*(*p)++);
    if (shift == 63 && b > 1) return false;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}

bool get_u32(const char **p, const char *end, uint32_t *out) {
  uint64_t v;
  if (!get_varint(p, end, &v) || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool get_zigzag(const char **p, const char *end, int64_t *out) {
  uint64_t v;
  if (!get_varint(p, end, &v)) return false;
  *out = static_cast<int64_t>((v >> 1) ^ (0 - (v & 1)));
  return true;
}

// The head of a record: the tag and seventeen numbers of at most ten bytes.
constexpr size_t kRecHeadMax = 1 + 17 * 10;

// The nanoseconds of a time as a line carries them: an entry from a peer
// with a part out of range goes as whole seconds, never as a line no
// reader takes.
uint32_t ns_part(const os_timespec_t &t) {
  return t.nsec >= 0 && static_cast<uint32_t>(t.nsec) < OS_NSEC_PER_SEC ? static_cast<uint32_t>(t.nsec) : 0;
}

}  // namespace

uint32_t stat_mode_alt(uint32_t type) {
  if (!(type & OS_FILE_FLAG_MODE_ALT)) return 0x80;
  return (type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR ? 0755 : 0644;
}

namespace {

// The numeric fields of a stat line, written by hand: the line is made once
// per listed entry, and a format string costs more than the lstat before it.
// The forms are those of printf's %x / %llx (lower-case hex) and %u / %lld.
char *put_hex(char *o, unsigned long long v) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n > 0) *o++ = tmp[--n];
  return o;
}

char *put_udec(char *o, unsigned long long v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *o++ = tmp[--n];
  return o;
}

char *put_dec(char *o, long long v) {
  if (v >= 0) return put_udec(o, static_cast<unsigned long long>(v));
  *o++ = '-';
  return put_udec(o, 0ull - static_cast<unsigned long long>(v));
}

char *tab(char *o) {
  *o++ = '\t';
  return o;
}

}  // namespace

int stat_2_str(const os_dirent_t *e, int with_kind, str_builder_t *sb) {
  if (sb == NULL) return -1;
  str_builder_clear(sb);
  if (e == NULL) return -1;
  char name[kNameMax];
  char link[kNameMax];
  // Entries may come from a peer's reply: their fixed fields are not
  // trusted to hold a NUL.
  if (str_escape_tab_imp(e->name, static_cast<int>(strnlen(e->name, sizeof e->name)), name, sizeof name) < 0 ||
      str_escape_tab_imp(e->link, static_cast<int>(strnlen(e->link, sizeof e->link)), link, sizeof link) < 0)
    return -1;
  char *attrs = NULL;
  if (e->extra != NULL && e->extra[0] != '\0') {
    attrs = str_escape_tab(e->extra);
    if (attrs == NULL) return -1;
  }
  const os_stat_t *st = &e->st;
  const char *kind = !with_kind ? "" : (st->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR ? "D " : "F ";
  // Fourteen numbers of at most 20 characters and their tabs.
  char nums[14 * 21 + 2];
  char *o = nums;
  o = put_hex(tab(o), st->type);
  o = put_hex(tab(o), st->mode);
  o = put_hex(tab(o), stat_mode_alt(st->type));
  o = put_dec(tab(o), static_cast<long long>(st->size));
  o = put_hex(tab(o), static_cast<unsigned long long>(st->ctime.sec));
  o = put_hex(tab(o), static_cast<unsigned long long>(st->mtime.sec));
  o = put_hex(tab(o), static_cast<unsigned long long>(st->atime.sec));
  o = put_udec(tab(o), st->uid);
  o = put_udec(tab(o), st->gid);
  o = put_dec(tab(o), static_cast<long long>(st->nlink));
  o = put_hex(tab(o), static_cast<unsigned long long>(st->reserved));
  o = put_hex(tab(o), static_cast<unsigned long long>(st->ino));
  o = put_hex(tab(o), static_cast<unsigned long long>(st->dev));
  o = tab(o);
  char ns[2 * 9 + 3];
  char *q = put_hex(tab(ns), ns_part(st->mtime));
  q = put_hex(tab(q), ns_part(st->atime));
  *q++ = '\n';
  int r = str_builder_append(sb, kind) == 0 && str_builder_append(sb, name) == 0 && str_builder_append_chr(sb, '\t') == 0 &&
                  str_builder_append(sb, link) == 0 &&
                  str_builder_append_n(sb, nums, static_cast<unsigned>(o - nums)) == 0 &&
                  str_builder_append(sb, attrs != NULL ? attrs : "") == 0 &&
                  str_builder_append_n(sb, ns, static_cast<unsigned>(q - ns)) == 0
              ? 1
              : 0;
  os_free(attrs);
  if (r <= 0) {
    str_builder_clear(sb);
    return -1;
  }
  return 0;
}

int stat_2_rec(const os_dirent_t *e, str_builder_t *sb) {
  if (sb == NULL) return -1;
  str_builder_clear(sb);
  if (e == NULL) return -1;
  char name[kNameMax];
  char link[kNameMax];
  const int nl = str_escape_tab_imp(e->name, static_cast<int>(strnlen(e->name, sizeof e->name)), name, sizeof name);
  const int ll = nl < 0 ? -1 : str_escape_tab_imp(e->link, static_cast<int>(strnlen(e->link, sizeof e->link)), link, sizeof link);
  if (ll < 0) return -1;
  const char *attrs = e->extra != NULL ? e->extra : "";
  const size_t al = strlen(attrs);
  if (al >= UINT32_MAX / 2) return -1;
  const os_stat_t *st = &e->st;
  char head[kRecHeadMax];
  char *o = head;
  *o++ = STAT_REC_TAG;
  o = put_varint(o, st->type);
  o = put_varint(o, st->mode);
  o = put_varint(o, st->uid);
  o = put_varint(o, st->gid);
  o = put_varint(o, static_cast<uint32_t>(nl));
  o = put_varint(o, static_cast<uint32_t>(ll));
  o = put_varint(o, al);
  o = put_zigzag(o, st->size);
  o = put_varint(o, st->nlink);
  o = put_varint(o, st->reserved);
  o = put_varint(o, st->ino);
  o = put_varint(o, st->dev);
  o = put_zigzag(o, st->ctime.sec);
  o = put_zigzag(o, st->mtime.sec);
  o = put_zigzag(o, st->atime.sec);
  o = put_varint(o, ns_part(st->mtime));
  o = put_varint(o, ns_part(st->atime));
  // The builder keeps a NUL after its text: each append's own NUL is the
  // terminator of that part.
  const bool ok = str_builder_append_n(sb, head, static_cast<unsigned>(o - head)) == 0 &&
                  str_builder_append_n(sb, name, static_cast<unsigned>(nl) + 1u) == 0 &&
                  str_builder_append_n(sb, link, static_cast<unsigned>(ll) + 1u) == 0 &&
                  str_builder_append_n(sb, attrs, static_cast<unsigned>(al) + 1u) == 0;
  if (!ok) {
    str_builder_clear(sb);
    return -1;
  }
  return 0;
}

int rec_2_stat(char *rec, uint32_t len, const stat_drop_ctx_t *ctx, mstat_t *m) {
  if (rec == NULL || m == NULL) return -1;
  const char *p = rec + 1;
  const char *end = rec + len;
  mstat_item_t it = {};
  uint32_t name_len = 0, link_len = 0, attr_len = 0;
  int64_t size = 0;
  const bool head = len > 0 && rec[0] == STAT_REC_TAG && get_u32(&p, end, &it.type) && get_u32(&p, end, &it.mode) &&
                    get_u32(&p, end, &it.uid) && get_u32(&p, end, &it.gid) && get_u32(&p, end, &name_len) &&
                    get_u32(&p, end, &link_len) && get_u32(&p, end, &attr_len) && get_zigzag(&p, end, &size) &&
                    get_varint(&p, end, &it.nlink) && get_varint(&p, end, &it.file_id) &&
                    get_varint(&p, end, &it.ino) && get_varint(&p, end, &it.dev) &&
                    get_zigzag(&p, end, &it.ctime) && get_zigzag(&p, end, &it.mtime) && get_zigzag(&p, end, &it.atime) &&
                    get_u32(&p, end, &it.mtime_ns) && get_u32(&p, end, &it.atime_ns) &&
                    it.mtime_ns < OS_NSEC_PER_SEC && it.atime_ns < OS_NSEC_PER_SEC;
  const uint64_t rest = head ? static_cast<uint64_t>(end - p) : 0;
  if (!head || rest != static_cast<uint64_t>(name_len) + link_len + attr_len + 3u) {
    RDIR_LOG(LOG2_ERR, "len=%u error: malformed stat record", len);
    return -1;
  }
  char *name = rec + (p - rec);
  char *link = name + name_len + 1;
  char *attrs = link + link_len + 1;
  if (name[name_len] != '\0' || link[link_len] != '\0' || attrs[attr_len] != '\0') {
    RDIR_LOG(LOG2_ERR, "len=%u error: malformed stat record", len);
    return -1;
  }
  it.mode_alt = stat_mode_alt(it.type);
  it.size = static_cast<uint64_t>(size);
  it.link = link;
  return add_listed(it, name, attrs, ctx, m);
}

int libdir_stat_is_drop(const stat_drop_ctx_t *ctx, const char *name, uint32_t type, uint32_t mode) {
  if (ctx == NULL || !ctx->windows_target || name == NULL) return 0;
  if (strchr(name, '\\') != NULL) {
    RDIR_LOG(LOG2_ERR, "[%s] Containing '\\' is not supported", name);
  } else if (type == OS_FILE_TYPE_SPECIAL) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    // The text is kept as peers and log readers know it: "%0 d" prints the mode.
    RDIR_LOG(LOG2_ERR, "[%s] mode=0%0 dev-type are not supported on Windows.", name, static_cast<int>(mode));
#pragma GCC diagnostic pop
  } else {
    return 0;
  }
  uint64_t *counter = (type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR ? ctx->drop_dirs : ctx->drop_files;
  if (counter != NULL) (*counter)++;
  return 1;
}

int str_2_stat(char *text, const stat_drop_ctx_t *ctx, mstat_t *m) {
  if (text == NULL || m == NULL) return -1;
  for (char *p = text; *p != '\0';) {
    char *nl = strchrnul(p, '\n');
    char *next = *nl != '\0' ? nl + 1 : nl;
    *nl = '\0';
    if (p != nl && read_stat_line(p, ctx, m) != 0) return -1;
    p = next;
  }
  return 0;
}
