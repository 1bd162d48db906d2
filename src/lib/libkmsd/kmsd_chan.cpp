// The daemon's listing and batch services seen from the client, and the
// single-entry reads by path (its stat line, its attribute summary).
#include <stdio.h>
#include <string.h>

#include <string>

#include "libkmsd/kmsd_handle.h"
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_escape.h"

#define SD_ESC_DIR_MAX 8192
#define SD_MFILE_OPEN_MAX 64
#define SD_LDIRENT_CAP 0x80000

namespace {

int done(kmsd_cli_ctx_t *c, int st) {
  kmsd_cli_set_last_error(c, st);
  return st == KMSD_CLI_OK ? 0 : -1;
}

bool is_conn(kmsd_cli_ctx_t *c) { return c != NULL && cli_get_ctx(c, NULL) == c; }

// Tab-escaped s (NULL as ""); false when memory is short or it needs max
// bytes or more (max 0: no bound).
bool escape(const char *s, size_t max, std::string *out) {
  char *e = str_escape_tab(s != NULL ? s : "");
  if (e == NULL) return false;
  const size_t n = strlen(e);
  const bool ok = max == 0 || n < max;
  if (ok) out->assign(e, n);
  os_free(e);
  return ok;
}

// A command without reply data.
int send_cmd(kmsd_cli_ctx_t *c, uint32_t code, const char *text) {
  return done(c, cli_ioctl2(c, 0, code, text, text != NULL ? -1 : 0, NULL, 0, NULL));
}

// A command whose reply bytes go to buf: the count, at most cap.
int read_cmd(kmsd_cli_ctx_t *c, uint32_t code, const char *text, char *buf, int cap) {
  if (cap < 0 || (cap > 0 && buf == NULL)) return done(c, KMSD_CLI_DATA_LEN);
  int n = 0;
  if (done(c, cli_ioctl2(c, 0, code, text, text != NULL ? -1 : 0, buf, cap, &n)) != 0) return -1;
  return n;
}

}  // namespace

int kmsd_cli_rdir_open(kmsd_cli_ctx_t *c, const char *dir, const kmsd_rdir_opts_t *o) {
  if (!is_conn(c) || kmsd_cli_ver_gate(c, "1.8.5") != 0) return -1;
  const kmsd_rdir_opts_t none = {};
  if (o == NULL) o = &none;
  std::string d, inc, exc, dinc, dexc, misc;
  if (!escape(dir, SD_ESC_DIR_MAX, &d) || !escape(o->include, 0, &inc) || !escape(o->exclude, 0, &exc) ||
      !escape(o->dir_include, 0, &dinc) || !escape(o->dir_exclude, 0, &dexc) || !escape(o->misc_exclude, 0, &misc))
    return done(c, KMSD_CLI_DATA_LEN);
  char head[32];
  snprintf(head, sizeof(head), "%x\t%d", o->flags, o->timeout);
  const std::string text = d + "\t" + head + "\t" + inc + "\t" + exc + "\t" + dinc + "\t" + dexc + "\t" + misc;
  return send_cmd(c, KMSD_IOCTL2_RDIR_OPEN, text.c_str());
}

int kmsd_cli_rdir_close(kmsd_cli_ctx_t *c) {
  if (!is_conn(c)) return -1;
  return send_cmd(c, KMSD_IOCTL2_RDIR_CLOSE, NULL);
}

int kmsd_cli_rdir_enum(kmsd_cli_ctx_t *c, const char *dir) {
  if (!is_conn(c)) return -1;
  return send_cmd(c, KMSD_IOCTL2_RDIR_ENUM, dir != NULL ? dir : "");
}

int kmsd_cli_rdir_read_item_list(kmsd_cli_ctx_t *c, char *buf, int cap) {
  if (!is_conn(c)) return -1;
  return read_cmd(c, KMSD_IOCTL2_RDIR_READ, NULL, buf, cap);
}

int kmsd_cli_rdir_list(kmsd_cli_ctx_t *c, const char *const *dirs, int n, int chunk, char *buf, int cap) {
  if (!is_conn(c)) return -1;
  if (n < 0 || (n > 0 && dirs == NULL)) return done(c, KMSD_CLI_DATA_LEN);
  char head[32];
  snprintf(head, sizeof(head), "%d\t%d", chunk, n);
  std::string text = head;
  std::string d;
  for (int i = 0; i < n; i++) {
    if (!escape(dirs[i], SD_ESC_DIR_MAX, &d)) return done(c, KMSD_CLI_DATA_LEN);
    text += '\t';
    text += d;
  }
  return read_cmd(c, KMSD_IOCTL2_RDIR_LIST, text.c_str(), buf, cap);
}

