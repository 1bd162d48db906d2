// Directory requests of the daemon client (open, with and without a flag,
// and readdir) and the directory-entry lines they carry.
//
// A readdir reply is a block of tab-separated entry lines, unpacked into
// the listing's buffer; the lines are parsed in place, one per call, and
// never past the bytes received. The single-entry line (ioctl2 10006)
// escapes its name and link target so that every name travels; the block
// lines carry them unescaped, so their writer refuses a name or target
// that holds a tab or a line end.

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "libkmsd/kmsd_cli_imp.h"
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_scan.h"

// ---- The directory open requests (41, and 45 with a flag).

namespace {

int opendir_call(kmsd_cli_ctx_t *c, int code, const char *path, const char *pattern, uint32_t flag,
                 uint64_t *fd) {
  SdReq r(c, code);
  r.Str(KMSD_FIELD_PATH, path).Str(KMSD_FIELD_OPENDIR_PATTERN, pattern != NULL ? pattern : "");
  if (code == KMSD_REQ_OPENDIR2) r.I32(KMSD_FIELD_OPENDIR2_FLAG, flag);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR, "[%s] error: parse data\n", path != NULL ? path : "");
  if (st != KMSD_CLI_OK) return st;
  if (fd != NULL) *fd = sd_u64(tb[KMSD_ROW_VALUE]);
  return KMSD_CLI_OK;
}

}  // namespace

int cli_opendir(kmsd_cli_ctx_t *c, const char *path, const char *pattern, uint64_t *fd) {
  return opendir_call(c, KMSD_REQ_OPENDIR, path, pattern, 0, fd);
}

int cli_opendir2(kmsd_cli_ctx_t *c, const char *path, const char *pattern, uint32_t flag, uint64_t *fd) {
  return opendir_call(c, KMSD_REQ_OPENDIR2, path, pattern, flag, fd);
}

// ---- Directory-entry lines of a readdir block into os_dirent_t, the readdir
// request that fetches such a block, the single-entry line, and the lines
// written from an entry for the daemon's side.

#define DIRENT_SHORT_FIELDS 10
#define DIRENT_LONG_FIELDS 19

namespace {

// Scans the numbers of an entry line into e and points *name and *link at
// its two texts inside line (left alone when the line lacks them).
void dirent_scan(os_dirent_t *e, int extended, char *line, char **name_out, char **link_out) {
  os_stat_t *st = &e->st;
  char *name = NULL;
  char *link = NULL;
  // The scanner stores only the fields the line has, so a short line keeps
  // the targets of the fields it lacks. Signed times and sizes are read as
  // their unsigned twins, as the server writes them.
  if (extended) {
    str_scanf_sep_val(line, "\t", 0,
                      "u32|u32|u32|u32|u64|u64|u64|u64|u32|u32|u32|u64|u64|u64|u64|u64|u64|str|str",
                      &st->type, &st->mode, &st->uid, &st->gid, (uint64_t *)&st->atime.sec,
                      (uint64_t *)&st->mtime.sec, (uint64_t *)&st->ctime.sec, (uint64_t *)&st->size,
                      (uint32_t *)&st->atime.nsec, (uint32_t *)&st->mtime.nsec,
                      (uint32_t *)&st->ctime.nsec, &st->nlink, &st->dev, &st->rdev, &st->ino,
                      (uint64_t *)&st->blksize, &st->blocks, &name, &link);
  } else {
    str_scanf_sep_val(line, "\t", 0, "u32|u32|u32|u32|u64|u64|u64|u64|str|str", &st->type, &st->mode,
                      &st->uid, &st->gid, (uint64_t *)&st->atime.sec, (uint64_t *)&st->mtime.sec,
                      (uint64_t *)&st->ctime.sec, (uint64_t *)&st->size, &name, &link);
  }
  *name_out = name;
  *link_out = link;
}

// The long entry line of e with the texts given, "\n"-ended, into out.
int dirent_line(char *out, int cap, const os_stat_t *st, const char *name, const char *link, int extended) {
  int n;
  if (extended) {
    n = snprintf(out, (size_t)cap,
                 "%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%s\t%s\n",
                 st->type, st->mode, st->uid, st->gid, (unsigned long long)st->atime.sec,
                 (unsigned long long)st->mtime.sec, (unsigned long long)st->ctime.sec, (unsigned long long)st->size,
                 (unsigned)st->atime.nsec, (unsigned)st->mtime.nsec, (unsigned)st->ctime.nsec,
                 (unsigned long long)st->nlink, (unsigned long long)st->dev, (unsigned long long)st->rdev,
                 (unsigned long long)st->ino, (unsigned long long)st->blksize, (unsigned long long)st->blocks, name,
                 link);
  } else {
    n = snprintf(out, (size_t)cap, "%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%s\t%s\n", st->type, st->mode, st->uid,
                 st->gid, (unsigned long long)st->atime.sec, (unsigned long long)st->mtime.sec,
                 (unsigned long long)st->ctime.sec, (unsigned long long)st->size, name, link);
  }
  if (n < 0 || n >= cap) {
    out[0] = '\0';
    return -1;
  }
  return n;
}

}  // namespace