int kmsd_cli_mfile_open(kmsd_cli_ctx_t *c, const kmsd_mfile_opts_t *o) {
  if (!is_conn(c)) return -1;
  if (o == NULL) return done(c, KMSD_CLI_DATA_LEN);
  char text[SD_MFILE_OPEN_MAX];
  snprintf(text, sizeof(text), "%d\t%d\t%d\t%x\t%x\t%x\t%x", o->max_mfile_size, o->timeout, o->del_flag, o->uid,
           o->gid, o->file_mode, o->dir_mode);
  return send_cmd(c, KMSD_IOCTL2_MFILE_OPEN, text);
}

int kmsd_cli_mfile_close(kmsd_cli_ctx_t *c) {
  if (!is_conn(c)) return -1;
  return send_cmd(c, KMSD_IOCTL2_MFILE_CLOSE, NULL);
}

int kmsd_cli_mfile_get_list_ret(kmsd_cli_ctx_t *c, char *buf, int cap, const char *text) {
  if (!is_conn(c)) return -1;
  return read_cmd(c, KMSD_IOCTL2_MFILE_LIST_RET, text != NULL ? text : "", buf, cap);
}

namespace {

// Room for need bytes in the connection's text buffer.
bool text_room(kmsd_cli_ctx_t *c, uint64_t need) {
  if (need <= c->text_cap) return true;
  if (need > INT32_MAX) return false;
  char *p = static_cast<char *>(os_realloc(c->text_buf, (unsigned)need));
  if (p == NULL) return false;
  c->text_buf = p;
  c->text_cap = (uint32_t)need;
  return true;
}

// The parts of a batch command's text, "esc dir TAB esc data" (see
// kmsd_cli_mfile_call), and the room it is written into: the list can be
// megabytes, so it is escaped once, straight behind the directory, into
// room that fits a list's few escapes per line; a list of many escapes is
// measured first (room(1)).
struct MfileText {
  std::string dir;  // escaped
  bool tab;
  const char *data;
  size_t n;
  uint64_t head;  // the directory and the tab

  int init(const char *d, const char *text) {
    if (d != NULL && !escape(d, SD_ESC_DIR_MAX, &dir)) return KMSD_CLI_DATA_LEN;
    tab = d == NULL || text != NULL;
    data = text;
    n = text != NULL ? strlen(text) : 0;
    if (n > (size_t)INT32_MAX) return KMSD_CLI_DATA_LEN;
    head = dir.size() + (tab ? 1 : 0);
    return KMSD_CLI_OK;
  }
  // The bytes to make room for, the NUL included, at the pass'th try; 0
  // when the text cannot be measured.
  uint64_t room(int pass) const {
    if (pass == 0) return head + n + n / 8 + 64;
    const int exact = str_escape_tab_imp(data, (int)n, NULL, 0);
    return exact > 0 ? head + (uint64_t)exact : 0;
  }
  // Writes the text and its NUL into out (size bytes): its length, or -1
  // when it does not fit.
  int write(char *out, uint64_t size) const {
    if (size < head + 1) return -1;
    memcpy(out, dir.data(), dir.size());
    if (tab) out[dir.size()] = '\t';
    out[head] = '\0';
    const uint64_t left = size - head;
    const int w = n != 0 ? str_escape_tab_into(data, (int)n, out + head, left > UINT32_MAX ? UINT32_MAX : (uint32_t)left)
                         : 0;
    if (w < 0 || head + (uint64_t)w > INT32_MAX - 1) return -1;
    return (int)(head + (uint64_t)w);
  }
};

// The text of a batch command in the connection's text buffer (valid until
// the next command's): *text and its length without the NUL.
int mfile_text(kmsd_cli_ctx_t *c, const char *dir, const char *data, const char **text, int *len) {
  MfileText t;
  const int st = t.init(dir, data);
  if (st != KMSD_CLI_OK) return st;
  int w = -1;
  for (int pass = 0; pass < 2 && w < 0; pass++) {
    const uint64_t room = t.room(pass);
    if (room == 0 || room > INT32_MAX) return KMSD_CLI_DATA_LEN;
    if (!text_room(c, room)) return KMSD_CLI_MEMORY;
    w = t.write(c->text_buf, room);
  }
  if (w < 0) return KMSD_CLI_DATA_LEN;
  *text = c->text_buf;
  *len = w;
  return KMSD_CLI_OK;
}

}  // namespace

int kmsd_cli_mfile_call(kmsd_cli_ctx_t *c, uint32_t code, const char *dir, const char *data) {
  if (!is_conn(c)) return -1;
  const char *text = NULL;
  int len = 0;
  const int st = mfile_text(c, dir, data, &text, &len);
  if (st != KMSD_CLI_OK) return done(c, st);
  return send_cmd(c, code, text);
}

int kmsd_cli_mfile_call_behind(kmsd_cli_ctx_t *c, uint32_t code, const char *dir, const char *data, int window) {
  if (!is_conn(c)) return -1;
  // With recovery on, the commands in flight keep copies that a broken
  // stream sends again, from the first one the server had not run
  // (sd_wb_collect): none is lost, none runs twice.
  if (window < 2 || c->replaying || c->test_state != 0) return kmsd_cli_mfile_call(c, code, dir, data);
  if (window > KMSD_CLI_WB_MAX) window = KMSD_CLI_WB_MAX;
  MfileText t;
  int st = t.init(dir, data);
  if (st != KMSD_CLI_OK) return done(c, st);
  // Room in the ring first: the oldest replies are read until it has some.
  st = sd_wb_collect(c, window - 1);
  if (st != KMSD_CLI_OK) return done(c, st);
  // The request send_cmd would make, with its reply left in flight; the
  // text is written straight into the request (the copy a broken stream
  // sends again).
  for (int pass = 0; pass < 2; pass++) {
    const uint64_t room = t.room(pass);
    if (room == 0 || room > INT32_MAX - 4096) return done(c, KMSD_CLI_DATA_LEN);
    SdReq r(c, KMSD_REQ_IOCTL2);
    r.I64(KMSD_FIELD_FD, 0).I32(KMSD_FIELD_IOCTL2_CMD, code);
    char *at = r.Room(KMSD_FIELD_IOCTL2_DATA, (int)room);
    if (at == NULL) {
      // As a request that could not be sent: the replies in flight are read.
      st = r.status() != KMSD_CLI_OK ? r.status() : KMSD_CLI_MEMORY;
      sd_wb_collect(c, 0);
      return done(c, st);
    }
    const int w = t.write(at, room);
    if (w < 0) {
      if (pass == 0) continue;
      return done(c, KMSD_CLI_DATA_LEN);
    }
    r.Cut(w + 1).I32(KMSD_FIELD_IOCTL2_OLEN, 0);
    c->wb_busy = 1;
    st = r.Send();
    c->wb_busy = 0;
    if (st == KMSD_CLI_OK) {
      sd_wb_push(c, SD_WB_CMD, 0, 0, 0);
    } else {
      sd_wb_collect(c, 0);
    }
    return done(c, st);
  }
  return done(c, KMSD_CLI_DATA_LEN);
}

kmsd_cli_mreq_t *kmsd_cli_mreq_new(void) {
  return static_cast<kmsd_cli_mreq_t *>(os_malloc0(sizeof(kmsd_cli_mreq_t)));
}

void kmsd_cli_mreq_free(kmsd_cli_mreq_t *r) {
  if (r == NULL) return;
  blob_buf_release(&r->buf);
  os_free(r);
}

char *kmsd_cli_mreq_begin(kmsd_cli_mreq_t *r, uint32_t code, const char *dir, uint32_t room) {
  if (r == NULL) return NULL;
  r->state = SD_MREQ_NONE;
  MfileText t;
  if (t.init(dir, "") != KMSD_CLI_OK) return NULL;
  // The text, its NUL and the request around it, as the call behind takes.
  const uint64_t data = t.head + (uint64_t)room + 1;
  if (data > INT32_MAX - 4096) return NULL;
  SdReq q(&r->buf, KMSD_REQ_IOCTL2);
  q.I64(KMSD_FIELD_FD, 0).I32(KMSD_FIELD_IOCTL2_CMD, code);
  char *at = q.Room(KMSD_FIELD_IOCTL2_DATA, (int)data);
  if (at == NULL) return NULL;
  memcpy(at, t.dir.data(), t.dir.size());
  at[t.dir.size()] = '\t';
  char *base = static_cast<char *>(r->buf.buf);
  r->field_off = (uint32_t)(reinterpret_cast<char *>(q.RoomField()) - base);
  r->data_off = (uint32_t)(at - base);
  r->head = (uint32_t)t.head;
  r->room = room;
  r->state = SD_MREQ_OPEN;
  return at + t.head;
}