void cli_dirent_parse(os_dirent_t *e, int extended, char *line) {
  if (e == NULL || line == NULL) return;
  char *name = NULL;
  char *link = NULL;
  dirent_scan(e, extended, line, &name, &link);
  if (name != NULL) str_safecopy(e->name, sizeof(e->name), name);
  if (link != NULL) str_safecopy(e->link, sizeof(e->link), link);
}

int cli_ldirent_parse(os_dirent_t *e, char *line) {
  if (e == NULL || line == NULL) return -1;
  char *name = NULL;
  char *link = NULL;
  dirent_scan(e, 1, line, &name, &link);
  uint32_t olen = 0;
  // Decoded texts holding a NUL are no entry's name or target.
  if (name != NULL && (str_unescape_tab_buf(name, e->name, sizeof(e->name), &olen) != 0 || olen - 1 != strlen(e->name)))
    return -1;
  if (link != NULL && (str_unescape_tab_buf(link, e->link, sizeof(e->link), &olen) != 0 || olen - 1 != strlen(e->link)))
    return -1;
  return 0;
}

// The readdir requests (42, or 44 for long entry lines).
int cli_readdir(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t cap, int *out_len) {
  if (cap > 0x7FFFFFFFu) return KMSD_CLI_DATA_LEN;
  const int code = c->ge_1_5_3 ? KMSD_REQ_READDIR_EX : KMSD_REQ_READDIR;
  SdReq r(c, code);
  r.I64(KMSD_FIELD_FD, fd).I32(KMSD_FIELD_READDIR_LEN, cap);
  const int sst = r.Send();
  if (sst != KMSD_CLI_OK) return sst;
  const kmsd_req_desc_t *d = kmsd_req_desc(code);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = kmsd_cli_recv_parse(c, d->reply, d->reply_n, tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR | LOG2_NO_SHELL, "parse data error\n");
  if (st == KMSD_CLI_SRV_ERROR) SDCLI_LOG(LOG2_VERB, "ctx->last_error=%d\n", c->last_error);
  if (st != KMSD_CLI_OK) return st;
  const int n = sd_unpack(c, tb[KMSD_ROW_READDIR_DATA], buf, cap);
  if (n < 0) return KMSD_CLI_UNPACK_ERROR;
  if (out_len != NULL) *out_len = n;
  return KMSD_CLI_OK;
}

int kmsd_dirent_fmt(char *out, int cap, const os_dirent_t *e, int extended) {
  if (out == NULL || cap <= 0 || e == NULL) return -1;
  // The line carries names as they stand: one that holds a tab or a line
  // end would split the line, so it is refused.
  const size_t nlen = strnlen(e->name, sizeof(e->name));
  const size_t llen = strnlen(e->link, sizeof(e->link));
  if (nlen == sizeof(e->name) || llen == sizeof(e->link) || strpbrk(e->name, "\t\n") != NULL ||
      strpbrk(e->link, "\t\n") != NULL) {
    out[0] = '\0';
    return -1;
  }
  return dirent_line(out, cap, &e->st, e->name, e->link, extended);
}

int kmsd_ldirent_fmt(char *out, int cap, const os_dirent_t *e) {
  if (out == NULL || cap <= 0 || e == NULL) return -1;
  out[0] = '\0';
  if (strnlen(e->name, sizeof(e->name)) == sizeof(e->name) || strnlen(e->link, sizeof(e->link)) == sizeof(e->link))
    return -1;
  char *name = str_escape_tab(e->name);
  char *link = str_escape_tab(e->link);
  const int n = name != NULL && link != NULL ? dirent_line(out, cap, &e->st, name, link, 1) : -1;
  os_free(name);
  os_free(link);
  return n;
}