namespace {

// Closes the data field of r after len bytes of text and its NUL, and adds
// the field that follows it: the request as the call behind makes it.
int mreq_close(kmsd_cli_mreq_t *r, uint32_t len) {
  if (r->state == SD_MREQ_MADE) return KMSD_CLI_OK;
  if (r->state != SD_MREQ_OPEN || len > r->room) return KMSD_CLI_DATA_LEN;
  uint8_t *base = static_cast<uint8_t *>(r->buf.buf);
  base[r->data_off + r->head + len] = '\0';
  blob_attr_t *a = reinterpret_cast<blob_attr_t *>(base + r->field_off);
  if (blobmsg_trim(&r->buf, a, (int)(r->head + len + 1)) != 0) return KMSD_CLI_NET_DATA_ERROR;
  const kmsd_req_desc_t *d = kmsd_req_desc(KMSD_REQ_IOCTL2);
  if (kmsd_msg_add_i32(&r->buf, d->req[KMSD_FIELD_IOCTL2_OLEN].name, 0) != 0) return KMSD_CLI_MEMORY;
  r->state = SD_MREQ_MADE;
  return KMSD_CLI_OK;
}

}  // namespace

int kmsd_cli_mfile_send_made(kmsd_cli_ctx_t *c, kmsd_cli_mreq_t *r, uint32_t len, int window) {
  if (!is_conn(c)) return -1;
  if (r == NULL) return done(c, KMSD_CLI_DATA_LEN);
  int st = mreq_close(r, len);
  if (st != KMSD_CLI_OK) return done(c, st);
  const bool behind = window >= 2 && !c->replaying && c->test_state == 0;
  if (window > KMSD_CLI_WB_MAX) window = KMSD_CLI_WB_MAX;
  // Room in the ring first (all of it for the waiting call): the oldest
  // replies are read until it has some.
  st = sd_wb_collect(c, behind ? window - 1 : 0);
  if (st != KMSD_CLI_OK) return done(c, st);
  // The request goes out of the connection's request buffer, which a
  // recovery sends again; the connection's own buffer waits aside.
  const blob_buf_t own = c->req;
  c->req = r->buf;
  memset(&r->buf, 0, sizeof(r->buf));
  int n = 0;
  const blob_attr_t *head = kmsd_msg_head(&c->req, &n);
  st = kmsd_send_request(c, KMSD_REQ_IOCTL2, head, n);
  bool kept = false;
  bool intact = true;
  if (st == KMSD_CLI_OK && behind) {
    sd_wb_push(c, SD_WB_CMD, 0, 0, 0);
    const int i = (c->wb_head + c->wb_n - 1) % KMSD_CLI_WB_MAX;
    kept = c->wb_kept[i] != 0;
    c->wb_made[i] = kept ? 1 : 0;
  } else if (st == KMSD_CLI_OK) {
    const kmsd_req_desc_t *d = kmsd_req_desc(KMSD_REQ_IOCTL2);
    blob_attr_t *tb[SD_TB_MAX];
    st = kmsd_cli_recv_parse(c, d->reply, d->reply_n, tb);
    // A recovery builds its own commands in the request buffer.
    intact = false;
  } else {
    sd_wb_collect(c, 0);
  }
  if (kept) {
    // The push moved the request into the ring and gave the request
    // buffer the spare, which stays the spare.
    c->wb_spare = c->req;
  } else {
    // Not kept: the buffer is the caller's again.
    r->buf = c->req;
    if (!intact) r->state = SD_MREQ_NONE;
  }
  c->req = own;
  return done(c, st);
}

int kmsd_cli_mreq_made(const kmsd_cli_mreq_t *r) {
  return r != NULL && r->state == SD_MREQ_MADE && r->buf.buf != NULL ? 1 : 0;
}

int kmsd_cli_mreq_reclaim(kmsd_cli_ctx_t *c, kmsd_cli_mreq_t *r) {
  if (!is_conn(c) || r == NULL || r->buf.buf != NULL || c->wb_backs == 0) return 0;
  r->buf = c->wb_back[--c->wb_backs];
  memset(&c->wb_back[c->wb_backs], 0, sizeof(c->wb_back[0]));
  r->state = SD_MREQ_NONE;
  return 1;
}

int kmsd_cli_mfile_read_file_list(kmsd_cli_ctx_t *c, const char *dir, const char *data) {
  return kmsd_cli_mfile_call(c, KMSD_IOCTL2_MFILE_READ_FILE_LIST, dir, data);
}

int kmsd_cli_mfile_create_dir_list(kmsd_cli_ctx_t *c, const char *dir, const char *data) {
  return kmsd_cli_mfile_call(c, KMSD_IOCTL2_MFILE_CREATE_DIR_LIST, dir, data);
}

int kmsd_cli_mfile_write_file_list(kmsd_cli_ctx_t *c, const char *dir, const char *data) {
  return kmsd_cli_mfile_call(c, KMSD_IOCTL2_MFILE_WRITE_FILE_LIST, dir, data);
}

int kmsd_cli_mfile_del_file_list(kmsd_cli_ctx_t *c, const char *dir, const char *data) {
  return kmsd_cli_mfile_call(c, KMSD_IOCTL2_MFILE_DEL_FILE_LIST, dir, data);
}

int kmsd_cli_mfile_del_dir_files(kmsd_cli_ctx_t *c, const char *dir, const char *data) {
  (void)data;
  return kmsd_cli_mfile_call(c, KMSD_IOCTL2_MFILE_DEL_DIR_FILES, dir, "");
}

int kmsd_cli_mfile_init_sync_list(kmsd_cli_ctx_t *c, const char *dir, const char *data) {
  return kmsd_cli_mfile_call(c, KMSD_IOCTL2_MFILE_INIT_SYNC_LIST, dir, data);
}

int kmsd_cli_mfile_create_hardlink_list(kmsd_cli_ctx_t *c, const char *dir, const char *data) {
  return kmsd_cli_mfile_call(c, KMSD_IOCTL2_MFILE_CREATE_HARDLINK_LIST, dir, data);
}

int kmsd_cli_mfile_hash_file_list(kmsd_cli_ctx_t *c, const char *dir, const char *data) {
  return kmsd_cli_mfile_call(c, KMSD_IOCTL2_MFILE_HASH_FILE_LIST, dir, data);
}

int kmsd_cli_ldirent(void *h, const char *path, uint32_t flags, os_dirent_t *e) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  std::string esc;
  if (e == NULL || !escape(path, 0, &esc)) return done(c, KMSD_CLI_DATA_LEN);
  char head[16];
  snprintf(head, sizeof(head), "\t%x", flags);
  const std::string text = esc + head;
  const void *reply = NULL;
  int n = 0;
  if (done(c, cli_ioctl2_ptr(c, fd, KMSD_IOCTL2_LDIRENT, text.c_str(), -1, &reply, SD_LDIRENT_CAP, &n)) != 0)
    return -1;
  // The wire need not carry a NUL: the line is parsed from its own copy.
  char *line = (char *)os_malloc((size_t)n + 1);
  if (line == NULL) return done(c, KMSD_CLI_MEMORY);
  if (n > 0) memcpy(line, reply, (size_t)n);
  line[n] = '\0';
  char *end = (char *)memchr(line, '\n', (size_t)n);
  if (end != NULL) *end = '\0';
  memset(&e->st, 0, sizeof(e->st));
  e->name[0] = '\0';
  e->link[0] = '\0';
  const int rc = cli_ldirent_parse(e, line);
  os_free(line);
  // A name or target that does not decode is a malformed reply.
  if (rc != 0) return done(c, KMSD_CLI_NET_DATA_ERROR);
  return 0;
}

int kmsd_cli_xattr_summary(void *h, const char *path, uint32_t which, char **out) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  if (out == NULL) return done(c, KMSD_CLI_DATA_LEN);
  *out = NULL;
  std::string esc;
  if (!escape(path, 0, &esc)) return done(c, KMSD_CLI_DATA_LEN);
  char head[16];
  snprintf(head, sizeof(head), "\t%x", which);
  const std::string text = esc + head;
  const void *reply = NULL;
  int n = 0;
  if (done(c, cli_ioctl2_ptr(c, fd, KMSD_IOCTL2_XATTR_SUMMARY, text.c_str(), -1, &reply, KMSD_XATTR_SUMMARY_MAX,
                             &n)) != 0)
    return -1;
  // A text closed by its NUL and holding no other: a reply cut to the
  // room lacks it.
  const char *p = static_cast<const char *>(reply);
  if (n <= 0 || p[n - 1] != '\0') return done(c, KMSD_CLI_NET_DATA_ERROR);
  const size_t len = (size_t)n - 1;
  if (memchr(p, '\0', len) != NULL) return done(c, KMSD_CLI_NET_DATA_ERROR);
  if (len == 0) return 0;
  char *t = (char *)os_malloc(len + 1);
  if (t == NULL) return done(c, KMSD_CLI_MEMORY);
  memcpy(t, p, len);
  t[len] = '\0';
  *out = t;
  return 0;
}
